// A command call as a shell delivers it: the first line names the command, the rest is the
// argument JSON, parsed as the shells parse a call (any value, as the test shell passes it on).
#include <set>
#include <string>

#include "fuzz_support.h"
#include "util/json.h"

namespace {

// Commands that would end the process, start outside programs or read any path the input names
// (a device that never ends, say) are not called.
const std::set<std::string, std::less<>> kNotCalled = {"approve_action",
                                                       "connect_email",
                                                       "draft_reply",
                                                       "export_debug_bundle",
                                                       "gog_auth_list",
                                                       "gog_status",
                                                       "open_chrome_extensions",
                                                       "open_extension_folder",
                                                       "open_fda_settings",
                                                       "read_file",
                                                       "restart_app",
                                                       "suggest_person_matches",
                                                       "sync_email",
                                                       "triage_conversations",
                                                       "whatsapp_connect",
                                                       "whatsapp_fetch_history",
                                                       "whatsapp_relink"};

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
