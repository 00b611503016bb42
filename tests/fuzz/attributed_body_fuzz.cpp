// The text of a Messages attributedBody blob: any bytes, never a read past the end.
#include "fuzz_support.h"
#include "sources/attributed_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)imessage::text_from_attributed_body(fuzzing::text_of(data, size));
  return 0;
}
