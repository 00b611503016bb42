// Reads a row's columns one after another, in the order of a record's fields, keeping the first
// error. Fields are read into a braced initializer, whose elements C++ evaluates in order:
//
//   RowReader read(row);
//   Conversation c{read.text(), read.text(), read.optional_text(), ...};
//   return read.finish(std::move(c));
//
// After an error the remaining reads give empty values and finish() answers that error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/result.h"
#include "util/sqlite.h"

namespace local_state {

class RowReader {
 public:
  explicit RowReader(const util::sqlite::Statement& row) : row_(row) {}

  std::string text() { return take(row_.text(next())).value_or(std::string()); }
  std::optional<std::string> optional_text() { return take(row_.optional_text(next())).value_or(std::nullopt); }
  int64_t integer() { return take(row_.integer(next())).value_or(0); }
  std::optional<int64_t> optional_integer() {
    return take(row_.optional_integer(next())).value_or(std::nullopt);
  }
  // A stored integer: true when not 0.
  bool flag() { return integer() != 0; }
  std::optional<bool> optional_flag() {
    auto value = optional_integer();
    if (!value) return std::nullopt;
    return *value != 0;
  }
  // An INTEGER or REAL cell as a floating-point number; text is an error.
  std::optional<double> optional_real() { return take(row_.optional_real(next())).value_or(std::nullopt); }

  template <class T>
  util::Result<T> finish(T value) {
    if (error_) return util::fail(std::move(*error_));
    return value;
  }

 private:
  int next() { return column_++; }

  template <class T>
  std::optional<T> take(util::Result<T> value) {
    if (error_) return std::nullopt;
    if (!value) {
      error_ = std::move(value.error());
      return std::nullopt;
    }
    return std::move(*value);
  }

  const util::sqlite::Statement& row_;
  int column_ = 0;
  std::optional<std::string> error_;
};

}  // namespace local_state
