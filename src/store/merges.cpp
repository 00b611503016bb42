#include "store/merges.h"

#include <fmt/format.h>

#include <unordered_map>

#include "store/people.h"
#include "store/record_json.h"
#include "store/statements.h"
#include "store/suggestions.h"
#include "util/text.h"

namespace local_state {

using util::fail;
using util::Json;
using util::Result;
using util::Status;
using util::sqlite::Statement;

namespace {

constexpr size_t kCommandPairLimit = 50;
constexpr int64_t kListingLimit = 5000;

using PeopleById = std::unordered_map<std::string, PersonSummary>;

Result<PeopleById> people_by_id(Connection& db) {
  auto people = list_people(db, kListingLimit, kAllPeople);
  if (!people) return fail(people.error());
  PeopleById index;
  for (PersonSummary& person : *people) {
    std::string id = person.id;
    index.emplace(std::move(id), std::move(person));
  }
  return index;
}

const PersonSummary* find(const PeopleById& people, const std::string& id) {
  auto it = people.find(id);
  return it == people.end() ? nullptr : &it->second;
}

Json summary_or_null(const PeopleById& people, const std::string& id) {
  const PersonSummary* person = find(people, id);
  return person ? to_json(*person) : Json(nullptr);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> merge_key(std::string_view display_name) {
  std::vector<std::string> words;
  for (std::string_view word : util::text::split_white_space(display_name)) {
    bool has_letter = false;
    util::text::for_each_code_point(
        word, [&](char32_t c) { has_letter = has_letter || util::text::is_alphabetic(c); });
    if (has_letter) words.push_back(util::text::to_lower(word));
  }
  if (words.empty()) return std::nullopt;
  return std::pair{words.front(), words.back()};
}

std::string pair_key(const MergePair& pair) {
  const bool in_order = pair.earlier <= pair.later;
  return (in_order ? pair.earlier : pair.later) + "|" + (in_order ? pair.later : pair.earlier);
}

Status merge_people(Connection& db, std::string_view from, std::string_view into) {
  if (from == into) return {};

  // Without a person to merge into, the handles would point at nobody and the source person,
  // with its name, contact link and designation, would be deleted as an orphan.
  auto target = read_rows(
      db, kUnlabelled, "SELECT 1 FROM people WHERE id = ?1",
      [](const Statement& row) { return row.integer(0); }, into);
  if (!target) return fail("into person: " + target.error());
  if (target->empty()) return fail(fmt::format("Cannot merge into {}: no such person", into));

  auto name = read_rows(
      db, kUnlabelled, "SELECT display_name FROM people WHERE id = ?1",
      [](const Statement& row) { return row.optional_text(0); }, from);
  if (!name) return fail("from name: " + name.error());
  if (!name->empty() && name->front()) {
    if (auto carried = sql::run(db,
                                "UPDATE people SET display_name = ?2 "
                                "WHERE id = ?1 AND (display_name IS NULL OR display_name = '')",
                                "carry name: ", into, *name->front());
        !carried)
      return carried;
  }
  if (auto handles = sql::run(db, "UPDATE person_handles SET person_id = ?2 WHERE person_id = ?1",
                              "repoint handles: ", from, into);
      !handles)
    return handles;
  // The identifiers' key is (kind, value), so no row can clash; OR IGNORE keeps it that way.
  if (auto identifiers = sql::run(
          db, "UPDATE OR IGNORE person_identifiers SET person_id = ?2 WHERE person_id = ?1",
          "repoint identifiers: ", from, into);
      !identifiers)
    return identifiers;
  auto orphans = delete_orphan_people(db);
  if (!orphans) return fail(orphans.error());
  return {};
}

Result<std::vector<MergePair>> suggest_person_merges(Connection& db, size_t limit) {
  auto statement = db.prepare(
      "SELECT id, display_name FROM people WHERE display_name IS NOT NULL AND trim(display_name) "
      "!= ''");
  if (!statement) return fail("prepare merge suggest: " + statement.error());

  struct Named {
    std::string id;
    std::optional<std::pair<std::string, std::string>> key;
  };
  std::vector<Named> people;
  while (true) {
    auto more = statement->step();
    if (!more) return fail("merge suggest: " + more.error());
    if (!*more) break;
    auto id = statement->text(0);
    auto name = statement->text(1);
    if (!id || !name) continue;  // a row of another storage class is not a named person
    people.push_back({std::move(*id), merge_key(*name)});
  }

  std::vector<MergePair> pairs;
  for (size_t i = 0; i < people.size() && pairs.size() < limit; ++i) {
    if (!people[i].key) continue;
    for (size_t j = i + 1; j < people.size() && pairs.size() < limit; ++j)
      if (people[j].key == people[i].key) pairs.push_back({people[i].id, people[j].id});
  }
  return pairs;
}

Result<size_t> sync_person_merge_suggestions(Connection& db, size_t limit) {
  auto pairs = suggest_person_merges(db, limit);
  if (!pairs) return fail(pairs.error());
  auto people = people_by_id(db);
  if (!people) return fail(people.error());

  size_t added = 0;
  for (const MergePair& pair : *pairs) {
    const std::string key = pair_key(pair);
    // A pending proposal is not repeated; a dismissed one never comes back.
    auto known = read_rows(
        db, kUnlabelled,
        "SELECT 1 FROM suggestions WHERE type = 'merge_person' AND subject_ref = ?1 "
        "AND status IN ('pending', 'rejected', 'suppressed') LIMIT 1",
        [](const Statement& row) { return row.integer(0); }, key);
    if (!known) return fail("merge suggest exists: " + known.error());
    if (!known->empty()) continue;

    const PersonSummary* a = find(*people, pair.earlier);
    const PersonSummary* b = find(*people, pair.later);
    // The person linked to a contact is the one that remains.
    const bool into_later = b && b->contact_record_id && !(a && a->contact_record_id);
    const std::string& from = into_later ? pair.earlier : pair.later;
    const std::string& into = into_later ? pair.later : pair.earlier;

    auto display_name = [](const PersonSummary* p) -> std::optional<std::string> {
      return p ? p->display_name : std::nullopt;
    };
    const std::string name = display_name(a).value_or(display_name(b).value_or(""));
    const std::string platforms = a && a->platforms ? *a->platforms : "";
    const util::OrderedJson proposal{{"aName", nullable<util::OrderedJson>(display_name(a))},
                                     {"bName", nullable<util::OrderedJson>(display_name(b))},
                                     {"fromId", from},
                                     {"intoId", into}};
    NewSuggestion suggestion;
    suggestion.subject_kind = "person";
    suggestion.subject_ref = key;
    suggestion.proposed_json = util::dump_compact(proposal);
    suggestion.rationale = fmt::format("Same name ({}) across {}", name, platforms);
    suggestion.confidence = 0.7;
    auto stored = add_suggestion(db, "merge_person", suggestion, "kavor");
    if (!stored) return fail(stored.error());
    ++added;
  }
  return added;
}

namespace commands {

Result<util::OrderedJson> merge_people(Connection& db, std::string_view from_id,
                                       std::string_view into_id) {
  return local_state::merge_people(db, from_id, into_id).map([] {
    return util::OrderedJson(nullptr);
  });
}

Result<util::OrderedJson> suggest_person_merges(Connection& db) {
  auto pairs = local_state::suggest_person_merges(db, kCommandPairLimit);
  if (!pairs) return fail(pairs.error());
  auto people = people_by_id(db);
  if (!people) return fail(people.error());
  Json entries = Json::array();
  for (const MergePair& pair : *pairs) {
    const PersonSummary* a = find(*people, pair.earlier);
    const PersonSummary* b = find(*people, pair.later);
    if (a && b) entries.push_back(Json{{"a", to_json(*a)}, {"b", to_json(*b)}});
  }
  return util::OrderedJson(Json{{"suggestions", std::move(entries)}});
}

Result<util::OrderedJson> list_merge_suggestions(Connection& db) {
  auto synced = sync_person_merge_suggestions(db, kCommandPairLimit);
  if (!synced) return fail(synced.error());
  auto pending = list_suggestions(db, std::string("pending"));
  if (!pending) return fail(pending.error());
  auto people = people_by_id(db);
  if (!people) return fail(people.error());

  Json entries = Json::array();
  for (const Suggestion& s : *pending) {
    // Any pending proposal that names the two people is offered, whatever its type.
    auto proposal = s.proposed_json ? util::parse_json(*s.proposed_json) : std::nullopt;
    const std::string* from = proposal ? util::string_member(*proposal, "fromId") : nullptr;
    const std::string* into = proposal ? util::string_member(*proposal, "intoId") : nullptr;
    if (!from || !into) continue;
    entries.push_back(Json{{"a", summary_or_null(*people, *from)},
                           {"b", summary_or_null(*people, *into)},
                           {"id", s.id},
                           {"rationale", nullable(s.rationale)}});
  }
  return util::OrderedJson(Json{{"suggestions", std::move(entries)}});
}

}  // namespace commands

}  // namespace local_state
