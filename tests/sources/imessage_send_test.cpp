#include "sources/imessage_send.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "fakes/fake_osascript.h"
#include "fixtures/chat_db.h"
#include "platform/process.h"
#include "sources/imessage.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGuid = "iMessage;-;+15550000012";
constexpr const char* kPermission =
    "Zomet isn't allowed to control Messages. Grant it under System Settings → Privacy & Security "
    "→ "
    "Automation, then try again.";

class MessagesSender : public testing::Test {
 protected:
  MessagesSender() {
    fs::create_directories(home.path() / "user");
    // HOME is set before the database path is asked for, so that the chat database is made inside
    // the temporary home.
    setenv("HOME", (home.path() / "user").c_str(), 1);
    fixtures::ChatDb chat_db(imessage::chat_db_path());
    chat_db.exec(fmt::format(
        "INSERT INTO chat (ROWID, guid, chat_identifier) VALUES (12, '{}', '+15550000012')",
        kGuid));
    chat_db.exec("INSERT INTO chat (ROWID, guid, chat_identifier) VALUES (13, 'x', 'y')");
    chat_db.exec("UPDATE chat SET guid = X'07' WHERE ROWID = 13");  // a guid that is not text
  }

  // The guid and the text follow the script as two arguments, which the script reads as items 1
  // and 2 of argv.
  std::vector<std::string> sent(const std::string& text) {
    return {"-e", imessage_send::kSendScript, kGuid, text};
  }

  // Declared before osascript, whose folder lies inside it: members are built in this order and
  // destroyed in reverse.
  testing_support::TempHome home;
  fakes::FakeOsascript osascript{home.path() / "bin"};
};

TEST_F(MessagesSender, the_conversation_id_is_a_signed_64_bit_decimal_row_id) {
  // All three are read as the number 12; a plus sign and leading zeros are allowed.
  for (const char* id : {"12", "+12", "0012"}) {
    EXPECT_TRUE(imessage_send::send_imessage(id, "hi")) << id;
    EXPECT_EQ(osascript.last_args(), sent("hi")) << id;
  }
  // Two steps can refuse an id. Text that is not a whole 64-bit number fails before the database
  // is asked: 9223372036854775808 is one too large. Negative numbers, down to the smallest, are
  // read well and fail because no chat has that row id.
  const std::pair<const char*, const char*> refused[] = {
      {"12a", "iMessage conversation id is not a chat ROWID"},
      {"", "iMessage conversation id is not a chat ROWID"},
      {" 12", "iMessage conversation id is not a chat ROWID"},
      {"12 ", "iMessage conversation id is not a chat ROWID"},
      {"+", "iMessage conversation id is not a chat ROWID"},
      {"+-3", "iMessage conversation id is not a chat ROWID"},
      {"9223372036854775808", "iMessage conversation id is not a chat ROWID"},
      {"-3", "No iMessage chat for id -3: Query returned no rows"},
      {"-9223372036854775808",
       "No iMessage chat for id -9223372036854775808: Query returned no rows"},
      {"13",
       "No iMessage chat for id 13: Invalid column type Blob at index: 0, name: guid (expected "
       "Text)"},
  };
  for (const auto& [id, text] : refused) {
    auto result = imessage_send::send_imessage(id, "hi");
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), text) << id;
  }
}

TEST_F(MessagesSender, the_text_reaches_osascript_unchanged_as_an_argument_of_its_own) {
  // Pasted into the script, the quotes, the backslash or the line break would change what it says,
  // and a leading -e looks like an option. As an argument behind the guid, the text is plain data.
  const std::string text = "-e \"quoted\" \\ back\nslash' end tell & do shell script \"x\"";
  ASSERT_TRUE(imessage_send::send_imessage("12", text));
  EXPECT_EQ(osascript.last_args(), sent(text));
  ASSERT_TRUE(imessage_send::send_imessage("12", ""));
  EXPECT_EQ(osascript.last_args(), sent(""));
  EXPECT_EQ(
      std::string(imessage_send::kSendScript),
      "on run argv\n  set chatGuid to item 1 of argv\n  set msgText to item 2 of argv\n"
      "  tell application \"Messages\"\n    send msgText to chat id chatGuid\n  end tell\nend run");
}

TEST_F(MessagesSender, a_failing_run_is_told_apart_by_its_standard_error) {
  struct Case {
    int status;
    std::string error;
    std::optional<std::string> text;  // nothing: the send succeeds
  };
  // Either "-1743" or "Not authorized" is enough for the permission text. Other failures keep the
  // standard error, trimmed at both ends and with bad bytes replaced. The exit status decides
  // first: with status 0, text on standard error does not matter.
  const Case cases[] = {
      {1, "execution error: Not authorized to send Apple events to Messages. (-1743)\n",
       kPermission},
      {1, "error -1743", kPermission},
      {1, "Not authorized", kPermission},
      {1, "  execution error: Can't get chat id \"x\". (-1728)\n",
       "iMessage send failed: execution error: Can't get chat id \"x\". (-1728)"},
      {2, "", "iMessage send failed: "},
      {1, "bad \xff byte", "iMessage send failed: bad \xEF\xBF\xBD byte"},
      {0, "a warning on standard error", std::nullopt},
  };
  for (const Case& c : cases) {
    osascript.plays(c.status, c.error);
    auto result = imessage_send::send_imessage("12", "hi");
    if (!c.text) {
      EXPECT_TRUE(result) << c.error << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error(), *c.text);
    }
  }
}

TEST_F(MessagesSender, large_outputs_on_both_streams_are_drained_without_a_deadlock) {
  // 200000 bytes are more than a pipe holds by default on Linux (65536). A caller that waited for
  // the exit first, or read one stream to its end before the other, would leave both sides waiting
  // for good.
  osascript.plays(0, "", 200000);
  EXPECT_TRUE(imessage_send::send_imessage("12", "hi"));
  osascript.plays(1, "failed", 200000);
  auto result = imessage_send::send_imessage("12", "hi");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "iMessage send failed: " + std::string(200000, 'e') + "failed");
}

TEST_F(MessagesSender, a_run_past_its_deadline_is_killed_and_fails) {
  osascript.plays(0, "", 0, true);
  const auto started = std::chrono::steady_clock::now();
  auto result = imessage_send::send_imessage_within("12", "hi", 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "iMessage send failed: osascript did not finish within 300 ms — it may or may not have "
            "gone out");
  // A wide margin for slow machines that still shows the call did not wait for the program to end
  // by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(imessage_send::kOsascriptDeadline, 60s);
}

// A helper that writes without end is stopped; whether the message went out before is not known.
TEST_F(MessagesSender, a_run_past_its_output_bound_is_stopped_and_may_have_sent) {
  // Half the bound plus one byte on each stream: neither passes the bound alone, but together they
  // are two bytes over it, so the bound counts both streams.
  osascript.plays(0, "", platform::kMaxProgramOutput / 2 + 1);
  auto result = imessage_send::send_imessage("12", "hi");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "iMessage send failed: osascript wrote more than 64 MiB of output and was stopped — it "
            "may or may not have gone out");
}

TEST_F(MessagesSender, a_missing_osascript_or_database_is_reported) {
  fs::remove(imessage::chat_db_path());
  auto no_database = imessage_send::send_imessage("12", "hi");
  ASSERT_FALSE(no_database);
  EXPECT_EQ(no_database.error(), "Failed to open chat.db: unable to open database file");

  fixtures::ChatDb chat_db(imessage::chat_db_path());
  // The database is new, so its first chat gets row id 1. The chat has to be there, or the send
  // would fail before it tries to start the program.
  chat_db.chat("+15550000012", std::nullopt);
  testing_support::FakePrograms nothing(home.path() / "empty", true);
  auto no_program = imessage_send::send_imessage("1", "hi");
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error(), "Failed to run osascript: No such file or directory");
}

}  // namespace
