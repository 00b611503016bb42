// The native messaging host's input: the bytes are what the browser writes to standard input,
// read frame by frame and handled by one session that lasts the whole run, as one browser's does.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "bridge/frames.h"
#include "bridge/host.h"
#include "fuzz_support.h"
#include "platform/io.h"
#include "util/files.h"

namespace {

// Smaller than the host's 64 MiB, so an announced length the input never delivers costs a
// little memory and not a great deal of time.
constexpr uint32_t kMaxFuzzFrame = 1u << 20;

// The answers go to /dev/null, as fast as the session makes them.
int sink() {
  static int fd = [] {
    fuzzing::use_temporary_home();
    int opened = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (opened < 0) std::abort();
    return opened;
  }();
  return fd;
}

native_messaging::HostSession& session() {
  static auto* session = [] {
    (void)sink();
    return new native_messaging::HostSession();
  }();
  return *session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& host = session();
  int input = ::memfd_create("frames", MFD_CLOEXEC);
  if (input < 0 || !util::files::write_all(input, fuzzing::text_of(data, size)) ||
      ::lseek(input, 0, SEEK_SET) != 0)
    std::abort();
  // The host loop's own reading: a FrameReader fed by what each read gives.
  native_messaging::FrameReader reader(kMaxFuzzFrame);
  while (true) {
    auto read = platform::read_some(input, reader.space());
    if (!read || *read == 0) break;
    const auto step = reader.filled(*read);
    if (step == native_messaging::FrameReader::Step::refused) break;
    if (step != native_messaging::FrameReader::Step::frame) continue;
    host.handle_frame(reader.take());
    while (!host.output().empty() && host.write_output(sink())) {
    }
  }
  ::close(input);
  return 0;
}
