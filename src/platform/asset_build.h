// The build-time side of the asset table (platform/asset_table.h): the interface's build folder
// read, compressed and written out as the C++ source that defines the table. Only the build's
// own tool and the tests use it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace platform {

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
