// The interface's assets as the executable carries them: a table keyed by absolute path, each
// stored brotli-compressed and decompressed when the web view asks for it. The build-time tool
// (tools/embed_assets) makes the table's source from the interface's build folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace platform {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view mime;
  const unsigned char* compressed;
  size_t compressed_size;
};

// The table compiled into the executable (defined by the generated source).
std::span<const Asset> embedded_assets();

// The asset at exactly `path`, or null: an unknown path is not answered with the index page.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// The asset's bytes as the build wrote them; a damaged stream is an error.
util::Result<std::string> decompress(const Asset& asset);

// One file of the interface's build folder, read for the table.
struct BuildAsset {
  std::string path;
  std::string mime;
  std::string content;
};

// The build folder's files, which must be exactly "index.html" and one script bundle (".js")
// under "assets/"; any other file, or a missing one, is refused with a text naming it.
util::Result<std::vector<BuildAsset>> collect_build_assets(const std::filesystem::path& folder);

// Brotli at its best quality, for text.
util::Result<std::string> compress(std::string_view content);

// The C++ source that defines embedded_assets() with the given assets compressed.
util::Result<std::string> generate_source(const std::vector<BuildAsset>& assets);

}  // namespace platform
