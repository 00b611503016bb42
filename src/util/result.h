// Fallible operations answer a value or the exact error text the system shows. An error also
// carries a code for the few kinds that callers tell apart; callers test the code, never the text.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace util {

// The kinds of failure that callers branch on. Every other failure is `none`: its text is all
// there is to it.
enum class ErrorCode {
  none,
  timed_out,          // a wait ran past its deadline
  output_past_limit,  // a program wrote more than its bound
  lock_held,          // a lock tried once is held by another process
  name_taken,         // something already stands under the name
  no_such_file,       // nothing exists under the name
  leaves_folder,      // the path leads out of the folder it is read beneath
  link_refused,       // the path ends at a link that is not followed
  not_regular_file,   // a socket, a FIFO or a device where a file was expected
  not_found,          // the store has no row for what was asked
  store_busy,         // another connection holds the database's lock
  foreign_owner,      // the file or folder belongs to another user
  past_bound,         // the file is larger than the bound of its kind
};

// An error's text with its code. It is a std::string (the text), so it is built, compared,
// formatted and returned as one. A text made from it (`"Failed to read: " + error`) is a plain
// string again; a caller that labels an error its own callers branch on keeps the code
// (`util::fail(error.code(), "Failed to read: " + error)`, or `with_label`).
class Error : public std::string {
 public:
  Error() = default;
  Error(std::string text) : std::string(std::move(text)) {}
  Error(const char* text) : std::string(text) {}
  Error(std::string_view text, ErrorCode code) : std::string(text), code_(code) {}

  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_ = ErrorCode::none;
};

// How a failed check of a test shows an error: as its text in quotes, like a std::string (found
// by argument-dependent lookup; without it the test framework lists the characters one by one).
inline void PrintTo(const Error& error, std::ostream* out) {
  *out << '"' << error << '"';
}

template <class T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

// The error side of a Result: `return util::fail("Failed to open database: " + cause);`
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

// The same for a failure of a kind that callers branch on:
// `return util::fail(ErrorCode::timed_out, kTimedOut);`
inline tl::unexpected<Error> fail(ErrorCode code, std::string_view text) {
  return tl::unexpected<Error>(Error(text, code));
}

// Prefixes an error text with a label, leaving a value untouched:
// `return with_label("Failed to add connection: ", store_call());`
template <class T>
Result<T> with_label(std::string_view label, Result<T> result) {
  if (!result) result.error().insert(0, label);
  return result;
}

}  // namespace util
