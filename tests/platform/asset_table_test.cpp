// The interface's asset table: what the build-time tool accepts, and that the table compiled
// into the executable gives back the interface build byte for byte.
#include "platform/asset_table.h"
#include "platform/asset_build.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_home.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so a nested name such as assets/nested/a.js works. The unnamed
// stream closes at the end of its statement, so the bytes are on file before the caller goes on.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Binary mode keeps the bytes as they are for the comparison; a file that can't be opened reads as
// an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AssetTable, build_folder_must_hold_exactly_the_page_and_one_bundle) {
  testing_support::TempHome home;
  struct Case {
    std::vector<std::string> files;
    std::string error;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {{"index.html", "assets/index-a1.js"}, ""},
           {{"index.html", "assets/index-a1.js", "assets/index-a1.css"},
            "Unexpected file in the interface build: assets/index-a1.css"},
           {{"index.html", "assets/index-a1.js", "favicon.svg"},
            "Unexpected file in the interface build: favicon.svg"},
           {{"index.html", "assets/a.js", "assets/b.js"},
            "The interface build must hold exactly one script bundle under assets/, found 2"},
           {{"index.html", "assets/nested/a.js"},
            "Unexpected file in the interface build: assets/nested/a.js"},
           {{"assets/a.js"}, "The interface build has no index.html"},
       }) {
    fs::path folder = home.path() / "dist";
    // All cases share this folder. Without the removal, an index.html left by an earlier case
    // would hide the missing page in the last one.
    fs::remove_all(folder);
    for (const auto& file : c.files) write(folder / file, "x");
    auto assets = collect_build_assets(folder);
    if (c.error.empty()) {
      ASSERT_TRUE(assets) << assets.error();
      ASSERT_EQ(assets->size(), 2u);
      // The script comes first although the case lists the page first; the round-trip test below
      // relies on this order when it takes table[0] as the bundle.
      EXPECT_EQ((*assets)[0].path, "/assets/index-a1.js");
      EXPECT_EQ((*assets)[0].mime, "text/javascript");
      EXPECT_EQ((*assets)[1].path, "/index.html");
      EXPECT_EQ((*assets)[1].mime, "text/html");
    } else {
      ASSERT_FALSE(assets);
      EXPECT_EQ(assets.error(), c.error);
    }
  }
  EXPECT_FALSE(collect_build_assets(home.path() / "missing"));
}

TEST(AssetTable, embedded_table_round_trips_the_interface_build) {
  fs::path dist = ZOMET_UI_DIST;
  auto built = collect_build_assets(dist);
  ASSERT_TRUE(built) << built.error();
  auto table = embedded_assets();
  // Equal sizes, with every built path found below, also rule out extra entries in the table.
  ASSERT_EQ(table.size(), built->size());
  for (const BuildAsset& file : *built) {
    const Asset* asset = find_asset(table, file.path);
    ASSERT_NE(asset, nullptr) << file.path;
    EXPECT_EQ(asset->mime, file.mime);
    EXPECT_LT(asset->compressed_size, file.content.size()) << file.path;
    auto content = decompress(*asset);
    ASSERT_TRUE(content) << content.error();
    // substr(1) drops the leading slash: joining dist with "/index.html" would discard dist and
    // give a path from the root.
    EXPECT_EQ(*content, read(dist / file.path.substr(1)));
  }
  // The page names the one bundle the table holds.
  auto page = decompress(*find_asset(table, "/index.html"));
  ASSERT_TRUE(page);
  EXPECT_NE(page->find(std::string(table[0].path)), std::string::npos);
}

TEST(AssetTable, unknown_path_and_damaged_data_are_errors) {
  auto table = embedded_assets();
  // Lookup takes the exact path: "/" does not stand for the page, and the leading slash is
  // required.
  EXPECT_EQ(find_asset(table, "/"), nullptr);
  EXPECT_EQ(find_asset(table, "/missing.html"), nullptr);
  EXPECT_EQ(find_asset(table, "index.html"), nullptr);

  auto compressed = compress("hello, world");
  ASSERT_TRUE(compressed);
  // The first half keeps a valid beginning, so the fault shows only when the data ends early. The
  // asset points into this string, which must outlive it.
  std::string damaged = compressed->substr(0, compressed->size() / 2);
  Asset asset{"/x", "text/plain", reinterpret_cast<const unsigned char*>(damaged.data()),
              damaged.size()};
  auto result = decompress(asset);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Damaged embedded asset: /x");
  // The same bytes uncut must decompress, which ties the error above to the cut and not to the
  // hand-made Asset.
  Asset whole{"/x", "text/plain", reinterpret_cast<const unsigned char*>(compressed->data()),
              compressed->size()};
  EXPECT_EQ(*decompress(whole), "hello, world");
}

}  // namespace
}  // namespace platform
