#include "channels/sidecar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/eventually.h"
#include "support/fake_intelligence.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing_support::wait_for_log_lines;
using util::Json;

// Writes `line` into the standard input of the running program `pid`, through a second write end
// of the same pipe, behind whatever the client wrote there.
void write_to_input(int pid, const std::string& line) {
  const std::string input = "/proc/" + std::to_string(pid) + "/fd/0";
  const int fd = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << input;
  const std::string text = line + "\n";
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

ClientTexts test_texts() {
  return {"Failed to spawn test sidecar: {}",
          "test sidecar is not running",
          "Failed to write to test sidecar: {}",
          "test sidecar timed out after {}",
          "test sidecar disconnected",
          "test sidecar exited",
          "test sidecar error"};
}

// The fake program in "serve" mode with a log of the requests it read, and the typed lines the
// client's handler took.
class LineClientTest : public testing::Test {
 protected:
  std::shared_ptr<SidecarClient> start(ClientSpec spec = {}) {
    spec.argv = {testing_support::fake_intelligence_path().string(), "serve"};
    spec.environment.push_back({"FAKE_INTELLIGENCE_LOG", log.string()});
    if (spec.texts.not_running.empty()) spec.texts = test_texts();
    if (!spec.on_line)
      spec.on_line = [this](const Json& line) {
        if (!line.is_object() || line.value("type", "") != "token") return false;
        std::lock_guard<std::mutex> lock(mutex);
        typed.push_back(line);
        return true;
      };
    auto client = SidecarClient::spawn(std::move(spec));
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
  }
  // A request whose payload tells the fake what to write back.
  util::Result<Json> send(SidecarClient& client, const Json& payload,
                          std::chrono::milliseconds timeout = 20s) {
    return client.request("test", payload, std::nullopt, timeout);
  }
  std::vector<Json> typed_lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return typed;
  }

  testing_support::TempHome home;
  std::filesystem::path log = home.path() / "requests.log";
  std::mutex mutex;
  std::vector<Json> typed;
};

TEST_F(LineClientTest, ids_count_from_one_and_replies_find_their_waiters_in_any_order) {
  auto client = start();
  ASSERT_TRUE(client);
  auto first = std::async(std::launch::async, [&] {
    return send(*client,
                {{"hold", true}, {"lines", {R"({"id":{id},"ok":true,"result":"first"})"}}});
  });
  ASSERT_EQ(wait_for_log_lines(log, 1).size(), 1u);
  auto second =
      send(*client, {{"release", true}, {"lines", {R"({"id":{id},"ok":true,"result":"second"})"}}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "second");
  auto answered = first.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, "first");

  auto requests = wait_for_log_lines(log, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Json::parse(requests[0])["id"], 1);
  EXPECT_EQ(Json::parse(requests[1])["id"], 2);
  // Keys in sorted order, the stream id only when given.
  auto third = client->request("draft", Json::object(), std::string("s1"), 20s);
  ASSERT_TRUE(third);
  EXPECT_EQ(wait_for_log_lines(log, 3)[2],
            R"({"action":"draft","id":3,"payload":{},"streamId":"s1"})");
  EXPECT_TRUE(client->alive());
}

TEST_F(LineClientTest, reply_lines_are_read_by_the_protocol_rules) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<Json> result;  // nothing: a failure with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ok false without an error",
       {R"({"id":{id},"ok":false})"},
       std::nullopt,
       "test sidecar error"},
      {"ok as the text true",
       {R"({"id":{id},"ok":"true","result":1})"},
       std::nullopt,
       "test sidecar error"},
      {"an error text", {R"({"id":{id},"ok":false,"error":"no model"})"}, std::nullopt, "no model"},
      {"an error that is not a text",
       {R"({"id":{id},"error":7})"},
       std::nullopt,
       "test sidecar error"},
      {"a missing result", {R"({"id":{id},"ok":true})"}, Json(), ""},
      {"ids that are not ids, blanks and noise before the reply",
       {R"({"id":-1,"ok":true,"result":"negative"})", R"({"id":{id}.5,"ok":true,"result":"half"})",
        R"({"id":{id}.0,"ok":true,"result":"float"})", "   ", "not json", R"({"other":1})",
        R"({"id":999,"ok":true,"result":"nobody waits"})",
        R"( {"id":{id},"ok":true,"result":[1]} )"},
       Json::array({1}),
       ""},
  };
  auto client = start();
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    auto outcome = send(*client, {{"lines", c.lines}});
    if (c.result) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_EQ(*outcome, *c.result) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), c.error) << c.name;
    }
    EXPECT_TRUE(client->alive()) << c.name;
  }
}

TEST_F(LineClientTest, the_line_handler_sees_lines_first_so_a_token_with_an_id_answers_nothing) {
  auto client = start();
  ASSERT_TRUE(client);
  auto outcome = send(*client, {{"lines",
                                 {R"({"type":"token","id":{id},"streamId":"s","value":"Hi"})",
                                  R"({"id":{id},"ok":true,"result":"done"})"}}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "done");
  auto typed = typed_lines();
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0]["value"], "Hi");
}

TEST_F(LineClientTest, a_line_that_is_not_utf8_fails_every_waiter_and_ends_the_client) {
  auto client = start();
  ASSERT_TRUE(client);
  auto held = std::async(std::launch::async, [&] { return send(*client, {{"hold", true}}); });
  ASSERT_EQ(wait_for_log_lines(log, 1).size(), 1u);
  auto broken = send(*client, {{"invalid_utf8", true}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "test sidecar exited");
  auto first = held.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "test sidecar exited");
  EXPECT_FALSE(client->alive());

  auto after = send(*client, Json::object());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "test sidecar is not running");
  // A line put into the program's input behind the refused request is the next one it reads, so
  // the refused request wrote nothing.
  write_to_input(client->pid(), R"({"action":"marker","id":0,"payload":null})");
  auto requests = wait_for_log_lines(log, 3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Json::parse(requests[2])["action"], "marker") << "nothing more was written";
}

TEST_F(LineClientTest, silence_times_out_drops_the_late_reply_and_ends_the_client) {
  auto client = start();
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  // The reply comes well past the deadline, so no pause of this thread can let it arrive in time;
  // the token line after it tells that it was read.
  const Json lines = {R"({"id":{id},"ok":true,"result":"late"})",
                      R"({"type":"token","value":"after"})"};
  auto outcome = send(*client, {{"delay", 1.5}, {"lines", lines}}, 250ms);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "test sidecar timed out after 0.25s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(client->alive());
  ASSERT_TRUE(testing_support::eventually([&] { return !typed_lines().empty(); }));
  EXPECT_EQ(send(*client, Json::object()).error(), "test sidecar is not running");
}

TEST_F(LineClientTest, a_program_that_ends_fails_the_waiting_request) {
  auto client = start();
  ASSERT_TRUE(client);
  auto outcome = send(*client, {{"exit", 3}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "test sidecar exited");
  EXPECT_FALSE(client->alive());
}

TEST_F(LineClientTest, a_write_to_a_program_that_stopped_reading_fails_without_a_crash) {
  auto client = start();
  ASSERT_TRUE(client);
  ASSERT_TRUE(send(*client, {{"close_stdin", true}}));
  auto outcome = send(*client, Json::object());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to write to test sidecar: Broken pipe");
  EXPECT_FALSE(client->alive());
}

TEST_F(LineClientTest, a_write_into_a_full_pipe_honours_the_request_deadline) {
  auto client = start();
  ASSERT_TRUE(client);
  ASSERT_TRUE(send(*client, {{"stop_reading", true}}));
  auto started = std::chrono::steady_clock::now();
  auto outcome = send(*client, {{"text", std::string(1 << 20, 'x')}}, 300ms);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "test sidecar timed out after 0.3s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(client->alive());
}

TEST_F(LineClientTest, standard_error_is_drained_to_its_handler) {
  std::atomic<size_t> bytes{0};
  ClientSpec spec;
  spec.on_error_line = [&](std::string_view line) { bytes += line.size(); };
  auto client = start(std::move(spec));
  ASSERT_TRUE(client);
  auto outcome = send(*client, {{"stderr_bytes", 1 << 20}});
  ASSERT_TRUE(outcome) << outcome.error();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  const size_t expected = (1u << 20) / 64 * 63;  // lines of 63 characters and a line feed
  while (bytes < expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bytes, expected);
}

TEST_F(LineClientTest, kill_ends_and_reaps_the_program_and_fails_the_waiter) {
  auto client = start();
  ASSERT_TRUE(client);
  auto held = std::async(std::launch::async, [&] { return send(*client, {{"hold", true}}); });
  ASSERT_EQ(wait_for_log_lines(log, 1).size(), 1u);
  client->kill();
  auto outcome = held.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "test sidecar exited");
  EXPECT_NE(::kill(client->pid(), 0), 0) << "the program is reaped";
}

TEST_F(LineClientTest, kill_may_clear_the_alive_flag_first) {
  ClientSpec spec;
  spec.kill_clears_alive = true;
  auto client = start(std::move(spec));
  ASSERT_TRUE(client);
  client->kill();
  EXPECT_FALSE(client->alive());
  EXPECT_EQ(send(*client, Json::object()).error(), "test sidecar is not running");
}

// A client with a program that is ended when the client dies, whose token-line handler lets the
// last reference to the client go, once the caller has let its own go.
void release_a_client_from_its_own_handler() {
  auto held = std::make_shared<std::shared_ptr<SidecarClient>>();
  std::promise<void> go;
  std::promise<void> released;
  ClientSpec spec;
  spec.argv = {testing_support::fake_intelligence_path().string(), "serve"};
  spec.texts = test_texts();
  spec.end_program_when_dead = 100ms;
  spec.on_line = [held, go = go.get_future().share(), &released](const Json& line) {
    if (line.value("type", "") != "token") return false;
    go.wait();
    held->reset();
    released.set_value();
    return true;
  };
  auto client = SidecarClient::spawn(std::move(spec));
  if (!client) std::abort();
  *held = *client;
  const Json lines = {R"({"id":{id},"ok":true,"result":1})", R"({"type":"token"})"};
  if (!(*client)->request("test", {{"lines", lines}}, std::nullopt, 20s)) std::abort();
  client->reset();
  go.set_value();
  released.get_future().wait();
}

// The reader thread runs the handlers, and a client waits for that thread when it goes: a handler
// that lets the last reference go (which no handler may do) ends the program there and then,
// rather than leave the thread reading on and ending the program through the freed client.
TEST(LineClientDeathTest, a_client_released_by_its_own_handler_ends_the_program_at_once) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(release_a_client_from_its_own_handler(), "Resource deadlock");
}

// A program that starts a helper, which keeps its standard output open, and then exits: the
// client ends with the program itself, its waiters hear so, and the helper's hold changes nothing.
TEST(LineClient, a_program_that_exits_ends_the_client_while_its_helper_keeps_the_output) {
  testing_support::TempHome home;
  const std::filesystem::path helper_pid = home.path() / "helper.pid";
  ClientSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "sleep 600 & echo $! > '" + helper_pid.string() +
                   "'; read request; echo '{\"id\":1,\"ok\":true,\"result\":\"last\"}'; exit 0"};
  spec.texts = test_texts();
  auto client = SidecarClient::spawn(std::move(spec));
  ASSERT_TRUE(client) << client.error();
  // The reply written just before the exit is still read.
  auto reply = (*client)->request("test", Json::object(), std::nullopt, 20s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "last");
  EXPECT_TRUE((*client)->wait_for_output_end(std::chrono::steady_clock::now() + 20s));
  EXPECT_FALSE((*client)->alive());
  auto late = (*client)->request("test", Json::object(), std::nullopt, 1s);
  EXPECT_FALSE(late);
  // The helper held the output all along.
  auto pid = util::files::read_text(helper_pid, util::files::FileKind::record);
  ASSERT_TRUE(pid) << pid.error();
  const int helper = std::stoi(*pid);
  EXPECT_EQ(::kill(helper, 0), 0) << "the helper still runs";
  ::kill(helper, SIGKILL);
}

TEST(LineClient, a_program_that_cannot_start_is_the_spawn_text) {
  ClientSpec spec;
  spec.argv = {"/nonexistent/zomet-no-such-program"};
  spec.texts = test_texts();
  auto client = SidecarClient::spawn(std::move(spec));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "Failed to spawn test sidecar: No such file or directory");
}

TEST(LineClient, time_outs_read_in_seconds) {
  EXPECT_EQ(seconds_text(30s), "30s");
  EXPECT_EQ(seconds_text(120s), "120s");
  EXPECT_EQ(seconds_text(250ms), "0.25s");
  EXPECT_EQ(seconds_text(1500ms), "1.5s");
}

}  // namespace
}  // namespace sidecar
