#pragma once

// Generation of a Prism Launcher / MultiMC instance, as a folder or a ZIP archive.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "actions/progress.hpp"
#include "actions/request.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::prism_pack {

struct Options {
  // Put the path of the instance (folder or archive) on the clipboard.
  bool copy_profile_path = false;
  // Write the instance as a ZIP archive rather than a folder.
  bool generate_zip = true;
};

// Writes the instance into the folder `request.folder`.
void install(InstallationRequest request, Options options, ProgressSender progress);

}  // namespace actions::prism_pack
