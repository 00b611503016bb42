// The menu-bar icon: the user's way back to a hidden window and the way to quit. The icon's
// behaviour lives here; the shell only draws it and reports its clicks and menu choices.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/application.h"

namespace tray {

struct ImageCandidate {
  std::filesystem::path path;
  bool dev;  // found in the build-time project folder rather than the resource folder
};

// The icon image candidates in search order: three names in the resource folder (skipped when
// it is empty, i.e. unknown), then the same three in the build-time project folder.
std::vector<ImageCandidate> image_candidates(const std::filesystem::path& resource_dir,
                                             const std::filesystem::path& project_dir);

// Creates the icon with its menu ("Show / Hide", a separator, "Quit Zomet"), the tooltip
// "Zomet" and the first image that decodes; the error is the shell's.
util::Status init(app::Application& application);

}  // namespace tray
