// The native messaging host: the mode in which the browser starts this executable for the
// companion extension. It reads framed messages on standard input and answers on standard output
// until the input ends, and opens no window.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bridge/frames.h"

namespace native_messaging {

inline constexpr int kHostProtocol = 1;
inline constexpr const char* kHostVersion = "0.1.0";

// How long a host that ends waits for the frames still queued or being written; a frame still
// unfinished then is abandoned and its command goes back to the outbox.
inline constexpr std::chrono::milliseconds kEndingWriteBound{2000};

struct HostState;

// One browser's session with the host: the profile its messages name and the outbox relay that
// the first such message starts.
class HostSession {
 public:
  // Answers go to `output`.
  explicit HostSession(SharedOutput output);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Handles one frame body. A body that is not JSON (one nested deeper than the JSON limit
  // included) is dropped, as is a message whose handling fails; neither ends the session. Send
  // results the store did not take before are tried again after it.
  void handle_frame(std::string body);
  // Stops the output (waiting at most kEndingWriteBound for frames queued or being written),
  // stops and joins the relay thread, gives back the outbox files it claimed and did not send,
  // and flushes the log. Only the first call does it; a call while another runs waits for it.
  // Safe from any thread, also while another handles a frame.
  void end();
  // end(), then tries the unwritten send results once more and marks the profile's instance
  // offline, when a message named one. On the thread that handles the frames.
  void finish();

 private:
  std::unique_ptr<HostState> state_;
};

// Serves standard input and output until the input ends or fails, or a frame announces a length
// of 0 or above 64 MiB; then ends the session (HostSession::end), marks the profile's instance
// offline and returns with no thread of its own left running. SIGTERM and SIGINT end the session
// too before they end the process.
void run_host();

}  // namespace native_messaging
