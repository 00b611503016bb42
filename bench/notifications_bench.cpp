// Reading the notification centre: read_new_notifications over 20,000 records with binary
// property lists, against the same statement's rows read with their blobs and nothing decoded;
// and the poll that finds nothing new, with the cursor at the newest record. The three are
// measured side by side, the plain read first, in every iteration.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/notification_db.h"
#include "sources/notifications.h"
#include "support/ratio.h"
#include "support/side_by_side.h"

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
                       fixtures::notification_plist(
                           fixtures::PlistFormat::binary, "Sender " + n,
                           i % 3 ? std::optional<std::string>("Thread " + n) : std::nullopt,
                           "  Message number " + n + " of the benchmark  "),
                       kNewest - kRecords + i});
  }
  fixtures::NotificationDb(fixtures::NotificationDb::path_in_home(home)).add_all(records);
}

util::Status read_new() {
  auto rows = notifications::read_new_notifications(0);
  if (!rows) return util::fail(rows.error());
  if (rows->size() != kRecords) return util::fail("not every record was read");
  benchmark::DoNotOptimize(rows);
  return {};
}

// The statement of the reader, its rows read with their blobs, nothing decoded.
util::Status rows_with_blobs() {
  auto db =
      util::sqlite::Database::open(notifications::notif_db_path().string(), SQLITE_OPEN_READONLY);
  if (!db) return util::fail(db.error());
  auto select = db->prepare(
      "SELECT a.identifier, r.uuid, r.data, r.delivered_date FROM record r JOIN app a ON "
      "a.app_id = r.app_id WHERE r.data IS NOT NULL AND r.delivered_date > ?1 ORDER BY "
      "r.delivered_date ASC");
  if (!select) return util::fail(select.error());
  (void)select->bind(0.0);
  size_t bytes = 0;
  while (*select->step()) {
    bytes += select->text(0)->size() + (*select->optional_blob_view(1))->size() +
             select->blob_view(2)->size();
    benchmark::DoNotOptimize(*select->real(3));
  }
  benchmark::DoNotOptimize(bytes);
  return {};
}

util::Status poll_with_nothing_new() {
  auto rows = notifications::read_new_notifications(kNewest);
  if (!rows) return util::fail(rows.error());
  if (!rows->empty()) return util::fail("the poll read records");
  return {};
}

std::vector<bench_support::TimedCall>& calls() {
  static std::vector<bench_support::TimedCall> all = {
      {"the reader's rows with their blobs", rows_with_blobs},
      {"read_new_notifications", read_new},
      {"a poll with nothing new", poll_with_nothing_new},
  };
  return all;
}

void BM_notification_reads(benchmark::State& state) {
  bench_support::run_side_by_side(state, calls());
}

BENCHMARK(BM_notification_reads)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  fs::path home =
      fs::temp_directory_path() / ("zomet-notifications-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  setenv("HOME", home.c_str(), 1);
  build_notification_db(home);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::vector<bench_support::TimedCall>& measured = calls();
  bench_support::print_comparison({measured[1].name, measured[0].name, 3.0}, measured[1].seconds,
                                  measured[0].seconds);
  // Not a ratio to aim at, only the poll's cost put beside a full read's.
  bench_support::print_comparison({measured[2].name, measured[0].name, 0}, measured[2].seconds,
                                  measured[0].seconds);
  fs::remove_all(home);
  return 0;
}
