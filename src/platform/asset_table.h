// The interface's assets as the page's servers carry them (the window module and the test
// shells, never the native messaging host): a table keyed by absolute path, each stored
// brotli-compressed and decompressed when the web view asks for it. The build-time tool
// (tools/embed_assets, platform/asset_build.h) makes the table's source from the interface's
// build folder.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace platform {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view mime;
  const unsigned char* compressed;
  size_t compressed_size;
};

// The table compiled into the page's server (defined by the generated source).
std::span<const Asset> embedded_assets();

// The asset at exactly `path`, or null: an unknown path is not answered with the index page.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// The asset's bytes as the build wrote them; a damaged stream is an error.
util::Result<std::string> decompress(const Asset& asset);

}  // namespace platform
