// Build-time tool: compresses the interface's build folder into the source of the asset table.
// Usage: zomet_embed_assets BUILD_FOLDER OUTPUT.cpp
#include <cstdio>

#include "platform/asset_build.h"
#include "util/files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zomet_embed_assets BUILD_FOLDER OUTPUT.cpp\n", stderr);
    return 2;
  }
  auto assets = platform::collect_build_assets(argv[1]);
  if (!assets) {
    std::fprintf(stderr, "zomet_embed_assets: %s\n", assets.error().c_str());
    return 1;
  }
  auto source = platform::generate_source(*assets);
  if (!source) {
    std::fprintf(stderr, "zomet_embed_assets: %s\n", source.error().c_str());
    return 1;
  }
  if (auto written = util::files::write_atomic(argv[2], *source); !written) {
    std::fprintf(stderr, "zomet_embed_assets: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
