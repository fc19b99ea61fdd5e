#pragma once

// Generation of a Prism Launcher / MultiMC instance, as a folder or a ZIP archive.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "actions/progress.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::prism_pack {

void install(net::manifest::MinecraftVersion game_version,
             net::meta::IntermediaryVersion intermediary, net::meta::LoaderVersion loader_version,
             std::filesystem::path output_folder, net::meta::Generation generation,
             ProgressSender progress, net::meta::LoaderType loader_type, bool copy_profile_path,
             bool generate_zip, bool include_vrel);

// "org.lwjgl3" for LWJGL 3, "org.lwjgl" for the versions before it; `lwjgl_version` is not empty.
std::string lwjgl_uid(std::string_view lwjgl_version);

// Fetches the game's launch JSON and reshapes it into the instance's game component
// ("net.minecraft"), pretty-printed.
std::string fetch_mmc_launch_json(const net::manifest::MinecraftVersion& game_version,
                                  const net::meta::Generation& generation,
                                  std::string_view lwjgl_version,
                                  const nlohmann::ordered_json& loader_launch_json);

}  // namespace actions::prism_pack
