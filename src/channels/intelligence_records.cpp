/*
 * Writes records as JSON with their keys in a fixed order and reads the program's output records
 * back strictly. Reading takes two passes: parse_tree lets nlohmann's SAX parser drive a
 * TreeBuilder, which makes a tree of Nodes, and Reader::record then walks that tree with the
 * record's table of fields. The iterators and the builder share one pointer to the furthest
 * character read, and each Node's end offset is taken from it. The first problem met ends the
 * read, and the caller gets its text and position instead of a half-filled record.
 */
#include "channels/intelligence_records.h"

#include <functional>
#include <limits>
#include <memory>

namespace intelligence {

namespace {

// ---- Written forms -------------------------------------------------------------------------

template <class T>
void put(util::OrderedJson& object, const char* key, const std::optional<T>& value) {
  // Assigning a new key to an OrderedJson appends it, so the order of the put calls and
  // assignments in the writers is the key order in the text.
  if (value) object[key] = *value;
}

util::OrderedJson message_json(const MessageInput& m) {
  util::OrderedJson out = util::OrderedJson::object();
  put(out, "sender", m.sender);
  out["text"] = m.text;
  put(out, "timestamp", m.timestamp);
  return out;
}

// ---- Reading: a document tree that keeps every member, duplicates included, with where each
// value ends in the text, so errors can say where they are.

struct Node {
  // `integer` covers signed and unsigned numbers alike; `scalar` remembers which of the two it
  // was, and Reader::integer relies on that.
  enum class Kind { null, boolean, integer, floating, string, array, object } kind = Kind::null;
  util::Json scalar;
  // An object's members in their order: names and values side by side (a vector may hold the
  // type being defined, a pair of it may not).
  std::vector<std::string> member_names;
  // member_values[i] belongs to member_names[i]. {"a":1,"a":2} keeps two entries named "a", which
  // is how Reader::record can notice a duplicate.
  std::vector<Node> member_values;
  std::vector<Node> items;
  size_t end = 0;  // offset just past the value in the text
};

// Reads characters for the parser and counts them, so each value knows where it ended.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* at;
  // Points at a variable outside the iterator because the parser works on copies: a count held in
  // the iterator itself would not reach TreeBuilder.
  const char** furthest;
  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    *furthest = at;
    return *this;
  }
  // Goes through the prefix form so that the shared position moves here too.
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

// Takes the parser's events in text order and hangs each value where place() says. A handler that
// returns false stops the parse. Scalars are complete at once, while an array or object stays on
// stack_ from its start event to its end event.
class TreeBuilder : public nlohmann::json_sax<util::Json> {
 public:
  TreeBuilder(const char* begin, const char** furthest) : begin_(begin), furthest_(furthest) {}

  bool null() override { return scalar(Node::Kind::null, nullptr); }
  bool boolean(bool v) override { return scalar(Node::Kind::boolean, v); }
  bool number_integer(number_integer_t v) override { return scalar(Node::Kind::integer, v); }
  // The parser reports non-negative integers here and negative ones through number_integer; both
  // become Kind::integer.
  bool number_unsigned(number_unsigned_t v) override { return scalar(Node::Kind::integer, v); }
  // A number written with a fraction or exponent arrives here even when its value is whole, so 5.0
  // stays distinct from 5 and Reader::integer refuses it. An integer too large for 64 bits arrives
  // here as well.
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Node::Kind::floating, v);
  }
  bool string(string_t& v) override { return scalar(Node::Kind::string, v); }
  // JSON text has no binary values; the override exists because the base class declares it pure
  // virtual.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Kind::object); }
  bool key(string_t& k) override {
    pending_key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Kept because sax_parse itself answers only true or false; parse_tree picks the message up
    // from here.
    error_ = util::json_error_message(e);
    return false;
  }

  Node root;
  std::string error_;

 private:
  size_t here() const { return static_cast<size_t>(*furthest_ - begin_); }
  // Makes the slot for the next value: the root when nothing is open, a new item in an open array,
  // else a new member under the pending key. Names and values grow together here, which keeps
  // their indexes in step.
  Node& place() {
    if (stack_.empty()) return root;
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::array) return parent.items.emplace_back();
    parent.member_names.push_back(pending_key_);
    return parent.member_values.emplace_back();
  }
  bool scalar(Node::Kind kind, util::Json value) {
    Node& node = place();
    node.kind = kind;
    node.scalar = std::move(value);
    node.end = here();
    return true;
  }
  bool open(Node::Kind kind) {
    Node& node = place();
    node.kind = kind;
    // The pointer stays valid while it is on the stack: the parent's vector grows only when a
    // sibling is added, and that cannot happen before this container has been closed and popped.
    stack_.push_back(&node);
    return true;
  }
  bool close() {
    // The closing bracket has just been read, so the end lies past it. The parser pairs each end
    // with a start, so the stack is not empty here.
    stack_.back()->end = here();
    stack_.pop_back();
    return true;
  }

  const char* begin_;
  const char** furthest_;
  std::vector<Node*> stack_;
  // One name is enough even for nested objects: place() stores the outer name before an inner key
  // can overwrite it.
  std::string pending_key_;
};

// "at line 1 column 42" for an offset just past a value.
std::string position(std::string_view text, size_t end) {
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Scalars are shown with their value, and dump() supplies the quotes and escapes of a string.
// Arrays and objects are named by kind alone, which keeps a message short however large the value
// is.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return "boolean `" + node.scalar.dump() + "`";
    case Node::Kind::integer:
      return "integer `" + node.scalar.dump() + "`";
    case Node::Kind::floating:
      return "floating point `" + node.scalar.dump() + "`";
    case Node::Kind::string:
      return "string " + node.scalar.dump();
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "value";
}

// Copies values out of the tree into a record. Each read returns at its first problem and may
// leave `out` partly filled, so `out` counts only after success. The text is held as a view, used
// just for positions, and must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  util::Status fail_at(const Node& node, const std::string& problem) const {
    return util::fail(problem + " " + position(text_, node.end));
  }
  util::Status wrong(const Node& node, const char* expected) const {
    return fail_at(node, "invalid type: " + describe(node) + ", expected " + expected);
  }

  util::Status text(const Node& node, std::string& out) const {
    if (node.kind != Node::Kind::string) return wrong(node, "a string");
    out = node.scalar.get<std::string>();
    return {};
  }
  util::Status integer(const Node& node, int64_t& out) const {
    if (node.kind != Node::Kind::integer) return wrong(node, "i64");
    // Without this test 9223372036854775808, one past the largest int64_t, would be converted to a
    // negative number. Negative input is stored as signed and skips the test.
    if (node.scalar.is_number_unsigned() &&
        node.scalar.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return fail_at(node, "invalid value: integer `" + node.scalar.dump() + "`, expected i64");
    out = node.scalar.get<int64_t>();
    return {};
  }
  util::Status texts(const Node& node, std::vector<std::string>& out) const {
    if (node.kind != Node::Kind::array) return wrong(node, "a sequence");
    // Sized first so that each element can be read straight into its place.
    out.assign(node.items.size(), {});
    for (size_t i = 0; i < node.items.size(); ++i)
      if (auto read = text(node.items[i], out[i]); !read) return read;
    return {};
  }

  // A record's field: its key and how its value is read into the record.
  template <class R>
  struct Field {
    const char* key;
    std::function<util::Status(const Reader&, const Node&, R&)> read;
  };

  // For DraftOutput the array ["c1","sms","Hi"] fills conversation_id, platform and reply by
  // position. Two items instead of three give "invalid length 2, expected struct DraftOutput with
  // 3 elements" and the position. `name` serves only such messages.
  template <class R>
  util::Status record(const Node& node, const char* name, const std::vector<Field<R>>& fields,
                      R& out) const {
    const std::string expected = std::string("struct ") + name;
    if (node.kind == Node::Kind::array) {
      if (node.items.size() != fields.size())
        return fail_at(node, "invalid length " + std::to_string(node.items.size()) + ", expected " +
                                 expected + " with " + std::to_string(fields.size()) + " elements");
      for (size_t i = 0; i < fields.size(); ++i)
        if (auto read = fields[i].read(*this, node.items[i], out); !read) return read;
      return {};
    }
    if (node.kind != Node::Kind::object) return wrong(node, expected.c_str());
    // Parallel to `fields`: seen[i] is set once fields[i].key has turned up.
    std::vector<bool> seen(fields.size(), false);
    for (size_t m = 0; m < node.member_names.size(); ++m) {
      const std::string& key = node.member_names[m];
      const Node& value = node.member_values[m];
      for (size_t i = 0; i < fields.size(); ++i) {
        // An unlisted key matches no field and drops out of this loop unread, even if it occurs
        // twice.
        if (key != fields[i].key) continue;
        // Tested before the value is read, so a second occurrence is reported as a duplicate
        // whatever it holds, at the position of that second value.
        if (seen[i]) return fail_at(value, std::string("duplicate field `") + key + "`");
        seen[i] = true;
        if (auto read = fields[i].read(*this, value, out); !read) return read;
      }
    }
    // Runs after all members, since they may come in another order than the fields. Of several
    // missing keys the first in field order is named. A key given as null was seen, so it fails in
    // its own read instead.
    for (size_t i = 0; i < fields.size(); ++i)
      if (!seen[i]) return fail_at(node, std::string("missing field `") + fields[i].key + "`");
    return {};
  }

 private:
  std::string_view text_;
};

// Macros rather than functions because `member` is pasted into the lambda as a member name. They
// fit fields that Reader::text or Reader::integer can read alone; others spell out their lambda.
#define TEXT_FIELD(R, key, member)                                                \
  Reader::Field<R> {                                                              \
    key, [](const Reader& r, const Node& n, R& o) { return r.text(n, o.member); } \
  }
#define INT_FIELD(R, key, member)                                                    \
  Reader::Field<R> {                                                                 \
    key, [](const Reader& r, const Node& n, R& o) { return r.integer(n, o.member); } \
  }

// Built on the first call and shared afterwards. The order of the entries matters: it is the order
// expected of the array form and the order in which missing keys are looked for. The other tables
// work the same way.
const std::vector<Reader::Field<DraftOutput>>& draft_fields() {
  static const std::vector<Reader::Field<DraftOutput>> fields = {
      TEXT_FIELD(DraftOutput, "conversationId", conversation_id),
      TEXT_FIELD(DraftOutput, "platform", platform), TEXT_FIELD(DraftOutput, "reply", reply)};
  return fields;
}

const std::vector<Reader::Field<TriageOutput>>& triage_fields() {
  static const std::vector<Reader::Field<TriageOutput>> fields = {
      TEXT_FIELD(TriageOutput, "conversationId", conversation_id),
      TEXT_FIELD(TriageOutput, "platform", platform),
      TEXT_FIELD(TriageOutput, "priority", priority), TEXT_FIELD(TriageOutput, "summary", summary),
      TEXT_FIELD(TriageOutput, "suggestedAction", suggested_action)};
  return fields;
}

// The table for the nested records is reached from here: each item of "triaged" goes back through
// Reader::record with triage_fields(), so it too may be an object or an array.
const std::vector<Reader::Field<BriefingOutput>>& briefing_fields() {
  static const std::vector<Reader::Field<BriefingOutput>> fields = {
      TEXT_FIELD(BriefingOutput, "headline", headline),
      INT_FIELD(BriefingOutput, "attentionCount", attention_count),
      {"actionItems", [](const Reader& r, const Node& n,
                         BriefingOutput& o) { return r.texts(n, o.action_items); }},
      {"triaged", [](const Reader& r, const Node& n, BriefingOutput& o) -> util::Status {
         if (n.kind != Node::Kind::array) return r.wrong(n, "a sequence");
         // Like Reader::texts, sizes the vector first and then reads each record into its own
         // slot.
         o.triaged.assign(n.items.size(), {});
         for (size_t i = 0; i < n.items.size(); ++i)
           if (auto read = r.record(n.items[i], "TriageOutput", triage_fields(), o.triaged[i]);
               !read)
             return read;
         return {};
       }}};
  return fields;
}

const std::vector<Reader::Field<MatchPersonOutput>>& match_fields() {
  static const std::vector<Reader::Field<MatchPersonOutput>> fields = {
      INT_FIELD(MatchPersonOutput, "candidateId", candidate_id),
      INT_FIELD(MatchPersonOutput, "confidence", confidence),
      TEXT_FIELD(MatchPersonOutput, "reason", reason)};
  return fields;
}

#undef TEXT_FIELD
#undef INT_FIELD

// One JSON document with nothing but white space around it, as a tree.
util::Result<Node> parse_tree(std::string_view text) {
  // Bounds the depth before a tree is built, since destroying nested Nodes recurses. The check
  // gives no place, so the position reported is the end of the text.
  if (util::nests_too_deep(text))
    return util::fail("recursion limit exceeded " + position(text, text.size()));
  // Declared before the builder and the iterators, which keep its address for the whole parse.
  const char* furthest = text.data();
  TreeBuilder builder(text.data(), &furthest);
  CountingIterator first{text.data(), &furthest};
  CountingIterator last{text.data() + text.size(), &furthest};
  // The final `true` asks for a strict parse: anything but white space after the first value is an
  // error.
  bool ok =
      util::Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) return util::fail(builder.error_);
  return std::move(builder.root);
}

// The tree and the Reader must come from the same `text`, or the offsets in the tree would be
// turned into wrong lines and columns.
template <class R>
util::Result<R> read_output(std::string_view text, const char* name,
                            const std::vector<Reader::Field<R>>& fields) {
  auto tree = parse_tree(text);
  if (!tree) return util::fail(tree.error());
  R out{};
  Reader reader(text);
  if (auto read = reader.record(*tree, name, fields, out); !read) return util::fail(read.error());
  return out;
}

}  // namespace

util::OrderedJson to_ordered_json(const ConversationInput& c) {
  util::OrderedJson out = util::OrderedJson::object();
  out["platform"] = c.platform;
  out["conversationId"] = c.conversation_id;
  out["name"] = c.name;
  put(out, "isDm", c.is_dm);
  put(out, "unreadCount", c.unread_count);
  put(out, "lastMessage", c.last_message);
  // An empty list is still written, as []; the key is left out only when the optional holds
  // nothing.
  if (c.messages) {
    util::OrderedJson messages = util::OrderedJson::array();
    for (const MessageInput& m : *c.messages) messages.push_back(message_json(m));
    out["messages"] = std::move(messages);
  }
  put(out, "lastActivityAt", c.last_activity_at);
  return out;
}

util::OrderedJson to_ordered_json(const DraftInput& d) {
  util::OrderedJson out = util::OrderedJson::object();
  out["conversation"] = to_ordered_json(d.conversation);
  put(out, "context", d.context);
  put(out, "instruction", d.instruction);
  put(out, "tone", d.tone);
  put(out, "signature", d.signature);
  return out;
}

// "conversations" is not optional: with none to send it is written as [].
util::OrderedJson to_ordered_json(const TriageInput& t) {
  util::OrderedJson out = util::OrderedJson::object();
  util::OrderedJson conversations = util::OrderedJson::array();
  for (const ConversationInput& c : t.conversations) conversations.push_back(to_ordered_json(c));
  out["conversations"] = std::move(conversations);
  put(out, "context", t.context);
  return out;
}

// The person and the candidates are built first and then moved in, so their trees are not copied.
util::OrderedJson to_ordered_json(const MatchPersonInput& m) {
  util::OrderedJson person = util::OrderedJson::object();
  person["name"] = m.person.name;
  put(person, "platform", m.person.platform);
  put(person, "handle", m.person.handle);
  put(person, "context", m.person.context);
  util::OrderedJson candidates = util::OrderedJson::array();
  for (const ContactCandidate& c : m.candidates) {
    util::OrderedJson candidate = util::OrderedJson::object();
    candidate["id"] = c.id;
    candidate["name"] = c.name;
    put(candidate, "emails", c.emails);
    put(candidate, "organization", c.organization);
    put(candidate, "socials", c.socials);
    candidates.push_back(std::move(candidate));
  }
  util::OrderedJson out = util::OrderedJson::object();
  out["person"] = std::move(person);
  out["candidates"] = std::move(candidates);
  return out;
}

// Uses the keys that draft_fields() reads, so read_draft_output accepts what this writes. A key
// renamed here must be renamed there too.
util::OrderedJson to_ordered_json(const DraftOutput& d) {
  util::OrderedJson out = util::OrderedJson::object();
  out["conversationId"] = d.conversation_id;
  out["platform"] = d.platform;
  out["reply"] = d.reply;
  return out;
}

// Output records have no optional fields, so all keys are written, empty texts and lists included.
// They match briefing_fields() and triage_fields().
util::OrderedJson to_ordered_json(const BriefingOutput& b) {
  util::OrderedJson triaged = util::OrderedJson::array();
  for (const TriageOutput& t : b.triaged) {
    util::OrderedJson entry = util::OrderedJson::object();
    entry["conversationId"] = t.conversation_id;
    entry["platform"] = t.platform;
    entry["priority"] = t.priority;
    entry["summary"] = t.summary;
    entry["suggestedAction"] = t.suggested_action;
    triaged.push_back(std::move(entry));
  }
  util::OrderedJson out = util::OrderedJson::object();
  out["headline"] = b.headline;
  out["attentionCount"] = b.attention_count;
  out["actionItems"] = b.action_items;
  out["triaged"] = std::move(triaged);
  return out;
}

// This reader and the two below pair a record type with its table; the quoted name appears only in
// error texts.
util::Result<DraftOutput> read_draft_output(std::string_view text) {
  return read_output(text, "DraftOutput", draft_fields());
}

util::Result<BriefingOutput> read_briefing_output(std::string_view text) {
  return read_output(text, "BriefingOutput", briefing_fields());
}

util::Result<MatchPersonOutput> read_match_person_output(std::string_view text) {
  return read_output(text, "MatchPersonOutput", match_fields());
}

}  // namespace intelligence
