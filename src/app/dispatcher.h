// The command dispatcher: one table maps each command name to its state, its arguments and its
// function. A call is looked up by its exact name; the state and then the arguments are read in
// declared order, the first that fails ends the call, and the function's value or error text is
// the answer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/command_args.h"
#include "platform/shell.h"

namespace app {

using platform::CommandAnswer;

// How a function's value becomes the answer's JSON. Objects built ad hoc keep sorted keys;
// records keep their declared order through their record_json overload.
inline std::string answer_json(const util::Json& value) {
  return util::dump_compact(value);
}
inline std::string answer_json(const util::OrderedJson& value) {
  return util::dump_compact(value);
}
inline std::string answer_json(const std::string& text) {
  return util::dump_compact(util::Json(text));
}
inline std::string answer_json(const std::optional<std::string>& text) {
  return text ? answer_json(*text) : "null";
}
inline std::string answer_json(const std::map<std::string, std::string>& object) {
  return util::dump_compact(util::Json(object));
}
template <class Record>
auto answer_json(const Record& record) -> decltype(record_json(record), std::string()) {
  return util::dump_compact(record_json(record));
}
template <class Record>
auto answer_json(const std::vector<Record>& records)
    -> decltype(record_json(records.front()), std::string()) {
  util::OrderedJson list = util::OrderedJson::array();
  for (const Record& record : records) list.push_back(record_json(record));
  return util::dump_compact(list);
}

inline CommandAnswer error_answer(const std::string& text) {
  return {false, util::dump_compact(util::Json(text))};
}

template <class T>
CommandAnswer to_answer(const util::Result<T>& result) {
  if (!result) return error_answer(result.error());
  if constexpr (std::is_void_v<T>) {
    return {true, "null"};
  } else {
    return {true, answer_json(*result)};
  }
}

using Handler = std::function<CommandAnswer(Application&, const util::Json& args)>;

struct Command {
  std::string name;
  Handler handler;
};

namespace detail {
template <class Spec>
auto read_spec(const Spec& spec, Application& application, const util::Json& args,
               std::string_view name) {
  if constexpr (requires { spec.read(application, name); }) {
    return spec.read(application, name);
  } else {
    return spec.read(args, name);
  }
}

template <class T>
decltype(auto) pass(T* state) {
  return *state;
}
template <class T>
decltype(auto) pass(T&& value) {
  return std::forward<T>(value);
}
}  // namespace detail

// A row of the table: `fn` receives the values of `specs` in order (states as references).
template <class F, class... Specs>
Command command(std::string name, F fn, Specs... specs) {
  Handler handler = [name, fn, specs...](Application& application,
                                         const util::Json& args) -> CommandAnswer {
    std::tuple<std::optional<typename Specs::type>...> values;
    std::string error;
    auto read_all = [&]<size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        auto value = detail::read_spec(std::get<I>(std::tie(specs...)), application, args, name);
        if (!value) {
          error = value.error();
          return false;
        }
        std::get<I>(values).emplace(std::move(*value));
        return true;
      }() && ...);
    };
    if (!read_all(std::index_sequence_for<Specs...>{})) return error_answer(error);
    return std::apply(
        [&](auto&... value) { return to_answer(fn(detail::pass(std::move(*value))...)); }, values);
  };
  return {std::move(name), std::move(handler)};
}

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<Command> table);

  // The answer of the named command, or nothing when no command has that exact name. Never
  // throws: a function that throws answers its message as an error.
  std::optional<CommandAnswer> dispatch(Application& application, const std::string& name,
                                        const util::Json& args) const;

  // The shell's answer to a name that is no command.
  static std::string unknown_command(const std::string& name);

 private:
  std::map<std::string, Handler, std::less<>> commands_;
};

}  // namespace app
