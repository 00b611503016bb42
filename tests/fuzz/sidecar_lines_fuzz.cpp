// Lines from the sidecar programs: the intelligence program's output records, and the WhatsApp
// bridge's frames merged into its conversation store (whose snapshot is then taken and settled,
// as stored and as not stored by turns).
#include "channels/intelligence_records.h"
#include "channels/whatsapp.h"
#include "channels/whatsapp_store.h"
#include "fuzz_support.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzing::text_of(data, size);
  (void)intelligence::read_draft_output(text);
  (void)intelligence::read_briefing_output(text);
  (void)intelligence::read_match_person_output(text);
  static whatsapp::SharedStore store;
  if (auto line = util::parse_json(text)) {
    (void)whatsapp::handle_bridge_line(fuzzing::application().shell(), store, *line);
    if (auto held = store.lock()) {
      static bool stored = false;
      util::Json snapshot = whatsapp::take_snapshot(**held, 16);
      (void)util::dump_compact(snapshot);
      whatsapp::settle(**held, std::move(snapshot), stored = !stored);
      if ((*held)->conversations.size() > 64) **held = whatsapp::Store();
    }
  }
  return 0;
}
