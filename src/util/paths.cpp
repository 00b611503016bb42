#include "util/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/files.h"
#include "util/text.h"

namespace paths {

namespace {
bool is_utf8(const std::string& text) {
  return util::files::path_text(fs::path(text)) == text;
}
}  // namespace

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

fs::path zomet_home() {
  if (const char* value = std::getenv("ZOMET_HOME")) {
    std::string text(value);
    if (is_utf8(text)) {
      std::string_view trimmed = util::text::trim_white_space(text);
      if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
  }
  return user_home() / ".zomet";
}

fs::path user_home() {
  auto home = home_dir();
  if (!home) {
    std::fputs("No home directory\n", stderr);
    std::exit(1);
  }
  return *home;
}

fs::path conversations_path() { return zomet_home() / "data" / "conversations.json"; }

util::Json get_data_paths() {
  fs::path home = zomet_home();
  using util::files::path_text;
  return util::Json{
      {"dataDir", path_text(home / "data")},
      {"legacyBridgeDir", path_text(home / "inbox")},
      {"legacyConversationsPath", path_text(conversations_path())},
      {"zometDir", path_text(home)},
  };
}

util::Result<std::string> read_file(const std::string& path) {
  auto failed = [&path](std::string_view cause) {
    return util::fail("Failed to read " + path + ": " + std::string(cause));
  };
  constexpr std::string_view kOutside = "outside the Zomet folder";
  std::error_code ec;
  const fs::path folder = fs::absolute(zomet_home(), ec).lexically_normal();
  if (ec) return failed(ec.message());
  const fs::path target = fs::absolute(path, ec).lexically_normal();
  if (ec) return failed(ec.message());
  const fs::path relative = target.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") return failed(kOutside);
  auto contents = util::files::read_text_beneath(folder, relative);
  if (!contents)
    return failed(contents.error() == util::files::kLeavesFolder ? kOutside : contents.error());
  return contents;
}

}  // namespace paths
