// The records exchanged with the intelligence program, their two written forms and their strict
// reader.
//
// Written forms: on a one-shot run's standard input a record is compact JSON with its keys in
// declared order (`to_input_text`); as the payload of a long-lived request it is a JSON value,
// written like every value with its keys sorted (`to_payload`). Absent optional values are left
// out, never written as null.
//
// Reading an output record: an object whose unlisted keys are ignored, or an array holding the
// values in field order. A listed key given twice, a missing key, a text that is not a string
// (null included) or an integer written with a fraction or exponent is an error that names the
// problem and where it is ("missing field `reply` at line 1 column 42"). The text must hold one
// JSON document and nothing but white space around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace intelligence {

struct MessageInput {
  std::optional<std::string> sender;
  std::string text;
  std::optional<std::string> timestamp;
};

struct ConversationInput {
  std::string platform;
  std::string conversation_id;
  std::string name;
  std::optional<bool> is_dm;
  std::optional<int64_t> unread_count;
  std::optional<std::string> last_message;
  std::optional<std::vector<MessageInput>> messages;
  std::optional<std::string> last_activity_at;
};

struct DraftInput {
  ConversationInput conversation;
  std::optional<std::string> context;
  std::optional<std::string> instruction;
  std::optional<std::string> tone;
  std::optional<std::string> signature;
};

struct DraftOutput {
  std::string conversation_id;
  std::string platform;
  std::string reply;
};

struct TriageInput {
  std::vector<ConversationInput> conversations;
  std::optional<std::string> context;
};

struct TriageOutput {
  std::string conversation_id;
  std::string platform;
  std::string priority;
  std::string summary;
  std::string suggested_action;
};

struct BriefingOutput {
  std::string headline;
  int64_t attention_count = 0;
  std::vector<std::string> action_items;
  std::vector<TriageOutput> triaged;
};

struct PersonToMatch {
  std::string name;
  std::optional<std::string> platform;
  std::optional<std::string> handle;
  std::optional<std::string> context;
};

struct ContactCandidate {
  int64_t id = 0;
  std::string name;
  std::optional<std::vector<std::string>> emails;
  std::optional<std::string> organization;
  std::optional<std::vector<std::string>> socials;
};

struct MatchPersonInput {
  PersonToMatch person;
  std::vector<ContactCandidate> candidates;
};

struct MatchPersonOutput {
  int64_t candidate_id = 0;
  int64_t confidence = 0;
  std::string reason;
};

// Declared key order.
util::OrderedJson to_ordered_json(const ConversationInput& record);
util::OrderedJson to_ordered_json(const DraftInput& record);
util::OrderedJson to_ordered_json(const TriageInput& record);
util::OrderedJson to_ordered_json(const MatchPersonInput& record);
util::OrderedJson to_ordered_json(const DraftOutput& record);
util::OrderedJson to_ordered_json(const BriefingOutput& record);

// The one-shot run's standard input: compact, declared order, no line feed after it.
template <class Record>
std::string to_input_text(const Record& record) {
  return util::dump_compact(to_ordered_json(record));
}

// The long-lived request's payload (keys sorted when written).
template <class Record>
util::Json to_payload(const Record& record) {
  return util::Json(to_ordered_json(record));
}

util::Result<DraftOutput> read_draft_output(std::string_view text);
util::Result<BriefingOutput> read_briefing_output(std::string_view text);
util::Result<MatchPersonOutput> read_match_person_output(std::string_view text);

}  // namespace intelligence
