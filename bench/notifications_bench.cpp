// Reading the notification centre: read_new_notifications over 20,000 records with binary
// property lists, against the same statement's rows read with their blobs and nothing decoded;
// and the poll that finds nothing new, with the cursor at the newest record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fixtures/notification_db.h"
#include "sources/notifications.h"
#include "support/ratio.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 20'000;
// The newest record's delivery time, seconds since 2001.
constexpr double kNewest = 700'000'000.0 + kRecords;

const char* const kBundles[] = {"com.apple.MobileSMS", "com.tinyspeck.slackmacgap",
                                "net.whatsapp.WhatsApp", "com.example.fooBar", "com.apple.mail"};

void build_notification_db(const fs::path& home) {
  std::vector<fixtures::NotificationRecord> records;
  records.reserve(kRecords);
  for (int i = 1; i <= kRecords; ++i) {
    std::string n = std::to_string(i);
    records.push_back({kBundles[i % 5], fixtures::uuid_bytes(static_cast<uint64_t>(i)),
                       fixtures::notification_plist(fixtures::PlistFormat::binary, "Sender " + n,
                                                    i % 3 ? std::optional<std::string>("Thread " + n) : std::nullopt,
                                                    "  Message number " + n + " of the benchmark  "),
                       kNewest - kRecords + i});
  }
  fixtures::NotificationDb(fixtures::NotificationDb::path_in_home(home)).add_all(records);
}

void BM_read_new_notifications(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = notifications::read_new_notifications(0);
    if (!rows || rows->size() != kRecords) state.SkipWithError("not every record was read");
    benchmark::DoNotOptimize(rows);
  }
}

// The statement of the reader, its rows read with their blobs, nothing decoded.
void BM_baseline_rows_with_blobs(benchmark::State& state) {
  const fs::path path = notifications::notif_db_path();
  for (auto _ : state) {
    auto db = util::sqlite::Database::open(path.string(), SQLITE_OPEN_READONLY);
    auto select = db->prepare(
        "SELECT a.identifier, r.uuid, r.data, r.delivered_date FROM record r JOIN app a ON "
        "a.app_id = r.app_id WHERE r.data IS NOT NULL AND r.delivered_date > ?1 ORDER BY "
        "r.delivered_date ASC");
    (void)select->bind(0.0);
    size_t bytes = 0;
    while (*select->step()) {
      bytes += select->text(0)->size() + (*select->optional_blob_view(1))->size() +
               select->blob_view(2)->size();
      benchmark::DoNotOptimize(*select->real(3));
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_poll_with_nothing_new(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = notifications::read_new_notifications(kNewest);
    if (!rows || !rows->empty()) state.SkipWithError("the poll read records");
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK(BM_baseline_rows_with_blobs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_new_notifications)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_poll_with_nothing_new)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fs::path home = fs::temp_directory_path() / ("zomet-notifications-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  setenv("HOME", home.c_str(), 1);
  build_notification_db(home);
  int status = bench_support::run_and_compare(
      argc, argv,
      {{"BM_read_new_notifications", "BM_baseline_rows_with_blobs", 3.0},
       // Not a ratio to aim at, only the poll's cost put beside a full read's.
       {"BM_poll_with_nothing_new", "BM_baseline_rows_with_blobs", 1.0}});
  fs::remove_all(home);
  return status;
}
