// Messages history read speed: a chat.db of 2,000 chats and 500,000 messages over about three
// years (reactions, texts kept only in attributedBody, attachments among them), read with the
// defaults (30 days, 50 chats, 10 messages per chat) and with a window that covers every chat,
// each against a baseline that runs the same five statements with plain prepared statements,
// stepping every row and reading every column, and builds nothing from them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/fixtures/chat_db.h"
#include "sources/imessage.h"
#include "support/plain_reads.h"
#include "support/ratio.h"
#include "support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2,000 chats of 250 messages make the 500,000 rows.
constexpr int kChats = 2000;
constexpr int kMessagesPerChat = 250;
// Also bounded from above: in nanoseconds this is 8.64e18, just under the int64 limit of about
// 9.22e18, so a value beyond roughly 106,700 days would overflow the window computed in
// baseline_read.
constexpr uint32_t kEveryDay = 100000;  // days: a window older than the whole history

// A home folder holding the fixture, built once for the run and removed at exit.
class FixtureHome {
 public:
  // HOME is changed for the whole process, and baseline_read finds the database through it, so the
  // fixture must exist before any read.
  FixtureHome() {
    setenv("HOME", folder_.path().c_str(), 1);
    build(util::time::now());
  }

 private:
  void build(util::time::TimePoint now) {
    fixtures::ChatDb chat_db(fixtures::chat_db_under(folder_.path()));
    // One transaction spans all the rows; committing them one by one would make building the
    // fixture far slower.
    chat_db.begin();
    std::vector<int64_t> handles;
    for (int h = 0; h < kChats; ++h)
      handles.push_back(chat_db.handle("+1555" + std::to_string(1000000 + h)));
    for (int c = 0; c < kChats; ++c) {
      std::vector<int64_t> members = {handles[c]};
      // Every tenth chat is a named group of three neighbouring handles, for example chat 20 with
      // handles 20, 21 and 22. The others have one member and no display name.
      if (c % 10 == 0) members = {handles[c], handles[(c + 1) % kChats], handles[(c + 2) % kChats]};
      const int64_t chat = chat_db.chat(
          "chat" + std::to_string(c),
          c % 10 == 0 ? std::optional<std::string>("Group " + std::to_string(c)) : std::nullopt,
          members);
      // Chat c was last active c half-days ago; its messages go back 4 hours each.
      const auto newest = now - hours(12) * c;
      // m counts from oldest to newest: m = 249 falls on `newest` and m = 0 lies 249 x 4 = 996
      // hours, or 41.5 days, before it. Chat 1999 was last active 999.5 days ago, so the oldest
      // row is about 1,041 days old.
      for (int m = 0; m < kMessagesPerChat; ++m) {
        const std::string guid = "c" + std::to_string(c) + "m" + std::to_string(m);
        fixtures::MessageRow row;
        row.date = fixtures::apple_nanos(newest - hours(4) * (kMessagesPerChat - 1 - m));
        row.is_from_me = m % 3 == 0;
        // Senders rotate through the members, so in a group m = 4 comes from the second one.
        row.handle_id = members[m % members.size()];
        row.guid = guid;
        row.date_read = m % 2;
        // A reaction points at the message just before it and has neither text nor body. m is odd
        // here, so m % 6 is 1, 3 or 5: m = 9 gives type 2003 and m = 19 gives 2001.
        if (m % 10 == 9) {
          row.associated_message_type = 2000 + m % 6;
          row.associated_message_guid = "p:0/c" + std::to_string(c) + "m" + std::to_string(m - 1);
        } else if (m % 20 == 4) {
          // text stays unset for m = 4, 24, 44 and so on, so a reader has to take these texts out
          // of the attributed body.
          row.attributed_body =
              fixtures::attributed_body("kept only in the body, message " + std::to_string(m));
        } else {
          row.text = "message " + std::to_string(m) + " of chat " + std::to_string(c) +
                     ", a line of ordinary length";
        }
        if (m % 8 == 2)
          row.thread_originator_guid = "c" + std::to_string(c) + "m" + std::to_string(m - 1);
        // Holds for m = 7, 32, 57 up to 232, ten messages per chat, and none of them a reaction.
        // The flag and the attachment row below must go together, because baseline_read looks up
        // attachments only for flagged messages.
        row.cache_has_attachments = m % 25 == 7;
        const int64_t message = chat_db.message(chat, row);
        if (row.cache_has_attachments)
          chat_db.attachment(message,
                             {.filename = "~/Library/Messages/Attachments/" + guid + ".jpeg",
                              .mime_type = "image/jpeg",
                              .uti = "public.jpeg",
                              .transfer_name = guid + ".jpeg"});
      }
    }
    chat_db.commit();
  }

  bench_support::TemporaryFolder folder_;
};

const FixtureHome& fixture() {
  // Built on the first call and reused afterwards. The benchmarks call this before their timing
  // loops so that the building is not measured.
  static const FixtureHome home;
  return home;
}

using bench_support::prepare;
using bench_support::read_columns;

// The reader's five statements, their rows stepped and read; nothing is kept.
void baseline_read(uint32_t days, uint32_t max_chats, uint32_t max_messages) {
  sqlite3* db = nullptr;
  const std::string path = fixtures::chat_db_under(std::getenv("HOME")).string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* handles = prepare(db, "SELECT ROWID, id FROM handle");
  while (sqlite3_step(handles) == SQLITE_ROW) read_columns(handles);
  sqlite3_finalize(handles);

  sqlite3_stmt* chats = prepare(
      db,
      "SELECT c.ROWID, c.chat_identifier, c.display_name, MAX(m.date) as last_date FROM chat c "
      "JOIN chat_message_join cmj ON cmj.chat_id = c.ROWID JOIN message m ON m.ROWID = "
      "cmj.message_id "
      "WHERE m.date > ?1 GROUP BY c.ROWID ORDER BY last_date DESC LIMIT ?2");
  // Widened to 64 bits before multiplying, since even one day in nanoseconds exceeds 32 bits. With
  // kEveryDay the cutoff bound below becomes negative, so every message date passes it.
  const int64_t window = int64_t{days} * 86'400'000'000'000;
  sqlite3_bind_int64(chats, 1, util::time::apple_nanos_now_whole_seconds() - window);
  sqlite3_bind_int64(chats, 2, max_chats);
  std::vector<int64_t> chat_ids;
  while (sqlite3_step(chats) == SQLITE_ROW) {
    read_columns(chats);
    // The ids are kept so that the per-chat statements can run after this one is finalized.
    chat_ids.push_back(sqlite3_column_int64(chats, 0));
  }
  sqlite3_finalize(chats);

  // The three per-chat statements are prepared once and bound again for each chat or message, so
  // the baseline does not pay for parsing the SQL repeatedly.
  sqlite3_stmt* members = prepare(db,
                                  "SELECT h.id FROM chat_handle_join chj JOIN handle h ON h.ROWID "
                                  "= chj.handle_id WHERE chj.chat_id = ?1");
  sqlite3_stmt* messages =
      prepare(db,
              "SELECT m.ROWID, m.text, m.is_from_me, m.date, m.handle_id, m.attributedBody, "
              "m.date_read, m.guid, "
              "m.associated_message_type, m.associated_message_guid, m.thread_originator_guid, "
              "m.cache_has_attachments FROM message m JOIN chat_message_join cmj ON cmj.message_id "
              "= m.ROWID "
              "WHERE cmj.chat_id = ?1 ORDER BY m.date DESC LIMIT ?2");
  sqlite3_stmt* attachments =
      prepare(db,
              "SELECT a.filename, a.mime_type, a.uti, a.is_sticker, a.transfer_name FROM "
              "message_attachment_join maj "
              "JOIN attachment a ON a.ROWID = maj.attachment_id WHERE maj.message_id = ?1");
  for (int64_t chat : chat_ids) {
    // A statement that has been stepped must be reset before it accepts new bindings; without this
    // the second chat's id would be refused.
    sqlite3_reset(members);
    sqlite3_bind_int64(members, 1, chat);
    while (sqlite3_step(members) == SQLITE_ROW) read_columns(members);
    sqlite3_reset(messages);
    sqlite3_bind_int64(messages, 1, chat);
    // Four rows are read for each message asked for, so 10 means 40 rows. The lower bound of 1
    // keeps the limit at 4 when zero messages are asked for.
    sqlite3_bind_int64(messages, 2, 4 * int64_t{std::max<uint32_t>(max_messages, 1)});
    while (sqlite3_step(messages) == SQLITE_ROW) {
      read_columns(messages);
      // Column 11 is cache_has_attachments and column 0 the ROWID, so the order of the SELECT list
      // matters here. In a full chat the newest 40 rows are m = 210 to 249, of which only m = 232
      // is flagged.
      if (sqlite3_column_int64(messages, 11) == 0) continue;
      sqlite3_reset(attachments);
      sqlite3_bind_int64(attachments, 1, sqlite3_column_int64(messages, 0));
      while (sqlite3_step(attachments) == SQLITE_ROW) read_columns(attachments);
    }
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so these go
  // first.
  sqlite3_finalize(members);
  sqlite3_finalize(messages);
  sqlite3_finalize(attachments);
  sqlite3_close(db);
}

void fetch(benchmark::State& state, uint32_t days, uint32_t chats) {
  fixture();
  size_t read = 0;
  for (auto _ : state) {
    auto history = imessage::fetch_imessage_conversations(days, chats, 10);
    if (!history) {
      state.SkipWithError(history.error().c_str());
      return;
    }
    read = history->conversations.size();
    benchmark::DoNotOptimize(history);
  }
  // Reports how many chats the last iteration returned, which shows whether the window and limit
  // took effect.
  state.counters["chats"] = static_cast<double>(read);
}

void BM_fetch_defaults(benchmark::State& state) {
  // Chats 0 to 59 were active within 30 days, so it is the limit of 50 that decides how many are
  // read.
  fetch(state, 30, 50);
}
void BM_baseline_defaults(benchmark::State& state) {
  fixture();
  for (auto _ : state) baseline_read(30, 50, 10);
}
void BM_fetch_every_chat(benchmark::State& state) {
  fetch(state, kEveryDay, kChats);
}
void BM_baseline_every_chat(benchmark::State& state) {
  fixture();
  for (auto _ : state) baseline_read(kEveryDay, kChats, 10);
}

// No fixed iteration count is set, so results carry the bare function names, and the pairs in main
// must spell them the same way.
BENCHMARK(BM_baseline_defaults)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fetch_defaults)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_every_chat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fetch_every_chat)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_and_compare(argc, argv,
                                        {{"BM_fetch_defaults", "BM_baseline_defaults", 2.0},
                                         {"BM_fetch_every_chat", "BM_baseline_every_chat", 2.0}});
}
