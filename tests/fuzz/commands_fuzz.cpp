// A command call as a shell delivers it: the first line names the command, the rest is the
// argument JSON, parsed as the shells parse a call (any value, as the test shell passes it on).
#include <set>
#include <string>

#include "fuzz_support.h"
#include "util/json.h"

namespace {

// Commands that would end the process, start outside programs or read any path the input names
// (a device that never ends, say) are not called.
const std::set<std::string, std::less<>> kNotCalled = {
    "export_debug_bundle", "open_chrome_extensions", "open_extension_folder", "read_file",
    "restart_app"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzzing::text_of(data, size);
  size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string name(input.substr(0, newline));
  if (kNotCalled.count(name)) return 0;
  auto args = util::parse_json(input.substr(newline + 1));
  if (!args) return 0;
  (void)fuzzing::dispatcher().dispatch(fuzzing::application(), name, *args);
  return 0;
}
