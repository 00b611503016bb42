// The store's tables and indexes and the migrations that bring older files up to date.
#pragma once

#include <array>

namespace local_state::schema {

// One batch; every table and index is created "IF NOT EXISTS". Columns stand in the order a new
// file has them; the columns added by migrations come last and are not part of it.
extern const char* const kTables;

// Run in order after the tables; a file that already has a column makes its migration fail,
// which is expected and ignored.
extern const std::array<const char*, 15> kMigrations;

}  // namespace local_state::schema
