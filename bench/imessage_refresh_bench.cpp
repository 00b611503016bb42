// Reading a stored Messages chat that has grown by 200 messages, as a refresh reads it: the newest
// stored message found in the store (40,000 stored messages over 50 chats), then every message of
// the chat's 1,200 after that one. Against a baseline that runs the same statements on the
// Messages database with plain prepared statements, stepping every row and reading every column,
// and builds nothing from them. The store's ingest that follows in a refresh is measured by the
// ingest benchmarks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "../tests/fixtures/chat_db.h"
#include "fixtures/store_openings.h"
#include "sources/imessage.h"
#include "store/imessage_payload.h"
#include "store/open.h"
#include "support/plain_reads.h"
#include "support/ratio.h"
#include "support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr int kChats = 50;
constexpr int kMessagesPerChat = 800;
constexpr int kBusyChatMessages = 1200;
constexpr int kNew = 200;

// A home folder with the Messages database and a store that holds all but the busy chat's
// newest 200 messages; built once for the run and removed at exit.
class FixtureHome {
 public:
  FixtureHome() {
    setenv("HOME", folder_.path().c_str(), 1);
    setenv("ZOMET_HOME", (folder_.path() / ".zomet").c_str(), 1);
    build(util::time::now());
  }
  int64_t busy_chat() const { return busy_chat_; }
  int64_t mark() const { return mark_; }

 private:
  void build(util::time::TimePoint now) {
    auto store = local_state::init(fixtures::process_openings());
    if (!store || !store->exec("BEGIN")) std::abort();
    auto stored = store->prepare(
        "INSERT INTO messages (platform, conversation_id, message_id, text) VALUES ('imessage', "
        "?1, ?2, 'x')");
    if (!stored) std::abort();

    fixtures::ChatDb chat_db(fixtures::chat_db_under(folder_.path()));
    chat_db.begin();
    const int64_t ann = chat_db.handle("+15551000000");
    for (int c = 0; c < kChats; ++c) {
      const bool busy = c == kChats - 1;
      const int64_t chat = chat_db.chat("chat" + std::to_string(c), std::nullopt, {ann});
      const int count = busy ? kBusyChatMessages : kMessagesPerChat;
      // Rows from `first_new` on hold the busy chat's newest kNew messages (every tenth row is a
      // reaction).
      int first_new = count;
      for (int left = busy ? kNew : 0; left > 0;)
        if (--first_new % 10 != 9) --left;
      // The busy chat is the most recently active one.
      const auto newest = now - minutes(kChats - c);
      for (int m = 0; m < count; ++m) {
        fixtures::MessageRow row;
        row.date = fixtures::apple_nanos(newest - seconds(count - m));
        row.is_from_me = m % 3 == 0;
        row.handle_id = ann;
        row.date_read = m % 2;
        row.guid = "c" + std::to_string(c) + "m" + std::to_string(m);
        if (m % 10 == 9) {
          row.associated_message_type = 2000 + m % 6;
          row.associated_message_guid = "p:0/c" + std::to_string(c) + "m" + std::to_string(m - 1);
        } else {
          row.text = "message " + std::to_string(m) + " of chat " + std::to_string(c) +
                     ", a line of ordinary length";
        }
        const int64_t message = chat_db.message(chat, row);
        if (row.associated_message_type != 0 || m >= first_new) continue;
        if (!stored->bind(std::to_string(chat), std::to_string(message)) || !stored->run())
          std::abort();
        if (busy) mark_ = message;
      }
      if (busy) busy_chat_ = chat;
    }
    chat_db.commit();
    if (!store->exec("COMMIT")) std::abort();
  }

  bench_support::TemporaryFolder folder_;
  int64_t busy_chat_ = 0;
  int64_t mark_ = 0;
};

const FixtureHome& fixture() {
  static const FixtureHome home;
  return home;
}

using bench_support::prepare;
using bench_support::read_columns;

#define MESSAGE_COLUMNS                                                                        \
  "SELECT m.ROWID, m.text, m.is_from_me, m.date, m.handle_id, m.attributedBody, m.date_read, " \
  "m.guid, "                                                                                   \
  "m.associated_message_type, m.associated_message_guid, m.thread_originator_guid, "           \
  "m.cache_has_attachments FROM message m JOIN chat_message_join cmj ON cmj.message_id = m.ROWID "

void step_all(sqlite3_stmt* statement) {
  while (sqlite3_step(statement) == SQLITE_ROW) read_columns(statement);
  sqlite3_finalize(statement);
}

// The statements of the read, their rows stepped and read; nothing is kept.
void baseline_read(int64_t chat, int64_t mark) {
  sqlite3* db = nullptr;
  const std::string path = fixtures::chat_db_under(std::getenv("HOME")).string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  step_all(prepare(db, "SELECT ROWID, id FROM handle"));
  sqlite3_stmt* chats = prepare(
      db,
      "SELECT c.ROWID, c.chat_identifier, c.display_name, MAX(m.date) as last_date FROM chat c "
      "JOIN chat_message_join cmj ON cmj.chat_id = c.ROWID JOIN message m ON m.ROWID = "
      "cmj.message_id "
      "WHERE m.date > ?1 GROUP BY c.ROWID ORDER BY last_date DESC LIMIT 1");
  sqlite3_bind_int64(
      chats, 1, util::time::apple_nanos_now_whole_seconds() - int64_t{30} * 86'400'000'000'000);
  step_all(chats);
  sqlite3_stmt* members = prepare(db,
                                  "SELECT h.id FROM chat_handle_join chj JOIN handle h ON h.ROWID "
                                  "= chj.handle_id WHERE chj.chat_id = ?1");
  sqlite3_bind_int64(members, 1, chat);
  step_all(members);
  sqlite3_stmt* after =
      prepare(db, MESSAGE_COLUMNS
              "WHERE cmj.chat_id = ?1 AND cmj.message_id > ?2 ORDER BY cmj.message_id ASC");
  sqlite3_bind_int64(after, 1, chat);
  sqlite3_bind_int64(after, 2, mark);
  step_all(after);
  sqlite3_stmt* newest =
      prepare(db, MESSAGE_COLUMNS "WHERE cmj.chat_id = ?1 ORDER BY m.date DESC LIMIT 40");
  sqlite3_bind_int64(newest, 1, chat);
  step_all(newest);
  sqlite3_close(db);
}

void BM_refresh_read_200_new(benchmark::State& state) {
  const FixtureHome& home = fixture();
  auto store = local_state::init(fixtures::process_openings());
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  imessage::Stored stored;
  stored.chat = [&store](int64_t chat) {
    const std::string id = std::to_string(chat);
    auto newest = local_state::newest_imessage_row(*store, id);
    auto activity = local_state::imessage_last_activity(*store, id);
    return imessage::StoredChat{newest ? *newest : std::nullopt,
                                activity ? *activity : std::nullopt};
  };
  size_t messages = 0;
  for (auto _ : state) {
    auto history = imessage::fetch_imessage_conversations(30, 1, 10, stored);
    if (!history || history->conversations.size() != 1 ||
        std::stoll(history->conversations.front().conversationId) != home.busy_chat()) {
      state.SkipWithError("the busy chat was not read");
      return;
    }
    messages = history->conversations.front().messages.size();
    benchmark::DoNotOptimize(history);
  }
  state.counters["messages"] = static_cast<double>(messages);
  if (messages != kNew) state.SkipWithError("not the 200 new messages");
}

void BM_baseline_plain_reads(benchmark::State& state) {
  const FixtureHome& home = fixture();
  for (auto _ : state) baseline_read(home.busy_chat(), home.mark());
}

BENCHMARK(BM_baseline_plain_reads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_refresh_read_200_new)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_and_compare(
      argc, argv, {{"BM_refresh_read_200_new", "BM_baseline_plain_reads", 2.0}});
}
