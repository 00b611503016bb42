// The address book at size: building the contact lookup over 10,000 contacts with 2 phone
// numbers and 2 e-mail addresses each, against reading the same rows with plain statements; and
// seeding 20,000 stored handles onto their contact people, against plain statements writing the
// same rows in one transaction (each contact's person and its four keys, each handle and its keys
// moved onto it, the people left without handles deleted), with nothing read or matched. Each
// pair is measured side by side, the plain one first, in every iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "../tests/fixtures/address_book.h"
#include "app/contact_linking.h"
#include "fixtures/store_openings.h"
#include "sources/contact_lookup.h"
#include "store/contact_links.h"
#include "store/identity.h"
#include "store/open.h"
#include "support/ratio.h"
#include "support/side_by_side.h"

namespace {

namespace fs = std::filesystem;

// Keep this below 900,000: phone_of relies on 100,000 + i having six digits so that each number
// keeps the same length.
constexpr int kContacts = 10'000;
constexpr int kHandles = 2 * kContacts;  // one e-mail handle and one phone handle per contact

std::string email_of(int i) {
  return "person" + std::to_string(i) + "@example.com";
}
// The number ends in six digits for the contact and one for n, so n has to stay a single digit:
// phone_of(1, 2) is "+1 (555) 1000012", a ten-digit number after the country code.
std::string phone_of(int i, int n) {
  return "+1 (555) " + std::to_string(100'000 + i) + std::to_string(n);
}

// Contact i gets record i, and Matcher::match and seed_rows rebuild names and addresses from that
// number, so a change to the spelling here has to be made there too.
void build_address_book(const fs::path& home) {
  fixtures::AddressBookSource source(home, "Main");
  source.in_transaction([](fixtures::AddressBookSource& s) {
    for (int i = 1; i <= kContacts; ++i) {
      s.record(i, "First" + std::to_string(i), "Last" + std::to_string(i));
      s.phone(i, phone_of(i, 1)).phone(i, phone_of(i, 2));
      // The second address is in mixed case, so turning it into a key takes more than copying it;
      // it has no handle in fresh_store.
      s.email(i, email_of(i)).email(i, "Work" + std::to_string(i) + "@Example.org");
    }
  });
}

// The lookup is destroyed before this returns, so the call includes freeing it, as
// read_rows_plainly includes freeing its cells.
util::Status build_lookup() {
  auto lookup = contacts::build_contact_lookup();
  if (!lookup) return util::fail(lookup.error());
  benchmark::DoNotOptimize(lookup);
  return {};
}

// The same four reads, each row's cells copied out and nothing else.
util::Status read_rows_plainly() {
  // at() throws when no address book is found under HOME, so a missing fixture cannot pass for a
  // fast read.
  const fs::path path = contacts::addressbook_sources().at(0);
  auto db = util::sqlite::Database::open(path.string(), SQLITE_OPEN_READONLY);
  if (!db) return util::fail(db.error());
  std::vector<std::string> cells;
  for (const char* sql : {"SELECT Z_PK, ZFIRSTNAME, ZLASTNAME, ZORGANIZATION FROM ZABCDRECORD",
                          "SELECT ZOWNER, ZFULLNUMBER FROM ZABCDPHONENUMBER",
                          "SELECT ZOWNER, ZADDRESS FROM ZABCDEMAILADDRESS",
                          "SELECT ZOWNER, ZSERVICENAME, ZUSERNAME FROM ZABCDSOCIALPROFILE"}) {
    auto statement = db->prepare(sql);
    // Column 0 is the row's key or owner and is left out; the columns from 1 on are copied as
    // text, and a null adds no cell.
    while (*statement->step())
      for (int column = 1; column < statement->column_count(); ++column)
        if (!statement->is_null(column)) cells.emplace_back(*statement->text_view(column));
  }
  benchmark::DoNotOptimize(cells);
  return {};
}

// The vector is static because the benchmark's run and compare() in main have to see the same
// entries, times included. The order matters: compare() takes entry 0 as the baseline and entry 1
// as the code under measurement.
std::vector<bench_support::TimedCall>& lookup_calls() {
  static std::vector<bench_support::TimedCall> calls = {
      {"reading the address book's rows plainly", read_rows_plainly},
      {"build_contact_lookup", build_lookup},
  };
  return calls;
}

void BM_contact_lookup(benchmark::State& state) {
  bench_support::run_side_by_side(state, lookup_calls());
}

// The process id keeps two runs of the benchmark at the same time out of each other's stores.
const fs::path& store_folder() {
  static const fs::path folder =
      fs::temp_directory_path() / ("zomet-contacts-bench-store-" + std::to_string(getpid()));
  return folder;
}

// A store with one person per handle, as the snapshot ingest leaves it, in a Zomet folder of its
// own: a store this process opened is never made again at the same path.
local_state::Connection fresh_store() {
  // The counter gives each store a new path ("0", "1", ...), while removing the parent folder
  // keeps the earlier ones from piling up in the temporary directory.
  static int made = 0;
  fs::remove_all(store_folder());
  const fs::path folder = store_folder() / std::to_string(made++);
  setenv("ZOMET_HOME", folder.c_str(), 1);
  auto db = local_state::init(fixtures::process_openings());
  if (!db) std::abort();
  // One transaction covers six rows per contact, 60,000 in all; committing each row by itself
  // would make the setup far slower.
  auto tx = util::sqlite::WriteTransaction::begin(*db);
  auto person = db->prepare("INSERT INTO people (id, display_name) VALUES (?1, ?2)");
  auto handle = db->prepare(
      "INSERT INTO person_handles (id, person_id, platform, platform_user_id, email, phone) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto identifier =
      db->prepare("INSERT INTO person_identifiers (kind, value, person_id) VALUES (?1, ?2, ?3)");
  for (int i = 1; i <= kContacts; ++i) {
    std::string mail_person = "person:m" + std::to_string(i),
                phone_person = "person:p" + std::to_string(i);
    // This is phone_of(i, 1) with its punctuation taken out: for contact 1, "+15551000011". It has
    // to equal the normalised form, or the phone handle would not belong to the contact.
    std::string phone_key = "+1555" + std::to_string(100'000 + i) + "1";
    (void)person->bind(mail_person, "Mail " + std::to_string(i)).and_then([&] {
      return person->run();
    });
    (void)person->bind(phone_person, "Phone " + std::to_string(i)).and_then([&] {
      return person->run();
    });
    (void)handle
        ->bind("email:" + email_of(i), mail_person, "email", email_of(i), email_of(i),
               util::sqlite::null)
        .and_then([&] { return handle->run(); });
    (void)handle
        ->bind("whatsapp:" + std::to_string(i), phone_person, "whatsapp", std::to_string(i),
               util::sqlite::null, phone_key)
        .and_then([&] { return handle->run(); });
    (void)identifier->bind("email", email_of(i), mail_person).and_then([&] {
      return identifier->run();
    });
    (void)identifier->bind("phone", phone_key, phone_person).and_then([&] {
      return identifier->run();
    });
  }
  (void)tx->commit();
  (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The checkpoint has moved the setup's writes out of the journal, so the timed call does not
  // start with them still waiting there.
  return std::move(*db);
}

// The real matching rule over a lookup held in memory, with each contact's identifiers.
class Matcher : public local_state::ContactMatcher {
 public:
  explicit Matcher(contacts::ContactLookup lookup) : lookup_(std::move(lookup)) {}
  std::optional<local_state::LinkedContact> match(
      const local_state::HandleRow& handle) const override {
    auto found = app::match_handle_to_contact(lookup_, handle);
    if (!found) return std::nullopt;
    const int i = static_cast<int>(found->recordId);
    return local_state::LinkedContact{found->name,
                                      found->recordId,
                                      0,
                                      {email_of(i), "Work" + std::to_string(i) + "@Example.org"},
                                      {phone_of(i, 1), phone_of(i, 2)}};
  }

 private:
  contacts::ContactLookup lookup_;
};

// The rows a seeding run writes, each given beforehand: the contact's person and keys, and for
// each of its two handles the handle, the person it leaves and its own keys.
struct SeedRows {
  // A handle fills either email or phone, naming the one key that has to move with it; person is
  // the one it leaves.
  struct Handle {
    std::string id, person, email, phone;
  };
  std::string person, name;
  int64_t record = 0;
  // The kind is a bare pointer, which is enough because seed_rows stores string literals there.
  std::vector<std::pair<const char*, std::string>> keys;
  std::vector<Handle> handles;
};

const std::vector<SeedRows>& seed_rows() {
  static const std::vector<SeedRows> rows = [] {
    std::vector<SeedRows> all;
    for (int i = 1; i <= kContacts; ++i) {
      const std::string n = std::to_string(i);
      SeedRows r{"contact:0:" + n, "First" + n + " Last" + n, i, {}, {}};
      for (const std::string& email : {email_of(i), "Work" + n + "@Example.org"})
        r.keys.emplace_back("email", local_state::email_key(email));
      // The store's own functions make the keys, so they are spelled as the seeding code would
      // spell them and meet the ones fresh_store wrote.
      for (int p = 1; p <= 2; ++p)
        r.keys.emplace_back("phone", local_state::normalize_phone(phone_of(i, p)));
      r.handles.push_back({"email:" + email_of(i), "person:m" + n, email_of(i), ""});
      r.handles.push_back(
          {"whatsapp:" + n, "person:p" + n, "", "+1555" + std::to_string(100'000 + i) + "1"});
      all.push_back(std::move(r));
    }
    return all;
  }();
  return rows;
}

util::Status plain_seed_writes(local_state::Connection& db) {
  // The whole seed is one transaction, so its cost includes a single commit. The order inside
  // matters: the contact's person is written before keys and handles point to it, and the old
  // people are deleted last.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  auto person = db.prepare(
      "INSERT INTO people (id, display_name, contact_record_id, contact_source_index) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name, "
      "contact_record_id = excluded.contact_record_id, "
      "contact_source_index = excluded.contact_source_index, updated_at = datetime('now')");
  // Two of a contact's four keys, the first e-mail address and the first phone number, are already
  // held by the people its handles leave. OR IGNORE passes over those, and the next statement
  // hands them to the contact.
  auto key = db.prepare(
      "INSERT OR IGNORE INTO person_identifiers (kind, value, person_id) VALUES (?1, ?2, ?3)");
  // ?1 is the new person and ?2 the old one. A key is moved only while the old person holds it, so
  // one belonging to somebody else stays where it is.
  auto move = db.prepare(
      "UPDATE person_identifiers SET person_id = ?1 "
      "WHERE ((kind = 'email' AND value = ?3) OR (kind = 'phone' AND value = ?4)) "
      "AND person_id = ?2 AND person_id != ?1");
  // The parameters run the other way round here: ?1 is the handle and ?2 its new person.
  auto repoint = db.prepare(
      "UPDATE person_handles SET person_id = ?2, updated_at = datetime('now') WHERE id = ?1");
  if (!person || !key || !move || !repoint) return util::fail("a plain statement did not prepare");
  for (const SeedRows& r : seed_rows()) {
    (void)person->bind(r.person, r.name, r.record, int64_t{0}).and_then([&] {
      return person->run();
    });
    for (const auto& [kind, value] : r.keys)
      (void)key->bind(kind, value, r.person).and_then([&] { return key->run(); });
    for (const SeedRows::Handle& h : r.handles) {
      (void)move->bind(r.person, h.person, h.email, h.phone).and_then([&] { return move->run(); });
      (void)repoint->bind(h.id, r.person).and_then([&] { return repoint->run(); });
    }
  }
  // This works only once the handles have been repointed, since until then the old people still
  // own them. It removes the 20,000 old people and keeps the 10,000 contact people.
  if (auto deleted =
          db.exec("DELETE FROM people WHERE id NOT IN (SELECT person_id FROM person_handles)");
      !deleted)
    return deleted;
  return db.exec("COMMIT");
}

// Each run writes into a fresh store, made before its time starts.
std::optional<local_state::Connection> g_store;
// main fills this before the benchmarks run, because the seeding call dereferences it unchecked;
// building the lookup is therefore no part of the seeding time.
std::optional<Matcher> g_matcher;

// Both calls need a store of their own, since seeding changes the rows it reads: a second run on
// the same store would find its work done.
std::vector<bench_support::TimedCall>& seed_calls() {
  static std::vector<bench_support::TimedCall> calls = {
      {"plain statements writing the seed's rows", [] { return plain_seed_writes(*g_store); },
       [] { g_store = fresh_store(); }},
      {"apply_contact_seed",
       []() -> util::Status {
         auto seeded = local_state::commands::apply_contact_seed(*g_store, *g_matcher);
         if (!seeded) return util::fail(seeded.error());
         // A run that matched fewer handles would do less work and look faster, so anything but
         // 20,000 applied handles counts as a failure.
         if ((*seeded)["applied"] != kHandles)
           return util::fail("seeding did not apply every handle");
         return {};
       },
       [] { g_store = fresh_store(); }},
  };
  return calls;
}

void BM_contact_seed(benchmark::State& state) {
  bench_support::run_side_by_side(state, seed_calls());
}

// The counts are fixed because the seeding pair makes new stores as it goes, which costs far more
// than the lookup's preparation.
BENCHMARK(BM_contact_lookup)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_contact_seed)->Unit(benchmark::kMillisecond)->Iterations(5);

void compare(const std::vector<bench_support::TimedCall>& calls, double aim) {
  bench_support::print_comparison({calls[1].name, calls[0].name, aim}, calls[1].seconds,
                                  calls[0].seconds);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path home = fs::temp_directory_path() / ("zomet-contacts-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  // HOME has to point to the made-up address book before the first lookup, or the benchmark would
  // look in the user's own.
  setenv("HOME", home.c_str(), 1);
  build_address_book(home);
  auto lookup = contacts::build_contact_lookup();
  if (!lookup) return 1;
  g_matcher.emplace(std::move(*lookup));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare(lookup_calls(), 3.0);
  compare(seed_calls(), 3.0);
  // The connection is closed before its folder is removed.
  g_store.reset();
  fs::remove_all(home);
  fs::remove_all(store_folder());
  return 0;
}
