// The approved-actions executor wakes every 5 s for the life of the application. This measures one
// pass with nothing to send (auto-send on, no approved action) on a ledger of 100,000 actions,
// most of them "done", against the same pass on a ledger of 100 actions, in the same run; the
// pass must not grow with the ledger's history. It prints both times and their ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/application.h"
#include "app/approved_actions.h"
#include "app/state.h"
#include "fixtures/store_openings.h"
#include "platform/headless_shell.h"
#include "store/open.h"
#include "support/ratio.h"

namespace {

namespace fs = std::filesystem;

// One application over its own store holding `actions` rows: every tenth "failed", one in a
// hundred still "proposed", the rest "done".
struct Ledger {
  explicit Ledger(const fs::path& home, int actions) {
    setenv("ZOMET_HOME", home.c_str(), 1);
    auto db = local_state::init(fixtures::process_openings());
    if (!db) throw std::runtime_error(db.error());
    auto filled = db->exec(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(actions) +
        ") INSERT INTO actions (id, created_by, type, source_platform, target_ref, payload, "
        "status, "
        "created_at, updated_at) "
        "SELECT printf('act_%012x', i), 'ai', CASE i % 3 WHEN 0 THEN 'task' ELSE 'reply' END, "
        "'slack', 'D' || (i % 50), 'text ' || i, "
        "CASE WHEN i % 100 = 0 THEN 'proposed' WHEN i % 10 = 0 THEN 'failed' ELSE 'done' END, "
        "datetime('2024-01-01', '+' || i || ' minutes'), datetime('2024-01-01', '+' || i || ' "
        "minutes') "
        "FROM n;"
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('agent_autosend_enabled', 'true');"
        "COMMIT;");
    if (!filled) throw std::runtime_error(filled.error());
    application.manage(
        std::make_shared<app::AppState>(application.store_openings(), std::move(*db)));
    application.manage(std::make_shared<app::WhatsAppState>(application));
  }
  platform::HeadlessShell shell;
  app::Application application{shell};
  app::RefusalBackoff backoff;
};

std::unique_ptr<Ledger> g_large;
std::unique_ptr<Ledger> g_small;

void BM_pass_on_100000_actions(benchmark::State& state) {
  for (auto _ : state) app::execute_approved_actions(g_large->application, g_large->backoff);
}
void BM_pass_on_100_actions(benchmark::State& state) {
  for (auto _ : state) app::execute_approved_actions(g_small->application, g_small->backoff);
}

BENCHMARK(BM_pass_on_100000_actions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pass_on_100_actions)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  fs::path root = fs::temp_directory_path() / ("zomet-actions-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  g_large = std::make_unique<Ledger>(root / "large", 100000);
  g_small = std::make_unique<Ledger>(root / "small", 100);
  int status = bench_support::run_and_compare(
      argc, argv, {{"BM_pass_on_100000_actions", "BM_pass_on_100_actions", 2.0}});
  g_large.reset();
  g_small.reset();
  fs::remove_all(root);
  return status;
}
