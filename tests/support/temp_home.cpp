/*
 * Gives a test a temporary ZOMET_HOME and small helpers for the store in it. open_store() follows
 * the variable as it stands at the time of the call, and make_store_again() relies on that by
 * pointing it elsewhere for a moment.
 */
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures/store_openings.h"

namespace testing_support {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zomet-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  setenv("ZOMET_HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

local_state::Connection open_store() {
  auto db = local_state::init(fixtures::process_openings());
  if (!db) throw std::runtime_error("init failed: " + db.error());
  return std::move(*db);
}

void make_store_again(const TempHome& home) {
  const std::filesystem::path elsewhere = home.path() / "elsewhere";
  setenv("ZOMET_HOME", elsewhere.c_str(), 1);
  { auto made = open_store(); }
  setenv("ZOMET_HOME", home.path().c_str(), 1);
  // The old folder has to go first, because a rename onto a directory that is not empty fails.
  // Both places lie under the same home, so the rename stays within one file system.
  std::filesystem::remove_all(home.path() / "data");
  std::filesystem::rename(elsewhere / "data", home.path() / "data");
  std::filesystem::remove_all(elsewhere);
}

void exec(local_state::Connection& db, const std::string& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error();
}

std::string scalar(local_state::Connection& db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + db.error_message());
  // A query without rows answers "no row", which stays distinct from "NULL", the answer when
  // sqlite3_column_text returns a null pointer for the cell.
  std::string value = "no row";
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    value = text ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(statement);
  return value;
}

}  // namespace testing_support
