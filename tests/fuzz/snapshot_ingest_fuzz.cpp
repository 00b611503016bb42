// A snapshot document from the extension (or a leftover bridge file) ingested into a store in a
// temporary folder; the store keeps what earlier inputs left, as a real one does.
#include <cstdlib>

#include "fuzz_support.h"
#include "store/ingest.h"
#include "store/open.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* db = [] {
    fuzzing::use_temporary_home();
    local_state::Openings openings;
    auto opened = local_state::init(openings);
    if (!opened) std::abort();
    return new local_state::Connection(std::move(*opened));
  }();
  auto document = util::parse_json(fuzzing::text_of(data, size));
  if (!document) return 0;
  (void)local_state::ingest_zomet_json(*db, *document);
  return 0;
}
