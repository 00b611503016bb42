// What the Gmail client prints, read as the conversation fetch reads it: a message part's
// attachments, its addresses and its internalDate.
#include "channels/email_fetch.h"
#include "channels/email_records.h"
#include "fuzz_support.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzing::text_of(data, size);
  (void)email::parse_address(text);
  (void)email::timestamp_from_internal_date(text);
  if (auto part = util::parse_json(text)) {
    std::vector<email::Attachment> attachments;
    email::extract_attachments(*part, attachments);
    for (const auto& attachment : attachments) (void)util::dump_compact(email::to_json(attachment));
  }
  return 0;
}
