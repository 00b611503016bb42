// The kinds of command arguments and how each is read from the call's JSON object. Argument
// errors are written here and nowhere else.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "util/json.h"
#include "util/result.h"

namespace app::args {

// Error texts of the dispatcher itself.
std::string missing_key(std::string_view command, std::string_view key);
std::string wrong_kind(std::string_view command, std::string_view key, std::string_view expected,
                       const util::Json& found);
std::string state_not_managed(std::string_view command, std::string_view state);

// Reads one JSON value as a kind; nothing when it does not fit.
std::optional<std::string> as_text(const util::Json& value);
std::optional<std::vector<std::string>> as_texts(const util::Json& value);
std::optional<int64_t> as_i64(const util::Json& value);
std::optional<uint64_t> as_u64(const util::Json& value, uint64_t max);
std::optional<double> as_float(const util::Json& value);
std::optional<bool> as_bool(const util::Json& value);

// One argument: its key, the type its function receives, what a page sees when it does not fit.
template <class T, std::optional<T> (*Read)(const util::Json&), const char* Expected>
struct Required {
  using type = T;
  const char* key;
  util::Result<T> read(const util::Json& args, std::string_view command) const {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end()) return util::fail(missing_key(command, key));
    auto value = Read(*it);
    if (!value) return util::fail(wrong_kind(command, key, Expected, *it));
    return std::move(*value);
  }
};

// An optional argument: a missing key or null gives no value.
template <class T, std::optional<T> (*Read)(const util::Json&), const char* Expected>
struct Optional {
  using type = std::optional<T>;
  const char* key;
  util::Result<type> read(const util::Json& args, std::string_view command) const {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end() || it->is_null()) return type();
    auto value = Read(*it);
    if (!value) return util::fail(wrong_kind(command, key, Expected, *it));
    return type(std::move(*value));
  }
};

inline std::optional<uint32_t> as_u32(const util::Json& v) {
  auto n = as_u64(v, std::numeric_limits<uint32_t>::max());
  return n ? std::optional<uint32_t>(static_cast<uint32_t>(*n)) : std::nullopt;
}
inline std::optional<uint64_t> as_size(const util::Json& v) {
  return as_u64(v, std::numeric_limits<uint64_t>::max());
}
inline std::optional<util::Json> as_json(const util::Json& v) {
  return v;
}

inline constexpr char kText[] = "a string";
inline constexpr char kTexts[] = "an array of strings";
inline constexpr char kI64[] = "a whole number from -9223372036854775808 to 9223372036854775807";
inline constexpr char kU32[] = "a whole number from 0 to 4294967295";
inline constexpr char kSize[] = "a whole number from 0 to 18446744073709551615";
inline constexpr char kFloat[] = "a number";
inline constexpr char kBool[] = "true or false";
inline constexpr char kJson[] = "a JSON value";

using Text = Required<std::string, as_text, kText>;
using OptText = Optional<std::string, as_text, kText>;
using Texts = Required<std::vector<std::string>, as_texts, kTexts>;
using I64 = Required<int64_t, as_i64, kI64>;
using OptI64 = Optional<int64_t, as_i64, kI64>;
using U32 = Required<uint32_t, as_u32, kU32>;
using OptU32 = Optional<uint32_t, as_u32, kU32>;
using Size = Required<uint64_t, as_size, kSize>;
using OptSize = Optional<uint64_t, as_size, kSize>;
using OptFloat = Optional<double, as_float, kFloat>;
using Bool = Required<bool, as_bool, kBool>;
using OptBool = Optional<bool, as_bool, kBool>;

// A JSON value, null included, passed on unread; a missing key is still an error.
struct Json {
  using type = util::Json;
  const char* key;
  util::Result<util::Json> read(const util::Json& args, std::string_view command) const {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end()) return util::fail(missing_key(command, key));
    return *it;
  }
};

// Managed state, fetched before the arguments; the function receives a reference.
template <class S>
struct State {
  using type = S*;
  const char* name;
  util::Result<S*> read(Application& application, std::string_view command) const {
    S* state = application.state<S>();
    if (!state) return util::fail(state_not_managed(command, name));
    return state;
  }
};

// The application itself, for the commands that act on it.
struct App {
  using type = Application*;
  util::Result<Application*> read(Application& application, std::string_view) const {
    return &application;
  }
};

}  // namespace app::args
