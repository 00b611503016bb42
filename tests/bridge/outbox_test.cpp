#include "bridge/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "bridge/extension_commands.h"
#include "bridge/host_files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/time.h"

namespace native_messaging {
namespace {

using outbox::RelaySession;
using testing_support::exec;
using testing_support::TempHome;
using util::Json;
namespace files = util::files;
using Slot = RelaySession::Slot;
using Settle = RelaySession::Settle;

Json read_json(const fs::path& path) {
  auto text = files::read_text(path, util::files::FileKind::document);
  if (!text) return nullptr;
  return util::parse_json(*text).value_or(nullptr);
}

// The names in a folder, leaving out the owner files that name running hosts.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::path& entry : files::folder_entries(folder))
    if (!entry.filename().string().starts_with(".relay-owner-"))
      names.insert(entry.filename().string());
  return names;
}

Json send(const std::string& action) {
  return {{"type", "send_message"}, {"actionId", action}, {"text", "hi " + action}};
}

// What a host would relay for the profile, one command after the other, until the slot is empty.
std::vector<Json> relay_all(const std::string& profile) {
  auto session = RelaySession::open(profile);
  if (!session) throw std::runtime_error(session.error());
  std::vector<Json> relayed;
  while (auto claim = session->claim(Slot::command)) {
    relayed.push_back(util::parse_json(claim->text).value_or(nullptr));
    session->settle(*claim, Settle::sent);
  }
  return relayed;
}

TEST(QueueExtensionCommand, commands_get_a_queue_time_and_plans_are_written_unchanged) {
  TempHome home;
  util::time::set_now_for_tests(util::time::parse_rfc3339("2024-05-01T10:00:00Z"));
  EXPECT_EQ(queue_extension_command("Profile 1/x", {{"type", "ping"}}).value(),
            "Queued ping for Profile 1/x");
  EXPECT_EQ(files::read_text(outbox::command_path("Profile 1/x"), util::files::FileKind::document)
                .value(),
            R"({"_queuedAt":"2024-05-01T10:00:00+00:00","type":"ping"})");

  Json plan = {{"type", "set_state"}, {"connections", Json::array()}};
  EXPECT_EQ(queue_extension_command("p", plan).value(), "Queued set_state for p");
  EXPECT_EQ(read_json(outbox::plan_path("p")), plan);

  Json own = {{"type", "sync_request"}, {"_queuedAt", "2020-01-01T00:00:00Z"}};
  ASSERT_TRUE(queue_extension_command("p", own));
  EXPECT_EQ(read_json(outbox::command_path("p")), own);

  EXPECT_EQ(queue_extension_command("p", {{"kind", 1}}).value(), "Queued command for p");
  EXPECT_EQ(read_json(outbox::command_path("p"))["kind"], 1)
      << "the newer command replaced the older, which carried no action";
}

TEST(QueueExtensionCommand, the_commands_queue_their_types) {
  TempHome home;
  EXPECT_EQ(ping_extension("p").value(), "Queued ping for p");
  EXPECT_EQ(reload_extension("q").value(), "Queued reload for q");
  EXPECT_EQ(request_extension_fetch("r", {"slack", "x"}).value(), "Queued sync_request for r");
  EXPECT_EQ(read_json(outbox::command_path("r"))["platforms"], (Json{"slack", "x"}));
  EXPECT_EQ(read_json(outbox::command_path("q"))["type"], "reload");
}

TEST(QueueExtensionCommand, an_unwritable_outbox_answers_the_system_error) {
  TempHome home;
  ASSERT_TRUE(files::write_atomic(home.path() / "outbox", "x"));
  auto queued = ping_extension("p");
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "Not a directory");
}

// Distinct profile ids never share a file, however the file-name rule would fold them, and every
// name stays well inside the file system's limit; an id the system cannot serve is refused.
TEST(ProfileNames, distinct_ids_get_distinct_names_within_the_limit) {
  TempHome home;
  const std::vector<std::string> ids = {"default",
                                        "🙂",
                                        "Profile 1",
                                        "Profile1",
                                        "profile1",
                                        "a/b",
                                        "ab",
                                        "a.b",
                                        std::string(64, 'x'),
                                        std::string(65, 'x'),
                                        std::string(230, 'y'),
                                        std::string(1024, 'z'),
                                        "Élan-ß_日本語9 " + std::string(300, 'e')};
  std::set<std::string> names;
  for (const std::string& id : ids) {
    const std::string name = profile_file_name(id);
    EXPECT_TRUE(names.insert(name).second) << id;
    EXPECT_LE(("." + outbox::command_path(id).filename().string() + ".relay-" +
               std::string(32, 'f') + "-4294967295")
                  .size(),
              255u)
        << id;
    ASSERT_TRUE(queue_extension_command(id, {{"type", "ping"}, {"id", id}})) << id;
  }
  EXPECT_EQ(profile_file_name("Default"), "Default") << "plain ids keep their names";
  for (const std::string& id : ids) {
    auto relayed = relay_all(id);
    ASSERT_EQ(relayed.size(), 1u) << id;
    EXPECT_EQ(relayed[0]["id"], id);
  }
  EXPECT_EQ(queue_extension_command(std::string(1025, 'q'), {{"type", "ping"}}).error(),
            "The browser profile id is longer than 1024 bytes");
  EXPECT_EQ(queue_extension_command("", {{"type", "ping"}}).error(),
            "The browser profile id is empty");
}

// While the slot holds a send, or a host's claim, every command waits its turn and comes out in
// the order it was written; a command that carries no action still replaces one of its kind that
// has not gone yet.
TEST(OutboxOrder, commands_come_out_in_the_order_written_and_newer_plain_ones_replace_older) {
  TempHome home;
  ASSERT_TRUE(outbox::write_command("p", send("s1")));
  ASSERT_TRUE(outbox::write_command("p", {{"type", "ping"}, {"n", 1}}));
  ASSERT_TRUE(outbox::write_command("p", {{"type", "ping"}, {"n", 2}}));  // replaces n 1
  ASSERT_TRUE(outbox::write_command("p", send("s2")));
  ASSERT_TRUE(outbox::write_command("p", send("s3")));
  auto relayed = relay_all("p");
  std::vector<std::string> order;
  for (const Json& command : relayed)
    order.push_back(command.value("actionId", "ping " + std::to_string(command.value("n", 0))));
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "ping 2", "s2", "s3"}));
  EXPECT_EQ(names_in(outbox::outbox_dir()), std::set<std::string>{});
}

// A claimed send that goes back keeps its place before what was written while it was claimed.
TEST(OutboxOrder, a_command_put_back_keeps_its_place) {
  TempHome home;
  ASSERT_TRUE(outbox::write_command("p", send("s1")));
  {
    auto host = RelaySession::open("p");
    ASSERT_TRUE(host);
    auto claim = host->claim(Slot::command);
    ASSERT_TRUE(claim);
    ASSERT_TRUE(outbox::write_command("p", send("s2")));
    ASSERT_TRUE(outbox::write_command("p", {{"type", "ping"}}));
    EXPECT_FALSE(fs::exists(outbox::command_path("p"))) << "a held claim keeps the slot";
    host->settle(*claim, Settle::put_back);
  }
  std::vector<std::string> order;
  for (const Json& command : relay_all("p")) order.push_back(command.value("actionId", "ping"));
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "ping"}));
}

// A host puts a claim back while the application writes the next commands, round after round:
// nothing is lost and the order holds.
TEST(OutboxOrder, put_backs_racing_writes_lose_nothing) {
  TempHome home;
  constexpr int kRounds = 200;
  std::atomic<bool> writing{true};
  auto host = RelaySession::open("p");
  ASSERT_TRUE(host);
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(outbox::write_command("p", send(std::to_string(i))));
    writing = false;
  });
  std::vector<std::string> order;
  while (writing || fs::exists(outbox::command_path("p"))) {
    auto claim = host->claim(Slot::command);
    if (!claim) continue;
    host->settle(*claim, Settle::put_back);  // the write was cut short
    claim = host->claim(Slot::command);
    if (!claim) continue;
    order.push_back(util::parse_json(claim->text)->value("actionId", ""));
    host->settle(*claim, Settle::sent);
  }
  writer.join();
  for (const Json& command : relay_all("p")) order.push_back(command.value("actionId", ""));
  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(order, expected);
}

// Queue entries that are not places the outbox wrote (a name of another program, a number at the
// top of the range) are no entries: they neither jump the queue nor make its places wrap.
TEST(OutboxOrder, foreign_queue_entries_neither_jump_nor_wrap) {
  TempHome home;
  ASSERT_TRUE(outbox::write_command("p", send("s1")));
  ASSERT_TRUE(outbox::write_command("p", send("s2")));
  const fs::path queue = outbox::queue_root() / "p";
  ASSERT_TRUE(files::write_atomic(queue / "99999999999999999999.json",
                                  util::dump_compact(send("foreign-top"))));
  ASSERT_TRUE(files::write_atomic(queue / "00000000000000000000.json",
                                  util::dump_compact(send("foreign-zero"))));
  ASSERT_TRUE(files::write_atomic(queue / "note.json", util::dump_compact(send("foreign-name"))));
  ASSERT_TRUE(outbox::write_command("p", send("s3")));
  std::vector<std::string> order;
  for (const Json& command : relay_all("p")) order.push_back(command.value("actionId", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "s3"}));
}

TEST(OutboxPlans, a_plan_is_written_only_when_it_changes_and_a_new_host_gets_the_last_one) {
  TempHome home;
  const Json plan = {{"type", "set_state"}, {"connections", Json::array({1})}};
  ASSERT_TRUE(outbox::write_plan("p", plan));
  {
    auto host = RelaySession::open("p");
    auto claim = host->claim(Slot::plan);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(claim->replayed);
    host->settle(*claim, Settle::sent);
  }
  ASSERT_TRUE(outbox::write_plan("p", plan));
  EXPECT_FALSE(fs::exists(outbox::plan_path("p"))) << "the profile has this plan already";

  // A new session finds no plan waiting and is given the last one; later the same plan is one
  // the profile has, and a changed plan is written.
  auto next = RelaySession::open("p");
  auto replay = next->claim(Slot::plan);
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(util::parse_json(replay->text), plan);
  EXPECT_FALSE(next->claim(Slot::plan)) << "only the first claim of a session replays";
  const Json changed = {{"type", "set_state"}, {"connections", Json::array({2})}};
  ASSERT_TRUE(outbox::write_plan("p", changed));
  EXPECT_EQ(read_json(outbox::plan_path("p")), changed);
}

// A send too long for the browser is refused where it is written: it never waits in the outbox.
TEST(OutboxLimits, a_command_longer_than_the_browser_takes_is_refused) {
  TempHome home;
  Json big = send("s1");
  big["text"] = std::string(1024 * 1024, 'x');
  auto written = outbox::write_command("p", big);
  ASSERT_FALSE(written);
  const std::string& text = written.error().text;
  EXPECT_EQ(text.rfind("Too long for the browser: 10", 0), 0u) << text;
  EXPECT_NE(text.find("the browser takes at most 1048576"), std::string::npos);
  EXPECT_EQ(written.error().kind, outbox::Refusal::lasts);
  EXPECT_EQ(names_in(outbox::outbox_dir()), std::set<std::string>{});
}

TEST(OutboxWithdraw, waiting_commands_are_withdrawn_and_claimed_ones_stay) {
  TempHome home;
  ASSERT_TRUE(outbox::write_command("p", send("s1")));
  ASSERT_TRUE(outbox::write_command("p", send("s2")));
  ASSERT_TRUE(outbox::write_command("q", send("s3")));
  auto host = RelaySession::open("p");
  auto claim = host->claim(Slot::command);
  ASSERT_TRUE(claim);
  auto everything = [](const Json&) { return true; };
  EXPECT_EQ(outbox::place_of([](const Json& c) { return c.value("actionId", "") == "s1"; }),
            outbox::Place::relaying);
  EXPECT_EQ(outbox::place_of([](const Json& c) { return c.value("actionId", "") == "s2"; }),
            outbox::Place::waiting);
  auto withdrawn = outbox::withdraw(everything);
  std::set<std::string> ids;
  for (const auto& w : withdrawn) ids.insert(w.command.value("actionId", ""));
  EXPECT_EQ(ids, (std::set<std::string>{"s2", "s3"}));
  EXPECT_EQ(outbox::place_of([](const Json& c) { return c.value("actionId", "") == "s2"; }),
            outbox::Place::nowhere);
  host->settle(*claim, Settle::sent);
  EXPECT_TRUE(relay_all("p").empty());
}

// A FIFO planted under a profile's command slot holds no command: a queued command moves into the
// slot in its place, in its turn, and a host that finds the FIFO there tells of it once.
TEST(OutboxSlot, a_fifo_under_the_command_slot_gives_way_and_is_told_once) {
  TempHome home;
  ASSERT_TRUE(outbox::write_command("p", send("s1")));
  ASSERT_TRUE(outbox::write_command("p", send("s2")));
  auto host = RelaySession::open("p");
  ASSERT_TRUE(host);
  auto first = host->claim(Slot::command);
  ASSERT_TRUE(first);
  ASSERT_EQ(::mkfifo(outbox::command_path("p").c_str(), 0600), 0);
  ASSERT_TRUE(outbox::write_command("p", send("s3")));
  host->settle(*first, Settle::sent);
  EXPECT_EQ(read_json(outbox::command_path("p")), send("s2")) << "s2 took the FIFO's place";
  std::vector<std::string> order;
  while (auto claim = host->claim(Slot::command)) {
    order.push_back(util::parse_json(claim->text).value_or(nullptr).value("actionId", ""));
    host->settle(*claim, Settle::sent);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"s2", "s3"}));

  ASSERT_EQ(::mkfifo(outbox::command_path("p").c_str(), 0600), 0);
  testing_support::LogCapture log;
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(host->claim(Slot::command));
  EXPECT_EQ(log.count("cmd-p.json cannot be relayed"), 1u);
  ASSERT_TRUE(outbox::write_command("p", send("s4")));
  auto fourth = host->claim(Slot::command);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(util::parse_json(fourth->text), send("s4"));
}

}  // namespace
}  // namespace native_messaging
