// The native messaging host: the mode in which the browser starts this executable for the
// companion extension. It reads framed messages on standard input and answers on standard output
// until the input ends, and opens no window.
#pragma once

namespace native_messaging {

inline constexpr int kHostProtocol = 1;
inline constexpr const char* kHostVersion = "0.1.0";

// Serves standard input and output until the input ends or fails, or a frame announces a length
// of 0 or above 64 MiB; then marks the profile's instance offline and returns.
void run_host();

}  // namespace native_messaging
