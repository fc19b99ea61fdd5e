#pragma once

// The instance's game component ("net.minecraft"), made from the game's launch JSON.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::prism_pack {

// "org.lwjgl3" for LWJGL 3, "org.lwjgl" for the versions before it; `lwjgl_version` is not empty.
std::string lwjgl_uid(std::string_view lwjgl_version);

// Fetches the game's launch JSON and reshapes it into the instance's game component
// ("net.minecraft"), pretty-printed.
std::string fetch_mmc_launch_json(const net::manifest::MinecraftVersion& game_version,
                                  const net::meta::Generation& generation,
                                  std::string_view lwjgl_version,
                                  const nlohmann::ordered_json& loader_launch_json);

}  // namespace actions::prism_pack
