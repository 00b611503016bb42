#include "app/periodic_sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "bridge/host_files.h"
#include "bridge/outbox.h"
#include "fixtures/chat_db.h"
#include "sources/imessage.h"
#include "store/settings.h"
#include "support/app_fixture.h"
#include "support/eventually.h"
#include "support/fake_gog.h"
#include "support/recorded_waits.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::exec;

class PeriodicSync : public testing_support::AppFixture {
 protected:
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(
        local_state::set_setting(**application.state<app::AppState>()->db.lock(), key, value));
  }
  // An extension connection of the platform with the given status, served by the profile.
  void connection(const std::string& id, const std::string& platform, const std::string& status,
                  const std::string& profile) {
    exec(db, "INSERT INTO connections (id, platform, status, method) VALUES ('" + id + "', '" +
                 platform + "', '" + status + "', 'extension')");
    exec(db, "INSERT INTO connection_sources (connection_id, chrome_profile_id) VALUES ('" + id +
                 "', '" + profile + "')");
  }
  size_t conversation_updates() {
    size_t n = 0;
    for (const auto& event : shell.events_after(0, 0ms))
      n += event.name == "conversations-updated" || event.name == "conversations-changed";
    return n;
  }
  local_state::Connection db = testing_support::open_store();
};

TEST_F(
    PeriodicSync,
    the_interval_setting_falls_back_to_sixty_minutes_unless_it_is_a_plain_number_of_five_or_more) {
  EXPECT_EQ(app::sync_interval_minutes(application), 60u);  // absent
  const std::pair<const char*, uint64_t> cases[] = {
      {"4", 60},   {"0", 60},
      {"-5", 60},  {" 5", 60},
      {"5 ", 60},  {"", 60},
      {"5.0", 60}, {"++5", 60},
      {"+", 60},   {"18446744073709551616", 60},
      {"+5", 5},   {"5", 5},
      {"30", 30},  {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& [text, minutes] : cases) {
    set("sync_interval_minutes", text);
    EXPECT_EQ(app::sync_interval_minutes(application), minutes) << '"' << text << '"';
  }
}

TEST_F(PeriodicSync, a_poisoned_store_lock_gives_sixty_minutes) {
  set("sync_interval_minutes", "30");
  try {
    auto held = application.state<app::AppState>()->db.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(app::sync_interval_minutes(application), 60u);
}

TEST(IntervalWait, saturates_instead_of_wrapping) {
  EXPECT_EQ(app::interval_wait(30, 60s), 30min);
  EXPECT_EQ(app::interval_wait(std::numeric_limits<uint64_t>::max(), 60s),
            std::chrono::milliseconds::max());
  const uint64_t fitting = std::numeric_limits<int64_t>::max() / 60000;
  EXPECT_EQ(app::interval_wait(fitting, 60s).count(), static_cast<int64_t>(fitting) * 60000);
  EXPECT_EQ(app::interval_wait(fitting + 1, 60s), std::chrono::milliseconds::max());
}

TEST_F(PeriodicSync, only_online_profiles_with_active_extension_connections_get_a_sync_request) {
  connection("c1", "slack", "active", "online");
  connection("c2", "linkedin", "active", "online");
  connection("c3", "slack", "active", "stale");
  connection("c4", "slack", "pending", "pending_only");
  native_messaging::touch_instance("online", "Work", "1.0", true);
  native_messaging::touch_instance("pending_only", "Home", "1.0", true);
  ASSERT_TRUE(util::files::write_atomic(
      home.path() / "instances" / "stale.json",
      R"({"profileId":"stale","online":true,"lastSeen":"2020-01-01T00:00:00Z"})"));
  ASSERT_TRUE(util::files::write_atomic(home.path() / "instances" / "odd.json",
                                        R"({"profileId":7,"online":true})"));

  app::periodic_sync(application);

  auto text = util::files::read_text(native_messaging::outbox::command_path("online"),
                                     util::files::FileKind::document);
  ASSERT_TRUE(text);
  auto request = util::Json::parse(*text);
  EXPECT_EQ(request["type"], "sync_request");
  auto platforms = request["platforms"].get<std::set<std::string>>();
  EXPECT_EQ(platforms, (std::set<std::string>{"linkedin", "slack"}));
  EXPECT_EQ(request["platforms"].size(), 2u);
  EXPECT_TRUE(request.contains("_queuedAt"));
  EXPECT_FALSE(fs::exists(native_messaging::outbox::command_path("stale")));
  EXPECT_FALSE(fs::exists(native_messaging::outbox::command_path("pending_only")));
  EXPECT_FALSE(fs::exists(native_messaging::outbox::command_path("7")));
}

// Each step sends the document only when the page does not hold it: with both on and nothing
// new between them, the Gmail step has nothing to send after the Messages step. Before each
// pass a conversation is written, so the page never holds what the pass finds.
TEST_F(PeriodicSync, a_pass_emits_after_the_messages_step_and_after_the_gmail_step_when_enabled) {
  struct Case {
    const char* imessage;
    const char* email;
    size_t emits;
  };
  const Case cases[] = {
      {"false", "false", 0}, {"true", "false", 1}, {"false", "true", 1},
      {"true", "true", 1},   {"TRUE", "True", 0},
  };
  int written = 0;
  for (const Case& c : cases) {
    set("imessage_enabled", c.imessage);
    set("email_enabled", c.email);
    exec(db,
         "INSERT INTO conversations (platform, conversation_id, last_activity_at) VALUES "
         "('slack', 'c" +
             std::to_string(++written) + "', '2024-01-01')");
    size_t before = conversation_updates();
    app::periodic_sync(application);
    EXPECT_EQ(conversation_updates() - before, c.emits) << c.imessage << " " << c.email;
  }
}

TEST_F(PeriodicSync, with_gmail_on_each_active_inbox_is_fetched_and_a_failing_one_is_logged) {
  testing_support::FakeGog gog(home.path() / "gog");
  gog.fail("search", 1, "not logged in", "bad@example.com");
  gog.answer("search", {{"threads", {{{"id", "T1"}, {"messageCount", 1}}}}}, "me@example.com");
  gog.answer("message-T1", {{"headers", {{"from", "Ann <ann@example.com>"}}}, {"body", "Hi"}},
             "me@example.com");
  set("email_enabled", "true");
  exec(db,
       "INSERT INTO connections (id, platform, status, method, external_id) VALUES "
       "('e0', 'email', 'active', 'local', 'bad@example.com'), "
       "('e1', 'email', 'active', 'local', 'me@example.com'), "
       "('e2', 'email', 'disconnected', 'local', 'old@example.com')");
  app::periodic_sync(application);
  EXPECT_EQ(log.count("email refresh failed for bad@example.com: gog exited with exit status: 1: "
                      "not logged in"),
            1u);
  EXPECT_EQ(testing_support::scalar(
                db, "SELECT account_id FROM conversations WHERE conversation_id = 'T1'"),
            "email:me@example.com");
  std::set<std::string> accounts;
  for (const auto& call : gog.calls()) accounts.insert(call.at(1));
  EXPECT_EQ(accounts, (std::set<std::string>{"bad@example.com", "me@example.com"}));
  EXPECT_EQ(conversation_updates(), 1u);
}

TEST_F(PeriodicSync, the_messages_step_refreshes_the_store_only_when_messages_is_on) {
  fixtures::write_sample_chat_db(imessage::chat_db_path(), util::time::now());
  auto imessage_messages = [this] {
    return testing_support::scalar(db, "SELECT COUNT(*) FROM messages WHERE platform = 'imessage'");
  };
  set("imessage_enabled", "false");
  app::periodic_sync(application);
  EXPECT_EQ(imessage_messages(), "0");
  set("imessage_enabled", "true");
  app::periodic_sync(application);
  EXPECT_EQ(imessage_messages(), "3");
  EXPECT_EQ(conversation_updates(), 1u);
}

// The thread with its settings in the store before it starts, and the waits it asks for told to
// the test; its start is taken before the set-up that starts it, so a slow set-up changes nothing.
class PeriodicSyncThread : public PeriodicSync {
 protected:
  explicit PeriodicSyncThread(const char* interval_minutes = "5") {
    options.sync.first_wait = 400ms;
    options.sync.minute = 20ms;
    options.sync.on_interval = waits.hook();
    EXPECT_TRUE(local_state::set_setting(db, "imessage_enabled", "true"));
    EXPECT_TRUE(local_state::set_setting(db, "sync_interval_minutes", interval_minutes));
  }
  void SetUp() override {
    started = std::chrono::steady_clock::now();
    PeriodicSync::SetUp();
  }

  testing_support::RecordedWaits waits;
  std::chrono::steady_clock::time_point started;
};

TEST_F(PeriodicSyncThread, waits_before_the_first_pass_then_repeats_at_the_interval) {
  auto asked = waits.wait_for(3);
  ASSERT_GE(asked.size(), 3u);
  for (size_t pass = 0; pass < 3; ++pass) EXPECT_EQ(asked[pass], 100ms) << pass;  // 5 minutes
  // Nothing changed in the store between the passes: the page got its document once.
  EXPECT_EQ(conversation_updates(), 1u);
  // Three passes take the first wait and two intervals at the least, however slow the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms + 2 * 100ms);
}

// How long the thread `tid` of this process has yet to sleep in the timed futex wait it is blocked
// in (a condition variable's wait with a time-out): nothing when it is not in one. The kernel
// shows the call a blocked thread is in, with its arguments, in /proc; the time-out they point to
// lies on that thread's stack, which stays as it is while the thread sleeps.
std::optional<std::chrono::nanoseconds> timed_wait_left(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  unsigned long address = 0, op = 0, value = 0, timeout = 0;
  if (!(file >> number) || number != SYS_futex) return std::nullopt;
  if (!(file >> std::hex >> address >> op >> value >> timeout) || timeout == 0) return std::nullopt;
  const unsigned long command = op & FUTEX_CMD_MASK;
  if (command != FUTEX_WAIT && command != FUTEX_WAIT_BITSET) return std::nullopt;
  timespec until;
  std::memcpy(&until, reinterpret_cast<const void*>(timeout), sizeof until);
  auto left = std::chrono::seconds(until.tv_sec) + std::chrono::nanoseconds(until.tv_nsec);
  if (command == FUTEX_WAIT_BITSET) {  // an instant of the clock the call names, not a length
    timespec now;
    ::clock_gettime((op & FUTEX_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC, &now);
    left -= std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }
  return left;
}

class PeriodicSyncLongestInterval : public PeriodicSyncThread {
 protected:
  PeriodicSyncLongestInterval() : PeriodicSyncThread("18446744073709551615") {
    options.sync.on_interval = [hook = waits.hook(),
                                tid = sync_thread](std::chrono::milliseconds wait) {
      *tid = ::gettid();
      hook(wait);
    };
  }

  // The thread that asked for the waits; the hook may outlive the test.
  std::shared_ptr<std::atomic<pid_t>> sync_thread = std::make_shared<std::atomic<pid_t>>(0);
};

TEST_F(PeriodicSyncLongestInterval, the_longest_interval_never_wraps_to_an_immediate_pass) {
  auto asked = waits.wait_for(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::chrono::milliseconds::max());
  // A wait that wrapped would end at once and the next pass follow; instead the thread goes to
  // sleep for a day (the longest step of a wait), before any second pass.
  std::optional<std::chrono::nanoseconds> left;
  ASSERT_TRUE(testing_support::eventually([&] {
    left = timed_wait_left(*sync_thread);
    return left.has_value();
  }));
  EXPECT_GT(*left, std::chrono::hours(23));
  EXPECT_EQ(waits.wait_for(2, 0ms).size(), 1u);
  EXPECT_EQ(conversation_updates(), 1u);  // the first pass only
}

}  // namespace
