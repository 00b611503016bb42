#include "util/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace util::user_account {

namespace {
// The first buffer for an entry, unless the system suggests a size; an entry that needs more (a
// long comment field, say) is asked for again with twice the room, up to kLargestEntry.
constexpr std::size_t kFirstBuffer = 16 * 1024;
constexpr std::size_t kLargestEntry = 16 * 1024 * 1024;
}  // namespace

std::optional<std::filesystem::path> home_folder() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : kFirstBuffer, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == EINTR) continue;
    if (error == ERANGE && buffer.size() < kLargestEntry) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace util::user_account
