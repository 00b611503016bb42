/*
 * Finds the Gmail client, runs it as a child process and turns what it prints into JSON or a
 * worded error. list_accounts goes through run_gog_json, which asks gog_bin for the path before
 * the run; gog_status asks gog_bin alone. No path is remembered between calls, so a client
 * installed while the program runs can be found by the next one. Output is checked in a fixed
 * order: exit status, encoding, proportion, and only then the parse.
 */
#include "channels/gog.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/text.h"

namespace email {

namespace {
namespace fs = std::filesystem;

// A login shell reads the user's profile; a slow one must not hold the caller for long.
constexpr std::chrono::seconds kLoginShellWait{10};

// The error_code overload does not throw on a failed lookup: a path that cannot be examined counts
// as absent.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// A value that is empty, ill-formed or names nothing gives no error: gog_bin goes on to the fixed
// places as if it were unset.
std::optional<fs::path> from_environment() {
  const char* value = std::getenv("ZOMET_GOG_BIN");
  if (!value || !*value || util::text::first_invalid_utf8(value)) return std::nullopt;
  if (!path_exists(value)) return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> from_fixed_places() {
  std::vector<fs::path> places = {"/opt/homebrew/bin/gog", "/usr/local/bin/gog", "/usr/bin/gog"};
  if (auto home = paths::home_dir()) {
    places.push_back(*home / ".bun" / "bin" / "gog");
    places.push_back(*home / ".local" / "bin" / "gog");
  }
  for (const fs::path& place : places)
    if (path_exists(place)) return place;
  return std::nullopt;
}

std::string login_shell() {
  if (path_exists("/bin/zsh")) return "/bin/zsh";
  if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
  return "/bin/sh";
}

// `command -v` prints a path for a program but may print a definition for an alias or function;
// the existence check turns such text down unless a file happens to bear that name.
std::optional<fs::path> from_login_shell() {
  auto run = platform::run_program({login_shell(), "-lc", "command -v gog"}, "", kLoginShellWait);
  if (!run || !run->status.success() || util::text::first_invalid_utf8(run->out))
    return std::nullopt;
  std::string_view found = util::text::trim_white_space(run->out);
  if (found.empty() || !path_exists(fs::path(found))) return std::nullopt;
  return fs::path(found);
}

// The parser's message for text that util::parse_json refused.
std::string json_error(const std::string& text) {
  // Depth is util's own limit, so the parser below could accept such text and leave no message to
  // report.
  if (util::nests_too_deep(text))
    return fmt::format("arrays and objects nest deeper than {} levels", util::kMaxJsonDepth);
  try {
    const util::Json parsed = util::Json::parse(text);
    (void)parsed;
  } catch (const util::Json::exception& e) {
    std::string_view message = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed id says nothing to a
    // user.
    if (auto end = message.find("] "); message.starts_with("[") && end != std::string_view::npos)
      message.remove_prefix(end + 2);
    return std::string(message);
  }
  return "unreadable value";
}
}  // namespace

std::optional<fs::path> gog_bin() {
  if (auto path = from_environment()) return path;
  if (auto path = from_fixed_places()) return path;
  // Last because it starts a process and can take up to kLoginShellWait.
  return from_login_shell();
}

// `limit` covers the client's run alone; a lookup that gets as far as the login shell comes on top
// of it.
util::Result<util::Json> run_gog_json(const std::vector<std::string>& args,
                                      std::chrono::seconds limit) {
  auto bin = gog_bin();
  if (!bin) return util::fail("gog not found. Install it with: brew install gogcli");
  std::vector<std::string> argv{bin->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_program(argv, "", limit);
  if (!run) {
    if (run.error().code() == util::ErrorCode::timed_out)
      return util::fail(util::ErrorCode::timed_out, timed_out_text(limit));
    if (run.error().code() == util::ErrorCode::output_past_limit)
      return util::fail("gog " + run.error());
    return util::fail("Failed to launch gog: " + run.error());
  }
  if (!run->status.success()) {
    // The reason is kept whatever its bytes: an ill-formed sequence becomes U+FFFD.
    const std::string error_output = util::text::replace_invalid_utf8(run->err);
    return util::fail(fmt::format("gog exited with {}: {}", run->status.text(),
                                  util::text::trim_white_space(error_output)));
  }
  // The test is for presence, not value: a bad byte at the very start is reported as offset 0.
  if (auto at = util::text::first_invalid_utf8(run->out))
    return util::fail(
        fmt::format("gog produced invalid UTF-8: invalid byte sequence at offset {}", *at));
  if (auto in_proportion = util::json_in_proportion(run->out); !in_proportion)
    return util::fail("gog returned " + in_proportion.error());
  auto value = util::parse_json(run->out);
  if (!value) return util::fail("gog returned invalid JSON: " + json_error(run->out));
  return std::move(*value);
}

std::string timed_out_text(std::chrono::seconds limit) {
  return fmt::format("gog timed out after {}s", limit.count());
}

util::OrderedJson record_json(const EmailAccount& account) {
  return util::OrderedJson{{"address", account.address}, {"services", account.services}};
}

util::Result<std::vector<EmailAccount>> list_accounts() {
  auto answer = run_gog_json({"-j", "auth", "list"});
  if (!answer) return util::fail(answer.error());
  std::vector<EmailAccount> accounts;
  // An answer without an "accounts" array counts as no accounts, not as an error.
  auto list = answer->is_object() ? answer->find("accounts") : answer->end();
  if (!answer->is_object() || list == answer->end() || !list->is_array()) return accounts;
  for (const util::Json& entry : *list) {
    const std::string* address = util::string_member(entry, "email");
    auto services = entry.is_object() ? entry.find("services") : entry.end();
    if (!address || address->empty() || !entry.is_object() || services == entry.end() ||
        !services->is_array())
      continue;
    EmailAccount account{*address, {}};
    // Services that are not strings are dropped: ["gmail", 3] becomes {"gmail"} and the account
    // stays, while an account with ["drive"] alone is left out below.
    for (const util::Json& service : *services)
      if (service.is_string()) account.services.push_back(service.get<std::string>());
    bool gmail = false;
    for (const std::string& service : account.services) gmail = gmail || service == "gmail";
    if (gmail) accounts.push_back(std::move(account));
  }
  return accounts;
}

// This may still start a login shell, through gog_bin, when the client is in none of the other
// places.
util::Json gog_status() {
  auto path = gog_bin();
  return util::Json{
      {"installed", path.has_value()},
      {"path", path ? util::Json(util::files::path_text(*path)) : util::Json(nullptr)}};
}

}  // namespace email
