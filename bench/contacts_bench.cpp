// The address book at size: building the contact lookup over 10,000 contacts with 2 phone
// numbers and 2 e-mail addresses each, against reading the same rows with plain statements; and
// seeding 20,000 stored handles onto their contact people, against the same handle updates in one
// transaction.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "../tests/fixtures/address_book.h"
#include "app/contact_linking.h"
#include "sources/contact_lookup.h"
#include "store/contact_links.h"
#include "store/open.h"
#include "support/ratio.h"

namespace {

namespace fs = std::filesystem;

constexpr int kContacts = 10'000;
constexpr int kHandles = 2 * kContacts;  // one e-mail handle and one phone handle per contact

std::string email_of(int i) { return "person" + std::to_string(i) + "@example.com"; }
std::string phone_of(int i, int n) { return "+1 (555) " + std::to_string(100'000 + i) + std::to_string(n); }

void build_address_book(const fs::path& home) {
  fixtures::AddressBookSource source(home, "Main");
  source.in_transaction([](fixtures::AddressBookSource& s) {
    for (int i = 1; i <= kContacts; ++i) {
      s.record(i, "First" + std::to_string(i), "Last" + std::to_string(i));
      s.phone(i, phone_of(i, 1)).phone(i, phone_of(i, 2));
      s.email(i, email_of(i)).email(i, "Work" + std::to_string(i) + "@Example.org");
    }
  });
}

void BM_build_contact_lookup(benchmark::State& state) {
  for (auto _ : state) {
    auto lookup = contacts::build_contact_lookup();
    if (!lookup) state.SkipWithError(lookup.error().c_str());
    benchmark::DoNotOptimize(lookup);
  }
}

// The same four reads, each row's cells copied out and nothing else.
void BM_read_rows_plainly(benchmark::State& state) {
  const fs::path path = contacts::addressbook_sources().at(0);
  for (auto _ : state) {
    auto db = util::sqlite::Database::open(path.string(), SQLITE_OPEN_READONLY);
    std::vector<std::string> cells;
    for (const char* sql :
         {"SELECT Z_PK, ZFIRSTNAME, ZLASTNAME, ZORGANIZATION FROM ZABCDRECORD",
          "SELECT ZOWNER, ZFULLNUMBER FROM ZABCDPHONENUMBER", "SELECT ZOWNER, ZADDRESS FROM ZABCDEMAILADDRESS",
          "SELECT ZOWNER, ZSERVICENAME, ZUSERNAME FROM ZABCDSOCIALPROFILE"}) {
      auto statement = db->prepare(sql);
      while (*statement->step())
        for (int column = 1; column < statement->column_count(); ++column)
          if (!statement->is_null(column)) cells.emplace_back(*statement->text_view(column));
    }
    benchmark::DoNotOptimize(cells);
  }
}

const fs::path& store_folder() {
  static const fs::path folder = fs::temp_directory_path() / ("zomet-contacts-bench-store-" + std::to_string(getpid()));
  return folder;
}

// A store with one person per handle, as the snapshot ingest leaves it, in a Zomet folder of its
// own: a store this process opened is never made again at the same path.
local_state::Connection fresh_store() {
  static int made = 0;
  fs::remove_all(store_folder());
  const fs::path folder = store_folder() / std::to_string(made++);
  setenv("ZOMET_HOME", folder.c_str(), 1);
  auto db = local_state::init();
  if (!db) std::abort();
  auto tx = util::sqlite::WriteTransaction::begin(*db);
  auto person = db->prepare("INSERT INTO people (id, display_name) VALUES (?1, ?2)");
  auto handle = db->prepare(
      "INSERT INTO person_handles (id, person_id, platform, platform_user_id, email, phone) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto identifier = db->prepare("INSERT INTO person_identifiers (kind, value, person_id) VALUES (?1, ?2, ?3)");
  for (int i = 1; i <= kContacts; ++i) {
    std::string mail_person = "person:m" + std::to_string(i), phone_person = "person:p" + std::to_string(i);
    std::string phone_key = "+1555" + std::to_string(100'000 + i) + "1";
    (void)person->bind(mail_person, "Mail " + std::to_string(i)).and_then([&] { return person->run(); });
    (void)person->bind(phone_person, "Phone " + std::to_string(i)).and_then([&] { return person->run(); });
    (void)handle->bind("email:" + email_of(i), mail_person, "email", email_of(i), email_of(i), util::sqlite::null)
        .and_then([&] { return handle->run(); });
    (void)handle->bind("whatsapp:" + std::to_string(i), phone_person, "whatsapp", std::to_string(i),
                       util::sqlite::null, phone_key)
        .and_then([&] { return handle->run(); });
    (void)identifier->bind("email", email_of(i), mail_person).and_then([&] { return identifier->run(); });
    (void)identifier->bind("phone", phone_key, phone_person).and_then([&] { return identifier->run(); });
  }
  (void)tx->commit();
  (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return std::move(*db);
}

// The real matching rule over a lookup held in memory, with each contact's identifiers.
class Matcher : public local_state::ContactMatcher {
 public:
  explicit Matcher(contacts::ContactLookup lookup) : lookup_(std::move(lookup)) {}
  std::optional<local_state::LinkedContact> match(const local_state::HandleRow& handle) const override {
    auto found = app::match_handle_to_contact(lookup_, handle);
    if (!found) return std::nullopt;
    const int i = static_cast<int>(found->recordId);
    return local_state::LinkedContact{found->name, found->recordId, 0,
                                      {email_of(i), "Work" + std::to_string(i) + "@Example.org"},
                                      {phone_of(i, 1), phone_of(i, 2)}};
  }

 private:
  contacts::ContactLookup lookup_;
};

void BM_apply_contact_seed(benchmark::State& state) {
  auto lookup = contacts::build_contact_lookup();
  if (!lookup) return state.SkipWithError(lookup.error().c_str());
  const Matcher matcher(std::move(*lookup));
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh_store();
    state.ResumeTiming();
    auto seeded = local_state::commands::apply_contact_seed(db, matcher);
    if (!seeded || (*seeded)["applied"] != kHandles) state.SkipWithError("seeding did not apply every handle");
  }
}

void BM_plain_handle_updates(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh_store();
    state.ResumeTiming();
    (void)db.exec("BEGIN IMMEDIATE");
    auto update = db.prepare("UPDATE person_handles SET person_id = ?2, updated_at = datetime('now') WHERE id = ?1");
    for (int i = 1; i <= kContacts; ++i) {
      std::string person = "contact:0:" + std::to_string(i);
      (void)update->bind("email:" + email_of(i), person).and_then([&] { return update->run(); });
      (void)update->bind("whatsapp:" + std::to_string(i), person).and_then([&] { return update->run(); });
    }
    (void)db.exec("COMMIT");
  }
}

BENCHMARK(BM_build_contact_lookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_rows_plainly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apply_contact_seed)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_plain_handle_updates)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  fs::path home = fs::temp_directory_path() / ("zomet-contacts-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  setenv("HOME", home.c_str(), 1);
  build_address_book(home);
  int status = bench_support::run_and_compare(
      argc, argv,
      {{"BM_build_contact_lookup", "BM_read_rows_plainly", 3.0},
       {"BM_apply_contact_seed/iterations:5", "BM_plain_handle_updates/iterations:5", 3.0}});
  fs::remove_all(home);
  fs::remove_all(store_folder());
  return status;
}
