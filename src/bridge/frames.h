// Native messaging frames: a 4-byte little-endian length, then that many bytes of compact UTF-8
// JSON. Both the host's reading loop and its outbox relay send through `write_framed`, which holds
// one lock across the length, the body and the flush, so their frames never interleave.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/guarded.h"
#include "util/json.h"

namespace native_messaging {

// The largest frame body accepted from the extension: 64 MiB.
inline constexpr uint32_t kMaxFrameLength = 64u * 1024u * 1024u;

// A file descriptor that frames are written to (the host's standard output).
struct FrameOutput {
  int fd;
};

// The shared standard-output handle: one lock around the output, shared by both writers.
using SharedOutput = std::shared_ptr<util::Guarded<FrameOutput>>;
SharedOutput make_shared_output(int fd);

// The frame bytes for a value: length prefix and compact JSON text.
std::string encode_frame(const util::Json& value);

// Writes one frame holding `value`; answers whether the whole frame was written. Nothing is
// retried: a closed pipe or a poisoned lock gives false.
bool write_framed(const SharedOutput& output, const util::Json& value);

// Reads one frame body from `fd`. Nothing when the input ends or fails before a whole frame,
// when the announced length is 0 or above `max_length`, or when `timeout` passes first
// (none: wait without limit).
std::optional<std::string> read_frame(int fd, std::optional<std::chrono::milliseconds> timeout,
                                      uint32_t max_length = kMaxFrameLength);

}  // namespace native_messaging
