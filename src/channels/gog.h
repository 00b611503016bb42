// The Gmail command-line client `gog`: the user installs it and logs each inbox in with it, and it
// keeps the account tokens itself. Every Gmail call of this program is one run of it with an
// argument vector and JSON on its standard output.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace email {

// How long one run of the client may take before it is killed.
inline constexpr std::chrono::seconds kGogTimeLimit{45};

// Where the client is, looked up afresh on every call: ZOMET_GOG_BIN when it names something that
// exists; then /opt/homebrew/bin, /usr/local/bin, /usr/bin, and ~/.bun/bin and ~/.local/bin when
// there is a home folder; then `command -v gog` in a login shell (zsh when installed, else $SHELL,
// else /bin/sh). Nothing checks that the file found can be executed.
std::optional<std::filesystem::path> gog_bin();

// Runs the client with `args` and answers the JSON value it printed. Both outputs are drained while
// it runs; past `limit` it is killed and reaped. Errors: "gog not found. Install it with: brew
// install gogcli", "Failed to launch gog: {system error}", "gog exited with {exit status}: {its
// error output, trimmed}", "gog produced invalid UTF-8: {where}", "gog returned invalid JSON:
// {parser's message}", "gog timed out after {limit}s".
util::Result<util::Json> run_gog_json(const std::vector<std::string>& args,
                                      std::chrono::seconds limit = kGogTimeLimit);

// "gog timed out after {limit}s": run_gog_json's error for a run past its limit, with
// ErrorCode::timed_out.
std::string timed_out_text(std::chrono::seconds limit);

// One account the client holds a Gmail login for.
struct EmailAccount {
  std::string address;
  std::vector<std::string> services;
};

// {"address", "services"} in that order.
util::OrderedJson record_json(const EmailAccount& account);

// The client's accounts ("-j", "auth", "list") that have a non-empty address and the service
// "gmail", in its order. Errors: run_gog_json's.
util::Result<std::vector<EmailAccount>> list_accounts();

// {"installed": whether gog_bin finds the client, "path": its path or null}. Never runs it.
util::Json gog_status();

}  // namespace email
