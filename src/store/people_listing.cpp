#include "store/people_listing.h"

#include <algorithm>
#include <optional>

#include "store/statements.h"
#include "util/json.h"
#include "util/text.h"
#include "util/text_index.h"

namespace local_state {

using util::fail;
using util::Json;
using util::Result;
using util::Status;
using util::sqlite::Statement;

namespace {

// One person's place in the listing: its rank keys, in the people table's order.
struct Rank {
  bool pinned = false;  // linked to a contact or designated "contact" or "important"
  bool named = false;
  bool in_conversation = false;       // in at least one conversation that is not excluded
  std::optional<std::string> latest;  // the newest time of those conversations
  int64_t handles = 0;
};

// Every person's rank; a person's number in the ids is its place in the ranks.
struct People {
  util::TextIndex ids;
  std::vector<Rank> ranks;
};

// The handles of listed people, and for each handle's number its person's place in the ranks.
struct HandleOwners {
  util::TextIndex handles;
  std::vector<size_t> owner;
};

// Steps through every row of `sql`, handing each to `take`; a failed row or a `take` that fails
// ends the read.
template <class Take>
Status each_row(Connection& db, std::string_view sql, Take&& take) {
  auto statement = db.prepare(sql);
  if (!statement) return fail(std::string(kListLabels.prepare) + statement.error());
  while (true) {
    auto more = statement->step();
    if (!more) return fail(std::string(kListLabels.rows) + more.error());
    if (!*more) return {};
    if (auto taken = take(*statement); !taken)
      return fail(std::string(kListLabels.rows) + taken.error());
  }
}

// The number of rows a table is likely to hold, to size what is read from it.
size_t expected_rows(Connection& db, std::string_view table) {
  auto last = read_one_row(db, "SELECT IFNULL(MAX(rowid), 0) FROM " + std::string(table),
                           [](const Statement& row) { return row.integer(0); });
  return last ? static_cast<size_t>(std::clamp<int64_t>(*last, 0, 1 << 20)) : 0;
}

// Every person, or with a search (lower-cased) those whose display name contains it.
Status read_people(Connection& db, People& people, const std::string& lowered_search) {
  const size_t expected = expected_rows(db, "people");
  people.ranks.reserve(expected);
  people.ids.reserve(expected);
  return each_row(
      db,
      "SELECT id, display_name IS NOT NULL, "
      "IFNULL(contact_record_id IS NOT NULL OR designation IN ('contact', 'important'), 0), "
      "display_name FROM people WHERE id IS NOT NULL",
      [&](const Statement& row) -> Status {
        auto id = row.text_view(0);
        auto named = row.integer(1);
        auto pinned = row.integer(2);
        if (!id || !named || !pinned)
          return fail(!id ? id.error() : !named ? named.error() : pinned.error());
        if (!lowered_search.empty()) {
          if (*named == 0) return {};
          auto name = row.text_view(3);
          if (!name) return fail(name.error());
          if (util::text::to_lower(*name).find(lowered_search) == std::string::npos) return {};
        }
        // Ids are the table's key, so each is new; a repeat would keep its first row.
        if (people.ids.add(*id) != people.ranks.size()) return {};
        people.ranks.push_back(Rank{*pinned != 0, *named != 0, false, std::nullopt, 0});
        return {};
      });
}

// Each handle's person, as a place in the ranks; handles of no listed person are left out.
// Counts the handles of each person on the way.
Result<HandleOwners> read_handles(Connection& db, People& people) {
  HandleOwners owners;
  const size_t expected = expected_rows(db, "person_handles");
  owners.handles.reserve(expected);
  owners.owner.reserve(expected);
  auto read = each_row(db, "SELECT id, person_id FROM person_handles WHERE id IS NOT NULL",
                       [&](const Statement& row) -> Status {
                         auto handle = row.text_view(0);
                         auto person = row.text_view(1);
                         if (!handle || !person)
                           return fail(handle ? person.error() : handle.error());
                         auto owner = people.ids.find(*person);
                         if (!owner) return {};
                         ++people.ranks[*owner].handles;
                         // Ids are the table's key; a repeat would keep its first person.
                         if (owners.handles.add(*handle) == owners.owner.size())
                           owners.owner.push_back(*owner);
                         return {};
                       });
  if (!read) return fail(read.error());
  return owners;
}

// Marks the people in a conversation that is not excluded, with the newest time of those
// conversations (a missing time below every time).
Status read_conversations(Connection& db, People& people, const HandleOwners& owners) {
  return each_row(db,
                  // Conversation by conversation, each one's participants read off the
                  // participants' key alone, which holds the handle: no lookup per participant.
                  "SELECT cp.handle_id, c.last_activity_at FROM conversations c "
                  "LEFT JOIN conversation_status cs "
                  "  ON cs.platform = c.platform AND cs.conversation_id = c.conversation_id "
                  "CROSS JOIN conversation_participants cp "
                  "  ON cp.platform = c.platform AND cp.conversation_id = c.conversation_id "
                  "WHERE cs.status IS NULL OR cs.status != 'excluded'",
                  [&](const Statement& row) -> Status {
                    auto handle = row.text_view(0);
                    if (!handle) return fail(handle.error());
                    auto handle_number = owners.handles.find(*handle);
                    if (!handle_number) return {};
                    Rank& person = people.ranks[owners.owner[*handle_number]];
                    person.in_conversation = true;
                    if (row.is_null(1)) return {};
                    auto at = row.text_view(1);
                    if (!at) return fail(at.error());
                    if (!person.latest)
                      person.latest.emplace(*at);
                    else if (*person.latest < *at)
                      person.latest->assign(*at);
                    return {};
                  });
}

// Linked or designated first, then named, then newest conversation first (none last), then most
// handles.
bool ranks_before(const Rank& a, const Rank& b) {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.named != b.named) return a.named;
  if (a.latest.has_value() != b.latest.has_value()) return a.latest.has_value();
  if (a.latest && *a.latest != *b.latest) return *a.latest > *b.latest;
  return a.handles > b.handles;
}

// The summaries of the people of the JSON array ?1 of ids, in its order. Step 1 ranks every
// participation of those people in a conversation that is not excluded, newest first (a NULL
// time last); steps 2 and 3 turn ranks 1..3 into the preview array and rank 1 into the "last"
// fields. Each join starts from the chosen people, so the statement costs what they hold.
constexpr std::string_view kSummaries = R"sql(
WITH chosen AS (
  SELECT CAST(j.key AS INTEGER) AS position, p.id AS id, p.display_name AS display_name,
         p.contact_record_id AS contact_record_id, p.designation AS designation
  FROM json_each(?1) j CROSS JOIN people p ON p.id = j.value
),
ranked AS (
  SELECT ph.person_id AS person_id, c.platform AS platform, c.conversation_id AS conversation_id,
         c.name AS name, c.last_message_text AS last_message_text,
         c.last_activity_at AS last_activity_at,
         ROW_NUMBER() OVER (PARTITION BY ph.person_id ORDER BY c.last_activity_at DESC) AS rank
  FROM chosen k
  CROSS JOIN person_handles ph ON ph.person_id = k.id
  CROSS JOIN conversation_participants cp ON cp.handle_id = ph.id
  JOIN conversations c ON c.platform = cp.platform AND c.conversation_id = cp.conversation_id
  LEFT JOIN conversation_status cs
    ON cs.platform = cp.platform AND cs.conversation_id = cp.conversation_id
  WHERE cs.status IS NULL OR cs.status != 'excluded'
),
previews AS (
  SELECT person_id,
         json_group_array(json_object('platform', platform, 'name', name,
                                      'text', last_message_text, 'at', last_activity_at)) AS items
  FROM (SELECT person_id, platform, name, last_message_text, last_activity_at FROM ranked
        WHERE rank <= 3 ORDER BY person_id, rank)
  GROUP BY person_id
),
handles AS (
  SELECT ph.person_id AS person_id, COUNT(ph.id) AS handle_count,
         GROUP_CONCAT(DISTINCT ph.platform) AS platforms
  FROM chosen k CROSS JOIN person_handles ph ON ph.person_id = k.id
  GROUP BY ph.person_id
)
SELECT k.id, k.display_name, COALESCE(h.handle_count, 0), h.platforms, k.contact_record_id,
       k.designation, r.last_message_text, r.last_activity_at, r.platform, r.conversation_id,
       r.name, pv.items
FROM chosen k
LEFT JOIN handles h ON h.person_id = k.id
LEFT JOIN ranked r ON r.person_id = k.id AND r.rank = 1
LEFT JOIN previews pv ON pv.person_id = k.id
ORDER BY k.position
)sql";

// The preview array as the statement built it; anything that does not read as a list of such
// objects gives no previews, and the rest of the summary stands.
std::vector<ConvPreview> read_previews(const std::optional<std::string>& items) {
  if (!items) return {};
  auto parsed = util::parse_json(*items);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<ConvPreview> previews;
  for (const Json& item : *parsed) {
    if (!item.is_object()) return {};
    ConvPreview preview;
    for (auto [key, field] :
         {std::pair{"platform", &preview.platform}, std::pair{"name", &preview.name},
          std::pair{"text", &preview.text}, std::pair{"at", &preview.at}}) {
      auto member = item.find(key);
      if (member == item.end() || member->is_null()) continue;
      if (!member->is_string()) return {};
      *field = member->get<std::string>();
    }
    previews.push_back(std::move(preview));
  }
  return previews;
}

Result<PersonSummary> map_person(const Statement& row) {
  RowReader read(row);
  PersonSummary person{read.text(),          read.optional_text(),    read.integer(),
                       read.optional_text(), read.optional_integer(), read.optional_text(),
                       read.optional_text(), read.optional_text(),    read.optional_text(),
                       read.optional_text(), read.optional_text(),    {}};
  auto items = read.optional_text();
  person.previews = read_previews(items);
  return read.finish(std::move(person));
}

}  // namespace

Result<ListedPeople> listed_people(Connection& db, const PeopleQuery& query) {
  People people;
  if (auto read = read_people(db, people, util::text::to_lower(query.search)); !read)
    return fail(read.error());
  auto owners = read_handles(db, people);
  if (!owners) return fail(owners.error());
  if (auto read = read_conversations(db, people, *owners); !read) return fail(read.error());

  const std::vector<Rank>& ranks = people.ranks;
  std::vector<size_t> order;
  order.reserve(ranks.size());
  for (size_t i = 0; i < ranks.size(); ++i)
    if (query.filter == kAllPeople || ranks[i].pinned || ranks[i].in_conversation)
      order.push_back(i);
  // Only the head up to the last one answered is put in order; ties go by the people table's
  // order, as a stable sort of everyone would leave them.
  auto at_least_0 = [](int64_t n) { return static_cast<size_t>(std::max<int64_t>(n, 0)); };
  const size_t first = std::min(order.size(), at_least_0(query.offset));
  const size_t end = first + std::min(order.size() - first, at_least_0(query.limit));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(end), order.end(),
                    [&](size_t a, size_t b) {
                      if (ranks_before(ranks[a], ranks[b])) return true;
                      return !ranks_before(ranks[b], ranks[a]) && a < b;
                    });
  ListedPeople listed;
  listed.matched = static_cast<int64_t>(order.size());
  listed.ids.reserve(end - first);
  for (size_t i = first; i < end; ++i) listed.ids.emplace_back(people.ids.text(order[i]));
  return listed;
}

Result<std::vector<std::string>> listed_person_ids(Connection& db, int64_t limit,
                                                   std::string_view filter) {
  auto listed = listed_people(db, {.filter = filter, .search = {}, .offset = 0, .limit = limit});
  if (!listed) return fail(listed.error());
  return std::move(listed->ids);
}

Result<std::vector<PersonSummary>> person_summaries(Connection& db,
                                                    const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<PersonSummary>{};
  return read_rows(db, kListLabels, kSummaries, map_person, util::dump_compact(Json(ids)));
}

}  // namespace local_state
