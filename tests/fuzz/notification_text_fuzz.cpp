// The texts of a notification record's property list, binary or XML: any bytes, no crash, no
// overflow of the stack and no runaway expansion in the property-list library.
#include "fuzz_support.h"
#include "sources/notification_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)notifications::read_notification_text(fuzzing::text_of(data, size));
  return 0;
}
