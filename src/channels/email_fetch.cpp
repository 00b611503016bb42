/*
 * Reads the recent mail threads of one account through gog and turns them into conversations. One
 * search lists the threads, a further call lists the message ids of a thread with several
 * messages, and each id not yet known is then fetched on its own. A failed search or thread
 * listing ends the whole fetch with its error, while a failed message is logged and left out.
 * Participants, unread count and last message are worked out from the messages fetched now, so
 * known ones do not count in them.
 */
#include "channels/email_fetch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "channels/gog.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace email {

namespace {
constexpr const char* kLog = "email";

// Gives a shared null value for anything missing, so lookups can be chained without checks.
// Otherwise the result refers into the object, which must outlive it.
const util::Json& member(const util::Json& object, const char* key) {
  static const util::Json absent;
  if (!object.is_object()) return absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// "messageCount": an integer that fits 64 signed bits; any other value counts as 1.
int64_t message_count(const util::Json& thread) {
  const util::Json& count = member(thread, "messageCount");
  // member gives null for a missing count as well. The 0 has the same effect as 1:
  // thread_message_ids makes no thread call for either.
  if (count.is_null()) return 0;
  if (count.is_number_unsigned()) {
    auto n = count.get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 1
                                                                          : static_cast<int64_t>(n);
  }
  if (count.is_number_integer()) return count.get<int64_t>();
  return 1;
}

bool is_blank(std::string_view text) {
  return util::text::trim_white_space(text).empty();
}

Message build_message(const std::string& id, const util::Json& answer, const std::string& inbox) {
  const util::Json& headers = member(answer, "headers");
  const util::Json& resource = member(answer, "message");
  Message message;
  message.id = id;
  message.platform_meta.from = util::text_member(headers, "from").value_or("");
  message.platform_meta.to = util::text_member(headers, "to").value_or("");
  message.platform_meta.cc = util::text_member(headers, "cc").value_or("");
  message.platform_meta.subject = util::text_member(headers, "subject").value_or("");
  message.platform_meta.snippet = util::text_member(resource, "snippet").value_or("");
  if (const util::Json& labels = member(resource, "labelIds"); labels.is_array())
    for (const util::Json& label : labels)
      if (label.is_string()) message.platform_meta.labels.push_back(label.get<std::string>());

  std::string body = util::text_member(answer, "body").value_or("");
  // A message whose body is missing or only white space shows its snippet.
  message.text = is_blank(body) ? message.platform_meta.snippet : std::move(body);
  Address sender = parse_address(message.platform_meta.from);
  // A sender without a readable address keeps the whole From text as its id, since participants_of
  // skips an empty one.
  message.sender_id = sender.address.empty() ? message.platform_meta.from : sender.address;
  message.sender_name = sender.name;
  const auto& labels = message.platform_meta.labels;
  // One sign is enough, the label or the address. inbox must already be in lower case, as
  // fetch_email_conversations passes it.
  message.is_from_me =
      std::find(labels.begin(), labels.end(), "SENT") != labels.end() || sender.address == inbox;
  // An unreadable date takes the present time, so the message sorts after older ones and can
  // become the conversation's last message.
  auto stamp =
      timestamp_from_internal_date(util::text_member(resource, "internalDate").value_or(""));
  message.timestamp = stamp ? *stamp : util::time::rfc3339_millis(util::time::now());
  const std::string* thread_id = util::string_member(resource, "threadId");
  message.thread_id = thread_id ? *thread_id : id;
  extract_attachments(member(resource, "payload"), message.attachments);
  return message;
}

// The sender, then every To and Cc address, of each message in order; the first name seen for an
// address wins. A To value is cut at every comma, quoted names included.
std::vector<Participant> participants_of(const std::vector<Message>& messages) {
  std::vector<Participant> participants;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& name, const std::string& address) {
    if (address.empty() || !seen.insert(address).second) return;
    participants.push_back({address, name, address});
  };
  auto add_list = [&](std::string_view list) {
    while (true) {
      // At the last piece comma is npos: substr then takes the whole rest, and the loop returns
      // below before remove_prefix could cut past the end.
      size_t comma = list.find(',');
      std::string_view piece = util::text::trim_white_space(list.substr(0, comma));
      if (!piece.empty()) {
        Address parsed = parse_address(piece);
        add(parsed.name, parsed.address);
      }
      if (comma == std::string_view::npos) return;
      list.remove_prefix(comma + 1);
    }
  };
  for (const Message& message : messages) {
    add(message.sender_name, message.sender_id);
    add_list(message.platform_meta.to);
    add_list(message.platform_meta.cc);
  }
  return participants;
}

// The thread's message ids: the thread id alone for a single message, else the thread call's list.
util::Result<std::vector<std::string>> thread_message_ids(const std::string& address,
                                                          const std::string& thread_id,
                                                          int64_t count) {
  if (count < 2) return std::vector<std::string>{thread_id};
  auto answer = run_gog_json({"-a", address, "-j", "gmail", "thread", "get", thread_id});
  if (!answer) return util::fail(answer.error());
  const util::Json& listed = member(member(*answer, "thread"), "messages");
  // An answer without a list falls back to the thread id, but an empty list stays empty and the
  // caller then skips the thread.
  if (!listed.is_array()) return std::vector<std::string>{thread_id};
  std::vector<std::string> ids;
  for (const util::Json& entry : listed)
    if (const std::string* id = util::string_member(entry, "id")) ids.push_back(*id);
  return ids;
}
}  // namespace

std::optional<std::string> timestamp_from_internal_date(std::string_view text) {
  // from_chars accepts a minus but no plus, so a leading plus is removed by hand; "+-5" is
  // refused, as it would otherwise read as -5. "1500" gives the time 1.5 s after the Unix epoch.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t millis = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), millis);
  // The whole text must be a number: "1500x" stops before the end and gives nothing, and empty
  // text fails with an error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  using namespace std::chrono;
  const util::time::TimePoint at(
      duration_cast<util::time::TimePoint::duration>(milliseconds(millis)));
  if (at < util::time::earliest_readable() || at > util::time::latest_readable())
    return std::nullopt;
  return util::time::rfc3339_millis(at);
}

util::Result<std::vector<Conversation>> fetch_email_conversations(
    std::string_view address, uint32_t days, uint32_t max,
    const std::unordered_set<std::string>& known) {
  const std::string inbox(address);
  // A days or max of 0 is raised to 1, so days 0 searches "newer_than:1d".
  auto search = run_gog_json({"-a", inbox, "-j", "gmail", "search",
                              "newer_than:" + std::to_string(std::max(days, 1u)) + "d", "--max",
                              std::to_string(std::max(max, 1u))});
  if (!search) return util::fail(search.error());
  std::vector<Conversation> conversations;
  const util::Json& threads = member(*search, "threads");
  if (!threads.is_array()) return conversations;
  const std::string own_address = util::text::to_lower(inbox);
  const std::string account = account_id(inbox);

  for (const util::Json& thread : threads) {
    const std::string* thread_id = util::string_member(thread, "id");
    if (!thread_id || thread_id->empty()) continue;
    const std::string* subject = util::string_member(thread, "subject");
    auto ids = thread_message_ids(inbox, *thread_id, message_count(thread));
    if (!ids) return util::fail(ids.error());
    // With ids a, b and c of which a and b are known, only c is fetched. A thread whose ids are
    // all known costs no message call and gives no conversation.
    std::erase_if(*ids, [&](const std::string& id) { return known.contains(id); });
    if (ids->empty()) continue;

    std::vector<Message> messages;
    for (const std::string& id : *ids) {
      auto answer = run_gog_json({"-a", inbox, "-j", "gmail", "get", id, "--format", "full"});
      if (!answer) {
        util::log::warn(kLog, "email: failed to fetch message {}: {}", id, answer.error());
        continue;
      }
      messages.push_back(build_message(id, *answer, own_address));
    }
    if (messages.empty()) continue;
    // Timestamps are compared as text, all of them written by rfc3339_millis. The order matters
    // below, where back() is taken as the latest message.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const Message& a, const Message& b) { return a.timestamp < b.timestamp; });

    Conversation conversation;
    conversation.conversation_id = *thread_id;
    conversation.account_id = account;
    if (subject) conversation.name = conversation.subject = *subject;
    conversation.participants = participants_of(messages);
    for (const Message& message : messages) {
      const auto& labels = message.platform_meta.labels;
      conversation.unread_count +=
          std::find(labels.begin(), labels.end(), "UNREAD") != labels.end();
    }
    // Copied before messages is moved into the conversation, because back() must not be called on
    // the moved vector.
    conversation.last_message = messages.back();
    conversation.last_activity_at = messages.back().timestamp;
    conversation.messages = std::move(messages);
    conversations.push_back(std::move(conversation));
  }
  return conversations;
}

}  // namespace email
