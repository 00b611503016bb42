// A browser send cut at each of its steps, as a store's writes are tested: the application or the
// host is stopped there by ZOMET_STOP_AT (platform/stop_point.h), with the store free or held by
// another writer, and everything is started again. Whatever the step, the message reaches the
// browser at most once, and the status is true: "done" once an ok was recorded anywhere, never
// "Not sent" once a frame was written.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <thread>

#include "bridge/browser_sends.h"
#include "bridge/outbox.h"
#include "platform/stop_point.h"
#include "support/eventually.h"
#include "support/outside_writer.h"
#include "support/temp_home.h"
#include "support/test_extension.h"
#include "support/test_shell_process.h"

namespace {

namespace fs = std::filesystem;
namespace outbox = native_messaging::outbox;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::exec;
using testing_support::scalar;
using testing_support::TestExtension;
using testing_support::TestShellProcess;
using util::Json;

// Where a send is cut, and by whom.
struct Step {
  const char* name;
  bool in_host;  // the host is stopped there; otherwise the application, during the approval
};

// The processes started while it is set inherit ZOMET_STOP_AT.
class StopAt {
 public:
  explicit StopAt(const char* step) { ::setenv(platform::kStopAtVariable, step, 1); }
  ~StopAt() { ::unsetenv(platform::kStopAtVariable); }
};

class SendsCut : public testing::Test {
 protected:
  SendsCut() {
    fs::create_directories(user_);
    auto db = testing_support::open_store();
    exec(db, R"(
      INSERT INTO connections (id, platform, status, enabled, method, external_id)
        VALUES ('c-slack', 'slack', 'active', 1, 'extension', 'me');
      INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary)
        VALUES ('c-slack', 'Work', 1);
    )");
  }

  std::unique_ptr<TestShellProcess> start() {
    return TestShellProcess::start(home_.path().string(), user_.string());
  }
  std::string status(const std::string& id) {
    auto db = testing_support::open_store();
    return scalar(
        db, "SELECT status || '|' || IFNULL(error, '-') FROM actions WHERE id = '" + id + "'");
  }

  // Reads what the host writes until the pong of a ping: the frames of `id` are counted as
  // deliveries, and the last one's attempt is answered `attempt`. False when the host ended.
  bool read_until_pong(TestExtension& host, const std::string& id, int& deliveries,
                       std::optional<std::string>& attempt) {
    host.send({{"type", "ping"}});
    while (auto frame = host.receive(20s)) {
      if ((*frame)["type"] == "pong") return true;
      if (frame->value("actionId", "") == id) {
        ++deliveries;
        attempt = (*frame)["attemptId"];
      }
    }
    return false;
  }

  // A new host learns its profile, and relays what waits, before it answers anything.
  bool connect(TestExtension& host, const std::string& id, int& deliveries,
               std::optional<std::string>& attempt) {
    host.send({{"_profile", {{"id", "Work"}}}});
    return read_until_pong(host, id, deliveries, attempt);
  }

  // The browser's ok to what it received; waits for the host to have handled it, unless the host
  // is stopped on the way.
  void answer_ok(TestExtension& host, const std::string& id, const std::string& attempt) {
    host.send({{"type", "send_result"},
               {"actionId", id},
               {"attemptId", attempt},
               {"ok", true},
               {"messageId", "m-" + id}});
  }

  void cut(const Step& step, bool locked);

  testing_support::TempHome home_;
  fs::path user_ = home_.path() / "user";
  int round_ = 0;
};

void SendsCut::cut(const Step& step, bool locked) {
  SCOPED_TRACE(std::string(step.name) + (locked ? ", store held" : ", store free"));
  std::string id;
  {
    std::optional<StopAt> stop;
    if (!step.in_host) stop.emplace(step.name);
    auto shell = start();
    ASSERT_TRUE(shell);
    stop.reset();
    {
      auto db = testing_support::open_store();
      exec(db, "UPDATE actions SET updated_at = datetime('now', '-2 days')");
    }
    id = shell->invoke("add_action", {{"actionType", "send"},
                                      {"sourcePlatform", "slack"},
                                      {"targetRef", "D" + std::to_string(round_)},
                                      {"payload", "r" + std::to_string(round_)}})["value"]["id"];
    ++round_;
    (void)shell->invoke("approve_action", {{"id", id}, {"approve", true}});
    if (step.in_host)
      EXPECT_EQ(shell->stop(), 0);
    else
      EXPECT_EQ(shell->wait(20s), 128 + SIGKILL) << "stopped at the step";
  }

  std::optional<testing_support::OutsideWriter> writer;
  if (locked) writer.emplace(90s);
  int deliveries = 0;
  std::optional<std::string> attempt;
  bool answered = false;  // an ok reached a host that went on past the answer's arrival
  {
    std::optional<StopAt> stop;
    if (step.in_host) stop.emplace(step.name);
    TestExtension first;
    stop.reset();
    if (connect(first, id, deliveries, attempt) && attempt) {
      answer_ok(first, id, *attempt);
      answered = std::string(step.name) != "answer";
      read_until_pong(first, id, deliveries, attempt);
    }
    first.close_input();
    (void)first.wait_exit();
  }
  {
    // The browser again, through a host with no stop: what it received and did not answer yet it
    // answers now; nothing it received is written to it again.
    TestExtension next;
    const int before = deliveries;
    ASSERT_TRUE(connect(next, id, deliveries, attempt));
    if (attempt && !answered && std::string(step.name) != "answer") {
      answer_ok(next, id, *attempt);
      answered = true;
      ASSERT_TRUE(read_until_pong(next, id, deliveries, attempt));
    }
    EXPECT_LE(deliveries, 1) << "written again by the next host (" << before << " before)";
    next.close_input();
    EXPECT_EQ(next.wait_exit(), 0);
  }
  if (writer) writer->release();

  auto shell = start();
  ASSERT_TRUE(shell);
  if (answered) {
    EXPECT_TRUE(eventually([&] { return status(id).starts_with("done|"); })) << status(id);
    EXPECT_EQ(shell->invoke("approve_action", {{"id", id}, {"approve", true}})["error"],
              "Action " + id + " was already sent");
  } else if (deliveries == 1) {
    // Written, its answer lost with the host that read it: under way, until the clock says it may
    // or may not have gone out; never "Not sent".
    EXPECT_EQ(status(id), "executing|-");
  } else {
    EXPECT_EQ(status(id), "failed|" + std::string(native_messaging::kNeverHandedOnError));
  }
  EXPECT_LE(deliveries, 1);
  EXPECT_EQ(shell->stop(), 0);
}

TEST_F(SendsCut, a_send_cut_at_any_step_goes_at_most_once_and_its_status_is_true) {
  const Step steps[] = {
      {"claim", false},         {"rename", false},   {"queued", false},
      {"first_byte", true},     {"last_byte", true}, {"relayed_record", true},
      {"claim_settled", true},  {"answer", true},    {"answer_record", true},
      {"record_applied", true},
  };
  for (const Step& step : steps)
    for (const bool locked : {false, true}) cut(step, locked);
}

}  // namespace
