// A fresh Zomet folder for one test: ZOMET_HOME points at a new temporary folder that is removed
// afterwards. Every test runs in a process of its own, so the environment change stays local.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/open.h"

namespace testing_support {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db_path() const { return path_ / "data" / "zomet.db"; }

 private:
  std::filesystem::path path_;
};

// local_state::init on the process's openings, failing the test on an error.
local_state::Connection open_store();

// Puts a new, empty store in place of the folder's data folder, as another copy of Zomet would
// make it after the store was deleted: made in a folder of its own and moved here, since this
// process, which opened the store before, never makes a vanished store anew.
void make_store_again(const TempHome& home);

// Runs one statement (or a batch) and fails the test on an error.
void exec(local_state::Connection& db, const std::string& sql);

// The single value of a one-row, one-column query, as text ("NULL" for a NULL cell).
std::string scalar(local_state::Connection& db, const std::string& sql);

}  // namespace testing_support
