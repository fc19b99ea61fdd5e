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

// "org.lwjgl3" for LWJGL 3, "org.lwjgl" for the versions before it; `lwjgl_version` is not empty.
std::string lwjgl_uid(std::string_view lwjgl_version);

// Fetches the game's launch JSON and reshapes it into the instance's game component
// ("net.minecraft"), pretty-printed.
std::string fetch_mmc_launch_json(const net::manifest::MinecraftVersion& game_version,
                                  const net::meta::Generation& generation,
                                  std::string_view lwjgl_version,
                                  const nlohmann::ordered_json& loader_launch_json);

}  // namespace actions::prism_pack
