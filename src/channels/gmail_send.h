// Sending an approved e-mail reply: which inbox sends it, to whom, under which subject and in
// which thread (resolved from the store under the caller's lock), then one run of the client
// without any lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "channels/gog.h"
#include "store/actions.h"
#include "store/open.h"
#include "util/result.h"

namespace email {

// One message or draft for the client to send.
struct SendRequest {
  std::string account;  // the sending inbox
  std::string to;
  std::string subject;
  std::string body;
  std::optional<std::string> thread_id;
  std::optional<std::string> reply_to_message_id;
  bool draft = false;
};

// Runs "-a", account, "-j", then "gmail", "send" (or "gmail", "drafts", "create" for a draft),
// "--to=…", "--subject=…", "--body=…", and "--reply-to-message-id=…" and "--thread-id=…" when
// given: every outside value inside one argument with its flag, so none can be read as a flag of
// its own. Answers the id of what was sent ("id", "messageId" or "message_id" of the answer, else
// "id" of its "message"), or nothing when the answer names none. The subject goes on one line:
// each CR LF, CR or LF becomes a space. Errors, before anything runs: "{what} contains a NUL
// character" for a value that an argument cannot carry whole ("message text", "recipient",
// "subject", "sending inbox", "thread id", "reply-to message id"), "not a valid e-mail recipient:
// {to}" (it needs exactly one "@" and must not begin with "-"); then run_gog_json's texts, a run
// past its limit with " — it may or may not have gone out" added, since the client may have sent
// the message before it stopped answering. The client's run may take up to `limit`.
util::Result<std::optional<std::string>> send_reply(const SendRequest& request,
                                                    std::chrono::seconds limit = kGogTimeLimit);

}  // namespace email

namespace actions {

// How one approved e-mail action goes out.
struct GmailSend {
  std::string inbox;      // the address the client sends from
  std::string recipient;  // never empty
  std::string subject;
  std::string thread_id;                           // the action's target_ref
  std::optional<std::string> reply_to_message_id;  // the action's source_message_id
  bool draft_only = false;                         // email_draft_only is exactly "true"
};

// Resolves under the caller's store lock, reading and writing nothing else.
// Inbox: the action's from_connection_id when it is an active, enabled e-mail connection; else the
// thread's account when that inbox is active and enabled; else the first active, enabled inbox.
// Recipient: the sender of the message the action replies to, unless that message is the user's
// own; else the sender of the thread's newest inbound message.
// Subject: the thread's subject (else its name) with "Re: " in front unless it already begins with
// "re:" in any case; "(no subject)" when blank.
// Errors: "gmail action missing target thread", "could not resolve the sending inbox for this
// email", "could not resolve a reply recipient for this email"; store errors only make a rule give
// nothing.
util::Result<GmailSend> resolve_gmail_send(local_state::Connection& db,
                                           const local_state::Action& action);

// Sends `body` as resolved (without any lock; the run may take up to the client's time limit) and
// answers the id of the sent message or draft. Errors: email::send_reply's.
util::Result<std::optional<std::string>> gmail_execute_send(GmailSend send,
                                                            const std::string& body);

}  // namespace actions
