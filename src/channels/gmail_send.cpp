/*
 * Works out from the store how an e-mail reply goes out, then builds one client command line and
 * runs it. resolve_gmail_send needs the database and fills a GmailSend with inbox, recipient,
 * subject and thread. gmail_execute_send needs only that value and the body, so the caller can
 * release the store's lock between the two calls. It hands over to send_reply, which checks the
 * values, runs the client and looks for an id in the JSON answer.
 */
#include "channels/gmail_send.h"

#include <algorithm>
#include <vector>

#include "channels/gog.h"
#include "platform/process.h"
#include "store/connections.h"
#include "store/settings.h"
#include "store/statements.h"
#include "util/send_outcome.h"
#include "util/text.h"

namespace email {

namespace {
// One `@` and the first character are the whole test: `a@b` passes, while `a`, `a@b@c` and `-a@b`
// are refused.
bool looks_like_address(std::string_view to) {
  return std::count(to.begin(), to.end(), '@') == 1 && !to.starts_with('-');
}

// A header value on one line: each line break (CR LF, CR or LF) becomes one space, so outside
// text can never start a header of its own.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Steps onto the LF of a CR LF pair so that the pair gives one space; two separate LFs still
    // give two. The output is never longer than the input, so the reserved size suffices.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out.push_back(text[i] == '\r' || text[i] == '\n' ? ' ' : text[i]);
  }
  return out;
}

// Every value must reach the client whole; one that cannot is refused before anything runs.
util::Status whole_values(const SendRequest& request) {
  // An absent optional becomes an empty view, which lets required and optional values share one
  // table and one loop.
  auto optional = [](const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view();
  };
  const std::pair<std::string_view, const char*> values[] = {
      {request.body, "message text"},
      {request.to, "recipient"},
      {request.subject, "subject"},
      {request.account, "sending inbox"},
      {optional(request.thread_id), "thread id"},
      {optional(request.reply_to_message_id), "reply-to message id"},
  };
  // The first value refused decides the error text, so the table's order is also the order of
  // reporting.
  for (const auto& [value, what] : values)
    if (auto whole = platform::whole_argument(value, what); !whole) return whole;
  return {};
}

// Tries the top-level keys in the order listed, then the nested "message". Finding no id is not a
// failure: send_reply still succeeds, with an empty optional.
std::optional<std::string> sent_id(const util::Json& answer) {
  for (const char* key : {"id", "messageId", "message_id"})
    if (const std::string* id = util::string_member(answer, key)) return *id;
  if (answer.is_object())
    if (auto message = answer.find("message"); message != answer.end())
      if (const std::string* id = util::string_member(*message, "id")) return *id;
  return std::nullopt;
}
}  // namespace

util::Result<std::optional<std::string>> send_reply(const SendRequest& request,
                                                    std::chrono::seconds limit) {
  if (auto whole = whole_values(request); !whole) return util::fail(whole.error());
  if (!looks_like_address(request.to))
    return util::fail("not a valid e-mail recipient: " + request.to);
  std::vector<std::string> args = {"-a", request.account, "-j", "gmail"};
  if (request.draft) {
    args.insert(args.end(), {"drafts", "create"});
  } else {
    args.push_back("send");
  }
  args.push_back("--to=" + request.to);
  // Only the subject is flattened; the body keeps its line breaks.
  args.push_back("--subject=" + one_line(request.subject));
  args.push_back("--body=" + request.body);
  if (request.reply_to_message_id)
    args.push_back("--reply-to-message-id=" + *request.reply_to_message_id);
  if (request.thread_id) args.push_back("--thread-id=" + *request.thread_id);
  auto answer = run_gog_json(args, limit);
  // A timeout is told apart from other errors because repeating the send after one could deliver
  // the mail twice.
  if (!answer && answer.error().code() == util::ErrorCode::timed_out)
    return util::fail(util::outcome_unknown(answer.error()));
  if (!answer) return util::fail(answer.error());
  return sent_id(*answer);
}

}  // namespace email

namespace actions {

namespace {
// The connection's state is part of the query, so a chosen connection that is inactive, disabled
// or not e-mail gives no row, and sending_inbox moves on to its next rule.
constexpr const char* kSenderConnectionStatement =
    "SELECT external_id FROM connections\n"
    "                 WHERE id = ?1 AND platform = 'email' AND status = 'active' AND enabled = 1";
constexpr const char* kThreadAccountStatement =
    "SELECT account_id FROM conversations WHERE platform = 'email' AND conversation_id = ?1";
// Leaving out the user's own messages keeps a reply to one of them from being addressed to the
// user; recipient then falls back to the thread's newest inbound sender.
constexpr const char* kRepliedSenderStatement =
    "SELECT sender_id FROM messages\n"
    "                 WHERE platform = 'email' AND message_id = ?1 AND is_from_me = 0";
constexpr const char* kNewestInboundSenderStatement =
    "SELECT sender_id FROM messages\n"
    "                 WHERE platform = 'email' AND conversation_id = ?1 AND is_from_me = 0\n"
    "                 ORDER BY timestamp DESC LIMIT 1";
// COALESCE passes over NULL only: an empty subject is taken as it stands, and reply_subject turns
// it into "(no subject)".
constexpr const char* kSubjectStatement =
    "SELECT COALESCE(subject, name, '') FROM conversations\n"
    "             WHERE platform = 'email' AND conversation_id = ?1";

// The first row's first column, when there is a row and it is text; a store error gives nothing.
std::optional<std::string> first_text(local_state::Connection& db, const char* sql,
                                      const std::string& value) {
  // The lookup has two layers, an error and an absent value; value_or folds both into an empty
  // optional.
  return local_state::sql::first_optional_text(db, sql, value).value_or(std::nullopt);
}

std::optional<std::string> sending_inbox(local_state::Connection& db,
                                         const local_state::Action& action,
                                         const std::string& thread) {
  if (action.from_connection_id)
    if (auto inbox = first_text(db, kSenderConnectionStatement, *action.from_connection_id))
      return inbox;
  // Read once for two uses: to check the thread's account and as the last fallback. If this read
  // fails, both give nothing and only an explicitly chosen connection could have supplied an
  // inbox.
  auto active = local_state::active_email_addresses(db);
  if (auto account = first_text(db, kThreadAccountStatement, thread)) {
    // Account ids carry an "email:" prefix that the active list's plain addresses lack, so
    // `email:abc` is compared as `abc`. The view points into `account`, hence the string copy on
    // return.
    std::string_view inbox = *account;
    while (inbox.starts_with("email:")) inbox.remove_prefix(6);
    // A disconnected inbox never sends, not even into its own threads.
    if (active && std::find(active->begin(), active->end(), inbox) != active->end())
      return std::string(inbox);
  }
  // The last resort depends on the order in which the store lists the active inboxes.
  if (active && !active->empty()) return active->front();
  return std::nullopt;
}

std::optional<std::string> recipient(local_state::Connection& db, const local_state::Action& action,
                                     const std::string& thread) {
  if (action.source_message_id)
    if (auto sender = first_text(db, kRepliedSenderStatement, *action.source_message_id))
      return sender;
  return first_text(db, kNewestInboundSenderStatement, thread);
}

std::string reply_subject(local_state::Connection& db, const std::string& thread) {
  std::string subject = first_text(db, kSubjectStatement, thread).value_or("");
  // The trimmed view serves only the two tests below; the subject is returned with its own blanks.
  // `RE: plan` stays as it is, and `plan` becomes `Re: plan`.
  std::string_view trimmed = util::text::trim_white_space(subject);
  if (trimmed.empty()) return "(no subject)";
  // Trailing blanks do not matter to the prefix, so the trimmed text stands for the left-trimmed
  // one.
  if (util::text::to_lower(trimmed).starts_with("re:")) return subject;
  return "Re: " + subject;
}
}  // namespace

util::Result<GmailSend> resolve_gmail_send(local_state::Connection& db,
                                           const local_state::Action& action) {
  // Checked first because the account, recipient and subject lookups all use the thread id.
  if (!action.target_ref) return util::fail("gmail action missing target thread");
  GmailSend send;
  send.thread_id = *action.target_ref;
  auto inbox = sending_inbox(db, action, send.thread_id);
  if (!inbox) return util::fail("could not resolve the sending inbox for this email");
  send.inbox = std::move(*inbox);
  auto to = recipient(db, action, send.thread_id);
  // A stored sender can be an empty text, which counts as unresolved just like a missing row.
  if (!to || to->empty()) return util::fail("could not resolve a reply recipient for this email");
  send.recipient = std::move(*to);
  send.subject = reply_subject(db, send.thread_id);
  auto draft_only = local_state::get_setting(db, "email_draft_only");
  // Three layers are opened in turn: the read succeeded, the setting exists, and its text is
  // exactly "true". In other cases the flag is false.
  send.draft_only = draft_only && *draft_only && **draft_only == "true";
  // Passed on even when the recipient came from the thread's newest inbound message instead of
  // this one.
  send.reply_to_message_id = action.source_message_id;
  return send;
}

util::Result<std::optional<std::string>> gmail_execute_send(GmailSend send,
                                                            const std::string& body) {
  // The braces fill SendRequest by position, so this order must follow the struct's fields;
  // several neighbours are plain strings, and swapping two would still compile.
  return email::send_reply({std::move(send.inbox), std::move(send.recipient),
                            std::move(send.subject), body, std::move(send.thread_id),
                            std::move(send.reply_to_message_id), send.draft_only});
}

}  // namespace actions
