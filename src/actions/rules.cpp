/*
 * Decides which game versions a listing shows, and names a loader's server launch jar from its
 * path name.
 */
#include "actions/rules.hpp"

#include <fmt/format.h>

namespace actions::rules {

bool is_listed(const net::manifest::MinecraftVersion& version, bool show_snapshots,
               bool show_historical) {
  // With both flags set every type is listed, even one that is neither release, snapshot nor
  // historical.
  return (show_snapshots && show_historical) || version.type == "release" ||
         (show_snapshots && version.type == "snapshot") ||
         (show_historical && net::manifest::MinecraftVersion::is_historical(version.type));
}

std::string launcher_jar_name(net::meta::LoaderType loader_type) {
  return fmt::format("{}-server-launch.jar", net::meta::path_name(loader_type));
}

}  // namespace actions::rules
