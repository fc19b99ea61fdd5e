#pragma once

// Queries of the project's metadata server: loader versions, intermediary versions and
// generations, extra profile libraries and the loader launch JSON.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/records.hpp"

namespace net::meta {

// An intermediary generation; absent means the services' paths without a generation.
using Generation = std::optional<std::uint32_t>;

enum class LoaderType : std::uint8_t { Fabric = 0, Quilt = 1 };

// What the installer knows of a loader. A new loader is a row of LOADERS.
struct Loader {
  LoaderType type;
  std::string_view path_name;      // in URLs and options
  std::string_view artifact_name;  // its versions' list on the metadata server
  std::string_view display_name;   // in texts
  std::string_view instance_uid;   // the instance's loader component
  // The launch JSON's entry that names the class the server launch starts.
  std::string_view launch_class_key;
  // The class the launcher jar starts, which then starts the launch class; empty when the
  // launch class is started directly.
  std::string_view server_launcher_class;
  // The properties entry of the launcher jar that names the launch class; empty for none.
  std::string_view launch_properties_entry;
};

// Every loader, in the order the services are asked and the window lists them.
inline constexpr std::array<Loader, 2> LOADERS = {{
    {.type = LoaderType::Fabric,
     .path_name = "fabric",
     .artifact_name = "fabric-loader",
     .display_name = "Fabric",
     .instance_uid = "net.fabricmc.fabric-loader",
     .launch_class_key = "mainClass",
     .server_launcher_class = "net.fabricmc.loader.launch.server.FabricServerLauncher",
     .launch_properties_entry = "fabric-server-launch.properties"},
    {.type = LoaderType::Quilt,
     .path_name = "quilt",
     .artifact_name = "quilt-loader",
     .display_name = "Quilt",
     .instance_uid = "org.quiltmc.quilt-loader",
     .launch_class_key = "launcherMainClass",
     .server_launcher_class = "",
     .launch_properties_entry = ""},
}};

const Loader& loader(LoaderType type);
// The loader whose path name is `name`, letter case aside.
std::optional<LoaderType> loader_named(std::string_view name);

inline std::string_view path_name(LoaderType type) { return loader(type).path_name; }
inline std::string_view artifact_name(LoaderType type) { return loader(type).artifact_name; }
inline std::string_view display_name(LoaderType type) { return loader(type).display_name; }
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

inline void read(const records::Node& node, LoaderVersion& out, const records::Place& place) {
  const records::ObjectReader object(node, "struct LoaderVersion", place);
  records::field(object, "version", out.version);
  records::field(object, "stable", out.stable);
  records::field(object, "maven", out.maven);
  records::field(object, "separator", out.separator);
  records::field(object, "build", out.build);
}

struct IntermediaryVersion {
  std::string version;
  bool stable = false;
  std::string maven;
};

inline void read(const records::Node& node, IntermediaryVersion& out, const records::Place& place) {
  const records::ObjectReader object(node, "struct IntermediaryVersion", place);
  records::field(object, "version", out.version);
  records::field(object, "stable", out.stable);
  records::field(object, "maven", out.maven);
}

struct IntermediaryGenerations {
  std::uint32_t latestIntermediaryGeneration = 0;
  std::uint32_t stableIntermediaryGeneration = 0;
};

inline void read(const records::Node& node, IntermediaryGenerations& out,
                 const records::Place& place) {
  const records::ObjectReader object(node, "struct IntermediaryGenerations", place);
  records::field(object, "latestIntermediaryGeneration", out.latestIntermediaryGeneration);
  records::field(object, "stableIntermediaryGeneration", out.stableIntermediaryGeneration);
}

struct ProfileJsonLibrary {
  std::string name;
  std::string url;
};

inline void read(const records::Node& node, ProfileJsonLibrary& out, const records::Place& place) {
  const records::ObjectReader object(node, "struct ProfileJsonLibrary", place);
  records::field(object, "name", out.name);
  records::field(object, "url", out.url);
}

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

// Every loader's list, asked in the order of LOADERS; a failure means the next is not asked.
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
