// Plain SQLite reads for the baselines of the Messages benchmarks: statements prepared and
// stepped with the C interface, every column of every row read, nothing built from them.
#pragma once

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace bench_support {

// Every column of the current row read, as a reader that builds nothing would.
inline void read_columns(sqlite3_stmt* statement) {
  for (int i = 0, n = sqlite3_column_count(statement); i < n; ++i) {
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_INTEGER:
        benchmark::DoNotOptimize(sqlite3_column_int64(statement, i));
        break;
      case SQLITE_TEXT:
        benchmark::DoNotOptimize(sqlite3_column_text(statement, i));
        break;
      case SQLITE_BLOB:
        benchmark::DoNotOptimize(sqlite3_column_blob(statement, i));
        break;
      default:
        break;
    }
  }
}

inline sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
  return statement;
}

}  // namespace bench_support
