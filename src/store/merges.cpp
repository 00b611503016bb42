/*
 * Finds people who look like the same person by comparing the first and last words of their
 * display names, and turns the matching pairs into stored merge proposals. Names are reduced to a
 * key, people with equal keys are paired, and a sync writes a suggestion for each pair that has no
 * pending or dismissed one yet. The commands at the end sit on top of this: one performs a merge,
 * one answers pairs without storing anything, and one syncs first and then answers the pending
 * proposals. Summaries come only from the people listing, which is read once per command and
 * passed down, so a person outside it has no summary here.
 */
#include "store/merges.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "store/people.h"
#include "store/people_listing.h"
#include "store/person_merge.h"
#include "store/record_json.h"
#include "store/statements.h"
#include "store/suggestions.h"
#include "util/text.h"

namespace local_state {

using util::fail;
using util::Json;
using util::Result;
using util::sqlite::Statement;

namespace {

// The most pairs either command takes from one search. It counts pairs before they are checked
// against the listing or the stored suggestions, so fewer may come out.
constexpr size_t kCommandPairLimit = 50;
constexpr int64_t kListingLimit = 5000;

// Who the merge box can show: the people of the "all" listing of 5000.
using ListedIds = std::unordered_set<std::string>;
using PeopleById = std::unordered_map<std::string, PersonSummary>;

Result<ListedIds> listed_for_merges(Connection& db) {
  auto ids = listed_person_ids(db, kListingLimit, kAllPeople);
  if (!ids) return fail(ids.error());
  return ListedIds(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

// The summaries of those of `wanted` that are listed, by id.
Result<PeopleById> people_by_id(Connection& db, const ListedIds& listed,
                                const std::vector<std::string>& wanted) {
  // Ids may repeat in `wanted`, as one person can be in several pairs; `taken` keeps the first of
  // each, so each summary is asked for once. An id that is not listed is dropped without an error
  // and later reads as null from find.
  std::vector<std::string> ids;
  std::unordered_set<std::string> taken;
  for (const std::string& id : wanted)
    if (listed.contains(id) && taken.insert(id).second) ids.push_back(id);
  auto people = person_summaries(db, ids);
  if (!people) return fail(people.error());
  PeopleById index;
  for (PersonSummary& person : *people) {
    // The key is copied out before the summary is moved, so it never depends on a moved-from
    // object.
    std::string id = person.id;
    index.emplace(std::move(id), std::move(person));
  }
  return index;
}

std::vector<std::string> ids_of(const std::vector<MergePair>& pairs) {
  std::vector<std::string> ids;
  for (const MergePair& pair : pairs) {
    ids.push_back(pair.earlier);
    ids.push_back(pair.later);
  }
  return ids;
}

// The pointer leads into the map and is good only while the map keeps that entry; null means the
// person is not listed.
const PersonSummary* find(const PeopleById& people, const std::string& id) {
  auto it = people.find(id);
  return it == people.end() ? nullptr : &it->second;
}

Json summary_or_null(const PeopleById& people, const std::string& id) {
  const PersonSummary* person = find(people, id);
  return person ? to_json(*person) : Json(nullptr);
}

}  // namespace

namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// below 0x80.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The words of the name that have a letter. Plain ASCII, the common case, is split and checked
// byte by byte: its white space, letters and lower case are the same as Unicode's there.
std::vector<std::string_view> lettered_words(std::string_view name) {
  // The result holds views rather than copies, so the text behind `name` must outlive it.
  std::vector<std::string_view> words;
  if (is_ascii(name)) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (size_t i = 0; i < name.size();) {
      while (i < name.size() && space(name[i])) ++i;
      const size_t start = i;
      bool has_letter = false;
      // Setting bit 0x20 folds upper case onto lower, so one range test serves both: 'A' (0x41)
      // becomes 'a' (0x61), while '@' becomes 0x60 and '[' becomes 0x7B, both just outside the
      // range. After trailing white space this loop runs zero times and no word is added.
      for (; i < name.size() && !space(name[i]); ++i)
        has_letter = has_letter || (static_cast<char>(name[i] | 0x20) >= 'a' &&
                                    static_cast<char>(name[i] | 0x20) <= 'z');
      if (has_letter) words.push_back(name.substr(start, i - start));
    }
    return words;
  }
  for (std::string_view word : util::text::split_white_space(name)) {
    bool has_letter = false;
    util::text::for_each_code_point(word, [&](const util::text::CodePoint& c) {
      has_letter = has_letter || util::text::is_alphabetic(c.value);
    });
    if (has_letter) words.push_back(word);
  }
  return words;
}

std::string lower(std::string_view word) {
  // Tested per word, so a plain word inside a name with accents still takes the quick path.
  if (!is_ascii(word)) return util::text::to_lower(word);
  std::string out(word);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Middle words do not count: "Ana Maria Lopez" and "ana LOPEZ" both give {"ana", "lopez"}. A
// single word is both first and last, so "Ana" gives {"ana", "ana"}. A name without letters, such
// as "123", has no key and never pairs.
std::optional<std::pair<std::string, std::string>> merge_key(std::string_view display_name) {
  const std::vector<std::string_view> words = lettered_words(display_name);
  if (words.empty()) return std::nullopt;
  return std::pair{lower(words.front()), lower(words.back())};
}

// The smaller id comes first whichever way the pair was found, so ("p2", "p1") and ("p1", "p2")
// both give "p1|p2". The query for people sets no order, so the stored reference must not depend
// on it.
std::string pair_key(const MergePair& pair) {
  const bool in_order = pair.earlier <= pair.later;
  return (in_order ? pair.earlier : pair.later) + "|" + (in_order ? pair.later : pair.earlier);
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

  // The people of each key, in reading order: each person pairs with the members after it, so
  // the walk finds the pairs of comparing everyone with everyone later, in the same order.
  using Key = std::pair<std::string, std::string>;
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<std::string>{}(key.first) * 31 + std::hash<std::string>{}(key.second);
    }
  };
  std::unordered_map<Key, size_t, KeyHash> group_of_key;
  std::vector<std::vector<size_t>> groups;
  std::vector<size_t> group_of(people.size());
  for (size_t i = 0; i < people.size(); ++i) {
    if (!people[i].key) continue;
    // The next free index is offered as the value; if the key is new, the group appended below
    // lands at exactly that index.
    auto [entry, added] = group_of_key.try_emplace(*people[i].key, groups.size());
    if (added) groups.emplace_back();
    groups[entry->second].push_back(i);
    group_of[i] = entry->second;
  }

  std::vector<MergePair> pairs;
  // With keys A, B, A, A, B at positions 0 to 4 the groups are {0, 2, 3} and {1, 4}. Position 0
  // raises its count to 1 and pairs with 2 and 3, position 1 pairs with 4, position 2 raises the
  // count to 2 and pairs with 3, and the last member of a group finds nobody left.
  std::vector<size_t> walked(groups.size(), 0);  // the members of each group passed so far
  for (size_t i = 0; i < people.size() && pairs.size() < limit; ++i) {
    // A person without a key still has 0 in group_of, which is also a real group, so this check
    // must come before the lookup.
    if (!people[i].key) continue;
    const std::vector<size_t>& members = groups[group_of[i]];
    for (size_t m = ++walked[group_of[i]]; m < members.size() && pairs.size() < limit; ++m)
      pairs.push_back({people[i].id, people[members[m]].id});
  }
  return pairs;
}

namespace {

// The sync against the listing already read.
Result<size_t> sync_merge_suggestions(Connection& db, size_t limit, const ListedIds& listed) {
  // Answers how many suggestions were added, not how many pairs were found.
  auto pairs = suggest_person_merges(db, limit);
  if (!pairs) return fail(pairs.error());
  auto people = people_by_id(db, listed, ids_of(*pairs));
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

    // Either may be null when that person is not listed; the proposal is stored all the same, with
    // a null name.
    const PersonSummary* a = find(*people, pair.earlier);
    const PersonSummary* b = find(*people, pair.later);
    // The person linked to a contact is the one that remains.
    const bool into_later = b && b->contact_record_id && !(a && a->contact_record_id);
    // The later person remains only when it alone is linked; if both or neither are, the later one
    // is merged into the earlier.
    const std::string& from = into_later ? pair.earlier : pair.later;
    const std::string& into = into_later ? pair.later : pair.earlier;

    auto display_name = [](const PersonSummary* p) -> std::optional<std::string> {
      return p ? p->display_name : std::nullopt;
    };
    const std::string name = display_name(a).value_or(display_name(b).value_or(""));
    const std::string platforms = a && a->platforms ? *a->platforms : "";
    // The names follow the order of the pair while the ids follow the direction of the merge, so
    // aName belongs to intoId unless the later person is the one that remains.
    const util::OrderedJson proposal{{"aName", nullable<util::OrderedJson>(display_name(a))},
                                     {"bName", nullable<util::OrderedJson>(display_name(b))},
                                     {"fromId", from},
                                     {"intoId", into}};
    NewSuggestion suggestion;
    suggestion.subject_kind = "person";
    // The check above looks for this same key, so both must be built by pair_key or the pair would
    // be proposed again.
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

}  // namespace

Result<size_t> sync_person_merge_suggestions(Connection& db, size_t limit) {
  auto listed = listed_for_merges(db);
  if (!listed) return fail(listed.error());
  return sync_merge_suggestions(db, limit, *listed);
}

namespace commands {

Result<util::OrderedJson> merge_people(Connection& db, std::string_view from_id,
                                       std::string_view into_id) {
  // The qualifier is needed: inside this namespace the bare name finds this command first. Success
  // has no data to give and answers JSON null.
  return local_state::merge_people(db, from_id, into_id).map([] {
    return util::OrderedJson(nullptr);
  });
}

Result<util::OrderedJson> suggest_person_merges(Connection& db) {
  auto pairs = local_state::suggest_person_merges(db, kCommandPairLimit);
  if (!pairs) return fail(pairs.error());
  auto listed = listed_for_merges(db);
  if (!listed) return fail(listed.error());
  auto people = people_by_id(db, *listed, ids_of(*pairs));
  if (!people) return fail(people.error());
  Json entries = Json::array();
  for (const MergePair& pair : *pairs) {
    const PersonSummary* a = find(*people, pair.earlier);
    const PersonSummary* b = find(*people, pair.later);
    // A pair is answered only when both people are listed.
    if (a && b) entries.push_back(Json{{"a", to_json(*a)}, {"b", to_json(*b)}});
  }
  return util::OrderedJson(Json{{"suggestions", std::move(entries)}});
}

Result<util::OrderedJson> list_merge_suggestions(Connection& db) {
  // The sync writes only suggestions, so one reading of the listing serves it and the answer.
  auto listed = listed_for_merges(db);
  if (!listed) return fail(listed.error());
  auto synced = sync_merge_suggestions(db, kCommandPairLimit, *listed);
  if (!synced) return fail(synced.error());
  // Read after the sync, so proposals it has just added are in the answer.
  auto pending = list_suggestions(db, std::string("pending"));
  if (!pending) return fail(pending.error());

  // Any pending proposal that names the two people is offered, whatever its type.
  struct Offer {
    // Points into `pending`, which must stay unchanged until the answer is built.
    const Suggestion* suggestion;
    std::string from;
    std::string into;
  };
  std::vector<Offer> offers;
  std::vector<std::string> named;
  for (const Suggestion& s : *pending) {
    auto proposal = s.proposed_json ? util::parse_json(*s.proposed_json) : std::nullopt;
    const std::string* from = proposal ? util::string_member(*proposal, "fromId") : nullptr;
    const std::string* into = proposal ? util::string_member(*proposal, "intoId") : nullptr;
    // A suggestion whose proposal is missing, unreadable or lacks either id as a string is passed
    // over, not reported as an error.
    if (!from || !into) continue;
    // The ids are copied because `from` and `into` point into the parsed proposal, which ends with
    // this turn of the loop.
    offers.push_back({&s, *from, *into});
    named.push_back(*from);
    named.push_back(*into);
  }
  auto people = people_by_id(db, *listed, named);
  if (!people) return fail(people.error());

  // Here "a" is the person merged away and "b" the one that remains. An unlisted person shows as
  // null and the offer stays in the answer, so its id can still be acted on.
  Json entries = Json::array();
  for (const Offer& offer : offers)
    entries.push_back(Json{{"a", summary_or_null(*people, offer.from)},
                           {"b", summary_or_null(*people, offer.into)},
                           {"id", offer.suggestion->id},
                           {"rationale", nullable(offer.suggestion->rationale)}});
  return util::OrderedJson(Json{{"suggestions", std::move(entries)}});
}

}  // namespace commands

}  // namespace local_state
