// The native messaging host: the mode in which the browser starts this executable for the
// companion extension. It reads framed messages on standard input and answers on standard output
// until the input ends, and opens no window.
#pragma once

#include <memory>
#include <string>

#include "bridge/frames.h"

namespace native_messaging {

inline constexpr int kHostProtocol = 1;
inline constexpr const char* kHostVersion = "0.1.0";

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
  // included) is dropped, as is a message whose handling fails; neither ends the session.
  void handle_frame(std::string body);
  // Marks the profile's instance offline, when a message named one.
  void finish();

 private:
  std::unique_ptr<HostState> state_;
};

// Serves standard input and output until the input ends or fails, or a frame announces a length
// of 0 or above 64 MiB; then gives back the outbox file the relay had claimed and not sent, marks
// the profile's instance offline and returns. SIGTERM and SIGINT give the claim back too before
// they end the process.
void run_host();

}  // namespace native_messaging
