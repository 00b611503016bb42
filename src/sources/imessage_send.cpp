/*
 * Turns a decimal row id into the chat's guid and hands guid and text to an AppleScript run by
 * osascript. The shorter entry point only supplies the default deadline. The other checks the
 * text, parses the id, looks up the guid and then starts the program, returning at the first step
 * that fails. Errors after that point are worded by whether the message may already have gone out.
 */
#include "sources/imessage_send.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "sources/imessage.h"
#include "util/send_outcome.h"
#include "util/text.h"

namespace imessage_send {

// The guid and the text are read from argv, not pasted into the source, so quotes or backslashes
// in a message need no escaping. Items 1 and 2 must keep the order in which send_imessage_within
// lists them.
const char* const kSendScript =
    "on run argv\n"
    "  set chatGuid to item 1 of argv\n"
    "  set msgText to item 2 of argv\n"
    "  tell application \"Messages\"\n"
    "    send msgText to chat id chatGuid\n"
    "  end tell\n"
    "end run";

namespace {
constexpr const char* kNotPermitted =
    "Zomet isn't allowed to control Messages. Grant it under System Settings \u2192 Privacy & "
    "Security \u2192 Automation, then try again.";

// A signed 64-bit decimal number: an optional "+" or "-", then one or more digits, nothing else.
std::optional<int64_t> parse_chat_rowid(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // std::from_chars takes a leading minus but no plus, so "+42" is parsed as "42". A lone sign
  // leaves no digits and is refused below.
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Without this check "+-5" would lose its plus and then parse as -5.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // The minus sign stays in front, so the most negative value parses too.
  std::string_view number = negative ? text : digits;
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number past the 64-bit range, such as 9223372036854775808, passes the digit check and is
  // refused here.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// "60 s", or "250 ms" for a deadline that is not whole seconds.
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

// An error from opening the database is returned as it is; each later failure, a missing row
// included, goes through no_chat, which names the row id.
util::Result<std::string> chat_guid(int64_t rowid) {
  auto db = imessage::open_chat_db(imessage::chat_db_path());
  if (!db) return util::fail(db.error());
  auto no_chat = [rowid](const std::string& cause) {
    return util::fail(fmt::format("No iMessage chat for id {}: {}", rowid, cause));
  };
  auto statement = db->prepare("SELECT guid FROM chat WHERE ROWID = ?1");
  if (!statement) return no_chat(statement.error());
  if (auto bound = statement->bind(rowid); !bound) return no_chat(bound.error());
  auto more = statement->step();
  if (!more) return no_chat(more.error());
  if (!*more) return no_chat("Query returned no rows");
  auto guid = statement->text(0);
  if (!guid) return no_chat(guid.error());
  return std::move(*guid);
}
}  // namespace

util::Status send_imessage(const std::string& conversation_id, const std::string& text) {
  return send_imessage_within(conversation_id, text, kOsascriptDeadline);
}

util::Status send_imessage_within(const std::string& conversation_id, const std::string& text,
                                  std::chrono::milliseconds deadline) {
  if (auto whole = platform::whole_argument(text, "message text"); !whole) return whole;
  auto rowid = parse_chat_rowid(conversation_id);
  if (!rowid) return util::fail("iMessage conversation id is not a chat ROWID");
  auto guid = chat_guid(*rowid);
  if (!guid) return util::fail(guid.error());

  const std::vector<std::string> argv = {"osascript", "-e", kSendScript, *guid, text};
  auto run = platform::run_program(argv, "", deadline);
  // This case and the next must come before the general one, whose "Failed to run" would suggest
  // that nothing was sent.
  if (!run && run.error().code() == util::ErrorCode::timed_out)
    return util::fail(util::outcome_unknown(
        "iMessage send failed: osascript did not finish within " + duration_text(deadline)));
  // Whether the message went out before the helper ran on writing is not known.
  if (!run && run.error().code() == util::ErrorCode::output_past_limit)
    return util::fail(util::outcome_unknown("iMessage send failed: osascript " + run.error()));
  if (!run) return util::fail("Failed to run osascript: " + run.error());
  if (run->status.success()) return {};
  const std::string err = util::text::replace_invalid_utf8(run->err);
  if (err.find("Not authorized") != std::string::npos || err.find("-1743") != std::string::npos)
    return util::fail(kNotPermitted);
  return util::fail("iMessage send failed: " + std::string(util::text::trim_white_space(err)));
}

}  // namespace imessage_send
