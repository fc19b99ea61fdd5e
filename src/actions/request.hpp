#pragma once

// What every installation action is asked to install, whatever its target. Each action takes
// this, its own options and the progress sender, in that order, so that a front end builds the
// shared part once and a new target adds only its options.

#include <filesystem>

#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions {

struct InstallationRequest {
  net::manifest::MinecraftVersion game_version;
  // The game version's entry in the intermediary list; its version text is the game version
  // name of the loader's launch JSON.
  net::meta::IntermediaryVersion intermediary;
  net::meta::LoaderType loader_type = net::meta::LoaderType::Fabric;
  net::meta::LoaderVersion loader_version;
  // The launcher folder, the server folder or the folder that receives the instance.
  std::filesystem::path folder;
  // Absent: the services' paths without a generation, and the stable generation in names.
  net::meta::Generation generation;
  // Also install the Vrel remapper as a Java agent.
  bool include_vrel = true;
};

}  // namespace actions
