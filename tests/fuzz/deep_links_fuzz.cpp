// A "zomet:" link handed over by a second launch: the platform it names, then the link handled
// by the running application (a declared connection and the window brought forward).
#include <string>

#include "app/deep_links.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(fuzzing::text_of(data, size));
  (void)app::deep_link_platform(url);
  app::handle_deep_link(fuzzing::application(), url);
  return 0;
}
