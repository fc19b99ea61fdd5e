#pragma once

// Queries of the project's metadata server: loader versions, intermediary versions and
// generations, extra profile libraries and the loader launch JSON.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace net::meta {

// An intermediary generation; absent means the services' paths without a generation.
using Generation = std::optional<std::uint32_t>;

enum class LoaderType : std::uint8_t { Fabric = 0, Quilt = 1 };

// "fabric" / "quilt": in URLs and options.
std::string_view path_name(LoaderType type);
// "fabric-loader" / "quilt-loader".
std::string_view artifact_name(LoaderType type);
// "Fabric" / "Quilt": in texts.
std::string_view display_name(LoaderType type);
// The name a launcher profile or an instance is shown under.
std::string profile_name(std::uint32_t generation, LoaderType loader_type,
                         std::string_view game_version);

struct LoaderVersion {
  std::string version;
  bool stable = false;
  std::string maven;
  std::string separator;
  std::int32_t build = 0;

  // A version without '-' is stable; the server's own flag is not consulted.
  static bool is_stable(std::string_view version);
};

struct IntermediaryVersion {
  std::string version;
  bool stable = false;
  std::string maven;
};

struct IntermediaryGenerations {
  std::uint32_t latestIntermediaryGeneration = 0;
  std::uint32_t stableIntermediaryGeneration = 0;
};

struct ProfileJsonLibrary {
  std::string name;
  std::string url;
};

enum class LaunchSide : std::uint8_t { Client = 0, Server = 1 };

// "profile" / "server": the last but one word of the launch JSON path.
std::string_view path_word(LaunchSide side);

// "/v3/versions/" and the generation segment: "gen" and the number and '/', or nothing.
std::string versions_path(Generation generation);
// The launch JSON's path on the metadata server; the names go in as one path segment each.
std::string launch_json_path(LaunchSide side, std::string_view game_version, LoaderType loader_type,
                             std::string_view loader_version, Generation generation);
// The game version whose vanilla profile a loader profile inherits from. A game version found
// only under its id and "-client" or "-server" has its intermediary entry under that text, but
// the client installation writes its vanilla profile under the id alone; that is the one
// the loader profile must name to start.
std::string_view vanilla_game_version(std::string_view intermediary_version);
// Points the launch JSON at the vanilla profile and the project's mappings and appends the
// extra libraries. Library elements that are not objects, or whose "name" is not a string,
// are left as served.
void rewrite_launch_json(nlohmann::ordered_json& launch_json, std::string_view vanilla_profile,
                         const std::vector<ProfileJsonLibrary>& extra_libraries);

// Both loaders' lists, Fabric first; a Fabric failure means Quilt is not asked.
std::map<LoaderType, std::vector<LoaderVersion>> fetch_loader_versions(Generation generation);
std::vector<LoaderVersion> fetch_loader_versions_type(LoaderType type, Generation generation);
// Keyed by the entry's version text; a later entry of the same text replaces an earlier one.
std::unordered_map<std::string, IntermediaryVersion> fetch_intermediary_versions(
    Generation generation);
IntermediaryGenerations fetch_intermediary_generations();
// The generation asked for, or else the one the service calls stable.
std::uint32_t resolve_generation(Generation generation);
std::vector<ProfileJsonLibrary> fetch_profile_libraries(Generation generation,
                                                        std::string_view game_version);

// The loader's launch JSON, rewritten onto the project's mappings: yields the profile id as
// served and the changed JSON.
std::pair<std::string, nlohmann::ordered_json> fetch_launch_json(LaunchSide side,
                                                                 std::string_view game_version,
                                                                 LoaderType loader_type,
                                                                 std::string_view loader_version,
                                                                 Generation generation);

}  // namespace net::meta
