// The line-protocol client of a sidecar program: one JSON object per line on the child's standard
// input (requests) and standard output (replies and typed lines). One generic client serves every
// sidecar; what differs between them is its texts and what it does with typed lines.
//
// A request is {"action", "id", "payload", "streamId"?} with ids counted from 1 per client. A reply
// is a line whose "id" is a non-negative integer: "ok" exactly true gives "result" (null when
// missing); anything else is a failure with the text "error", or the client's default error.
// Replies may come in any order. Blank lines, lines that are not JSON and replies nobody waits for
// are ignored.
//
// The client is alive from its start until its program exits or its output ends (or is unreadable,
// as for a line that is not UTF-8, unless such lines are skipped), a request times out, a write
// fails or a reply channel breaks; it never comes alive again. Its reader thread also drains the
// program's standard error, so a program that writes much there cannot stall.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace sidecar {

// The texts a client answers with; "{}" marks where the cause or value goes.
struct ClientTexts {
  std::string spawn_failed;   // "Failed to spawn intelligence sidecar: {}" (the system's message)
  std::string not_running;    // "intelligence sidecar is not running"
  std::string write_failed;   // "Failed to write to sidecar: {}" (the system's message)
  std::string timed_out;      // "intelligence sidecar timed out after {}" (such as "30s")
  std::string disconnected;   // "intelligence sidecar disconnected"
  std::string exited;         // "intelligence sidecar exited"
  std::string default_error;  // "sidecar error"
};

// Sees every JSON line of the program's output before it is read as a reply, on the reader
// thread; answers true when it took the line, which then answers no request, and which it may
// move values out of. A protocol whose replies come before its typed lines answers false for a
// line with a reply_id.
using LineHandler = std::function<bool(util::Json& line)>;
// One line of the program's standard error, as read (without its line feed), on the reader thread.
using ErrorLineHandler = std::function<void(std::string_view line)>;

struct ClientSpec {
  std::vector<std::string> argv;
  // Variables set for the program on top of the application's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  ClientTexts texts;
  // Both run on the reader thread, which the client waits for when it goes: neither may hold the
  // client itself.
  LineHandler on_line;             // none: every line is read as a possible reply
  ErrorLineHandler on_error_line;  // none: standard error is drained and dropped
  // Told once the output has ended and the reading flag is clear (before a program still running
  // is ended), for a helper thread that sleeps until it has something to do.
  std::function<void()> on_output_end;
  // Whether kill() clears the alive flag before ending the program, so requests fail at once.
  bool kill_clears_alive = false;
  // Whether a line that is not UTF-8 or not a JSON object is skipped with a log line, the lines
  // around it read as usual; otherwise a line that is not UTF-8 ends the reading.
  bool skip_unreadable_lines = false;
  // When set, a client that dies for any reason (its output ended, a request timed out, a write
  // failed) ends its program as terminate() does with this grace, so no program runs unread.
  std::optional<std::chrono::milliseconds> end_program_when_dead;
};

// A line's "id" when it is a non-negative integer (3.0, 1.5 and -1 are not ids).
std::optional<uint64_t> reply_id(const util::Json& line);

// `template` with its first "{}" replaced by `value`.
std::string fill(std::string_view text, std::string_view value);

// "30s", "120s", "0.25s": a time-out as the error texts give it.
std::string seconds_text(std::chrono::milliseconds duration);

class SidecarClient {
 public:
  // Starts the program with its three standard streams on pipes and the reader thread. The error
  // is texts.spawn_failed with the system's message.
  static util::Result<std::shared_ptr<SidecarClient>> spawn(ClientSpec spec);

  SidecarClient(const SidecarClient&) = delete;
  SidecarClient& operator=(const SidecarClient&) = delete;
  // Ends the program if it still runs, reaps it and waits for the reader thread.
  ~SidecarClient();

  // Sends one request and waits for its reply. The one deadline covers taking the turn to write,
  // the write itself (a program that stops reading cannot hold the caller) and the wait. Errors:
  // texts.not_running (nothing written), texts.write_failed, texts.timed_out (with
  // ErrorCode::timed_out), texts.disconnected, texts.exited (the output ended while waiting) or
  // the reply's own error.
  util::Result<util::Json> request(std::string_view action, const util::Json& payload,
                                   const std::optional<std::string>& stream_id,
                                   std::chrono::milliseconds timeout);

  // Ends the program with SIGKILL and reaps it; the reader then sees the output end. A poisoned
  // process lock skips the kill.
  void kill();
  // As kill(), but asks first: SIGTERM, then SIGKILL when the program has not ended within
  // `grace`; reaped either way.
  void terminate(std::chrono::milliseconds grace);

  bool alive() const;
  // The alive flag itself, for a helper thread that must stop with the client.
  std::shared_ptr<const std::atomic<bool>> alive_flag() const;
  // Set while the program's output is read; cleared once it ended and every line of it was
  // handed over (a client that is no longer alive may still be reading).
  std::shared_ptr<const std::atomic<bool>> reading_flag() const;
  // Waits until the reading_flag clears or `deadline` passes; true when it cleared.
  bool wait_for_output_end(std::chrono::steady_clock::time_point deadline) const;
  // The program's process id.
  int pid() const;

 private:
  struct Shared;
  struct Child;
  SidecarClient(std::shared_ptr<Shared> shared, std::unique_ptr<Child> child);
  util::Result<util::Json> fail_request(uint64_t id, util::Error error);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Child> child_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace sidecar
