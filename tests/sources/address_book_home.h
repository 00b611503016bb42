// A temporary home folder for address-book tests: HOME points at it, so the reader finds the
// fixture sources built there.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "fixtures/address_book.h"
#include "support/temp_home.h"

namespace testing_support {

class AddressBookHome {
 public:
  AddressBookHome() : user_(home_.path() / "user") {
    std::filesystem::create_directories(user_);
    setenv("HOME", user_.c_str(), 1);
  }
  const std::filesystem::path& path() const { return user_; }
  fixtures::AddressBookSource source(const std::string& name) { return {user_, name}; }
  std::filesystem::path sources_folder() const {
    return fixtures::address_book_folder(user_) / "Sources";
  }

 private:
  TempHome home_;
  std::filesystem::path user_;
};

}  // namespace testing_support
