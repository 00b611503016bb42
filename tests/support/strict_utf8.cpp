/*
 * Runs a short Python script that opens the database read-only and selects every row of the named
 * tables, then turns its output into a list of failures. One printed line becomes one entry, which
 * is why the script replaces line breaks inside an error with spaces.
 */
#include "support/strict_utf8.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/process.h"

namespace testing_support {

namespace {
// Prints one line per table that fails to read.
constexpr const char* kReader = R"py(
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
for table in sys.argv[2:]:
    try:
        db.execute("SELECT * FROM " + table).fetchall()
    except sqlite3.Error as error:
        print(table + ": " + str(error).replace("\n", " "))
)py";
}  // namespace

std::vector<std::string> strict_utf8_failures(const std::filesystem::path& path,
                                              const std::vector<std::string>& tables) {
  std::vector<std::string> argv{"python3", "-c", kReader, path.string()};
  argv.insert(argv.end(), tables.begin(), tables.end());
  auto run = platform::run_program(argv, "", std::chrono::seconds(30));
  if (!run || !run->status.success()) {
    // Besides the recorded failure, the answer is made non-empty, so a caller that expects an
    // empty list cannot take a failed run for a good one.
    ADD_FAILURE() << "the strict reader did not run: " << (run ? run->err : run.error());
    return {"no reading"};
  }
  std::vector<std::string> failures;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) failures.push_back(line);
  return failures;
}

}  // namespace testing_support
