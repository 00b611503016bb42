// The native messaging host: the mode in which the browser starts this executable for the
// companion extension. One loop on one thread waits for its standard input, its standard output
// (while frames wait to be written), the outbox and termination requests; it opens no window.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "bridge/frames.h"

namespace native_messaging {

inline constexpr int kHostProtocol = 1;
inline constexpr const char* kHostVersion = "0.1.0";

// Messages other than "data" are dropped past this size: nothing else the extension sends needs
// more, and a frame costs the host a few times its size once parsed.
inline constexpr size_t kMaxPlainMessage = 1024 * 1024;
// While more than this waits to be written, the host reads no more input: a browser that does
// not read holds the extension's writes up instead of the host's memory growing.
inline constexpr size_t kOutputBound = 2 * kMaxBrowserMessage;
// While data messages waiting behind one the store has not taken yet hold more than this, the host
// reads no more input either: they wait as compact text, and the extension's writes hold up.
inline constexpr size_t kWaitingDataBound = 16 * 1024 * 1024;
// A data message waits for a locked store this long from its arrival, as long as the store's own
// busy time-out; then it is answered with the store's error.
inline constexpr std::chrono::seconds kDataWaitLimit{15};
// However the host ends, it has ended within this time, even with the store locked: up to 2 s
// for the output, up to 2 s for what the store has still to take.
inline constexpr std::chrono::milliseconds kEndingWriteBound{2000};
inline constexpr std::chrono::milliseconds kEndingStoreBound{2000};
// A platform name longer than this is no platform; a declare request naming one is refused.
inline constexpr size_t kMaxPlatformBytes = 128;

struct HostState;

// One browser's session with the host: the messages it sends and what the host answers and
// relays, without the descriptors (run_host's loop moves the bytes).
class HostSession {
 public:
  HostSession();
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Handles one frame body. A body that is not JSON (one nested deeper than the JSON limit
  // included), a message other than "data" over kMaxPlainMessage and a message whose handling
  // fails are dropped; none ends the session. A data message the store cannot take at once
  // because another connection holds it waits, and those after it wait behind it in order, while
  // every other message is handled as it comes.
  void handle_frame(std::string body);
  // What waits to be written to the browser.
  Output& output();
  // Whether the session takes more input now: not while the browser leaves more than
  // kOutputBound unread, nor while more than kWaitingDataBound of data messages wait.
  bool wants_input() const;
  // The relay's and the store's timed work: a relay due, records and data messages to try again.
  void tick(std::chrono::steady_clock::time_point now);
  // The earliest time tick() has something to do; nothing when it waits for an event.
  std::optional<std::chrono::steady_clock::time_point> next_due() const;
  // The outbox watch's descriptor (-1 before the relay started or without one), and its event.
  int outbox_fd() const;
  void outbox_changed(std::chrono::steady_clock::time_point now);
  // Writes what the descriptor takes now; false once the output failed.
  bool write_output(int fd);

  // The one ending step, whatever ended the session: writes what can still be written to `fd`
  // (-1: the output is gone) for up to kEndingWriteBound, puts every claim whose frame was not
  // written whole back in the outbox, gives what the store has still to learn a last try of up
  // to kEndingStoreBound and hands what it still did not take to the application, hands the data
  // messages the store did not take to the application as leftover bridge files
  // (bridge/leftover_files.h), marks the profile's instance offline, and flushes the log.
  void end(int fd);

 private:
  std::unique_ptr<HostState> state_;
};

// Serves standard input and output until the input ends or fails, a frame announces a length of
// 0 or above 64 MiB, the output fails, or SIGTERM or SIGINT arrives; then HostSession::end.
// After a signal the process ends by it; otherwise run_host returns.
void run_host();

}  // namespace native_messaging
