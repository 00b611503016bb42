// The user this process runs as, as the system's account database knows the user. Declared here
// for util/paths; defined by the platform (platform/user_account_linux.cpp).
#pragma once

#include <filesystem>
#include <optional>

namespace util::user_account {

// The home folder the account database gives the user this process runs as, whatever its entry's
// size; nothing when the user has no entry, or an empty home folder, or the database cannot be
// read.
std::optional<std::filesystem::path> home_folder();

}  // namespace util::user_account
