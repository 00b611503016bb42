// The application as a user's machine runs it, for the benchmarks of what WhatsApp traffic costs
// it: app::Application on the headless shell over the current ZOMET_HOME, set up as at launch,
// its bridge the fake bridge of the tests installed as the user's script in the Zomet folder's
// "bin", and the page's part played by answering each flush as the page does.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/application.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lifecycle.h"
#include "platform/headless_shell.h"
#include "support/store_fixture.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace bench_support {

inline double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A new Zomet folder made the process's ZOMET_HOME, with a home folder of its own under it: the
// browsers' folders the application registers with are looked for there, too.
inline std::filesystem::path make_application_home() {
  const std::filesystem::path home = make_zomet_home();
  const std::filesystem::path user = home / "user";
  std::filesystem::create_directories(user);
  setenv("HOME", user.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  return home;
}

inline std::string whatsapp_conversation_id(int c) {
  return std::to_string(15551000000 + c) + "@s.whatsapp.net";
}

// The "data" of a bridge's message frame: message `m` of conversation `c`, from its contact.
inline util::Json whatsapp_message(int c, const std::string& id, int m) {
  return {{"conversationId", whatsapp_conversation_id(c)},
          {"id", id},
          {"senderId", whatsapp_conversation_id(c)},
          {"senderName", "Contact " + std::to_string(c)},
          {"text", "message number " + std::to_string(m) + " of a benchmark run"},
          {"timestamp", "2024-01-01T00:00:" + std::to_string(10 + m % 50) + "Z"}};
}

// The bridge's "ready" frame, as a linked account prints it first.
inline util::Json whatsapp_ready() {
  return {{"type", "ready"}, {"data", {{"selfId", "15550001111:1@s.whatsapp.net"}}}};
}

// The fake bridge as the user's script in the Zomet folder's "bin", playing `scenario` (the fake
// bridge's scenario format).
inline void install_whatsapp_bridge(const std::filesystem::path& home, const util::Json& scenario) {
  const std::filesystem::path script = home / "bin" / "whatsapp" / "serve.js";
  std::filesystem::create_directories(script.parent_path());
  std::filesystem::copy_file(
      std::filesystem::path(ZOMET_PROJECT_DIR) / "tests" / "fakes" / "whatsapp_bridge.js", script);
  std::ofstream(script.string() + ".scenario.json") << scenario.dump();
}

// The WhatsApp messages in the store, counted on a connection of its own.
inline size_t stored_whatsapp_messages(const std::filesystem::path& home) {
  auto db =
      util::sqlite::Database::open((home / "data" / "zomet.db").string(), SQLITE_OPEN_READONLY);
  if (!db) return 0;
  auto count = db->prepare("SELECT COUNT(*) FROM messages WHERE platform = 'whatsapp'");
  if (!count || !*count->step()) return 0;
  return static_cast<size_t>(*count->integer(0));
}

// A flush's bare "conversations-updated", on which the page asks what changed.
inline bool flushed(const platform::RecordedEvent& event) {
  return event.name == "conversations-updated" && event.payload == util::Json("");
}

// The document, or what changed in it, sent to the page.
inline bool document_sent(const platform::RecordedEvent& event) {
  return event.name == "conversations-changed" ||
         (event.name == "conversations-updated" && event.payload != util::Json(""));
}

// The headless shell keeping of each event its name, and its payload only when that is a text:
// what the benchmark reads of the events, without the benchmark's own record of every document
// sent growing in the process it measures.
class EventNamesShell : public platform::HeadlessShell {
 public:
  util::Status emit(std::string_view event, const util::Json& payload) override {
    return HeadlessShell::emit(event, payload.is_string() ? payload : util::Json(nullptr));
  }
};

// The application on `shell`, set up as at launch, with WhatsApp connected; it is ended as at
// quit when this goes.
class WhatsAppApplication {
 public:
  explicit WhatsAppApplication(platform::HeadlessShell& shell)
      : shell_(shell), application_(shell), dispatcher_(app::command_table()) {
    if (auto ready = app::setup(application_); !ready) throw std::runtime_error(ready.error());
    dispatch("whatsapp_connect");
  }
  ~WhatsAppApplication() { app::exit_step(application_); }
  WhatsAppApplication(const WhatsAppApplication&) = delete;
  WhatsAppApplication& operator=(const WhatsAppApplication&) = delete;

  // Calls the command as the page does; a failed command throws its error.
  void dispatch(const std::string& command, const util::Json& args = util::Json::object()) {
    auto answer = dispatcher_.dispatch(application_, command, args);
    if (!answer) throw std::runtime_error("no command " + command);
    if (!answer->ok) throw std::runtime_error(command + " failed: " + answer->json);
  }

  // Waits for the next event after index `from` that is `wanted`; answers the index after it.
  size_t next_event(size_t from, const std::function<bool(const platform::RecordedEvent&)>& wanted,
                    const char* what) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < give_up) {
      auto events = shell_.events_after(from, std::chrono::seconds(1));
      for (const auto& event : events) {
        ++from;
        if (wanted(event)) return from;
      }
    }
    throw std::runtime_error(std::string("no ") + what + " within two minutes");
  }

  // Plays the page for the events after index `from`, waiting up to `timeout` for one: each
  // flush is answered by asking what changed. Answers the index after the last event seen.
  size_t answer_flushes(size_t from, std::chrono::milliseconds timeout) {
    for (const auto& event : shell_.events_after(from, timeout)) {
      ++from;
      if (flushed(event)) dispatch("load_conversation_changes");
    }
    return from;
  }

 private:
  platform::HeadlessShell& shell_;
  app::Application application_;
  app::Dispatcher dispatcher_;
};

}  // namespace bench_support
