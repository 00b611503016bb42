// Sending one text into an existing Messages chat: the chat's guid is read from the Messages
// database and the Messages application is asked, through `osascript`, to send to it.
#pragma once

#include <chrono>
#include <string>

#include "util/result.h"

namespace imessage_send {

// The longest a send waits for `osascript`; past it the program is killed and the send fails.
inline constexpr std::chrono::seconds kOsascriptDeadline{60};

// The script `osascript` runs: the chat guid and the text arrive as its arguments only.
extern const char* const kSendScript;

// Sends `text` unchanged to the chat whose row id `conversation_id` names (decimal, an optional
// "+" or "-", nothing else). Errors: "message text contains a NUL character" (an argument
// cannot carry it whole; nothing is read or run), "iMessage conversation id is not a chat ROWID",
// open_chat_db's, "No iMessage chat for id {}: {}", "Failed to run osascript: {}", the
// Automation permission text, or "iMessage send failed: {}".
util::Status send_imessage(const std::string& conversation_id, const std::string& text);

// The same with another deadline for `osascript`; past it the send fails with
// "iMessage send failed: osascript did not finish within {deadline} — it may or may not have gone
// out" (Messages may have taken the message before the script stopped answering).
util::Status send_imessage_within(const std::string& conversation_id, const std::string& text,
                                  std::chrono::milliseconds deadline);

}  // namespace imessage_send
