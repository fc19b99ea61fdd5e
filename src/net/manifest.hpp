#pragma once

// The game version manifest of the project's web site, and what it points to: each game
// version's launch JSON and its details.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/meta.hpp"

namespace net::manifest {

using meta::Generation;

struct LatestVersions {
  std::string release;
  std::string snapshot;
  std::string old_beta;
  std::string old_alpha;
  std::string classic_server;
  std::string alpha_server;
  std::string pending;
};

struct MinecraftVersion {
  std::string id;
  std::string type;
  std::string url;
  std::chrono::system_clock::time_point releaseTime;
  std::string details;

  // Every type but "release", "snapshot" and "pending" (compared exactly) is historical.
  static bool is_historical(std::string_view type);
};

struct VersionManifest {
  LatestVersions latest;
  std::vector<MinecraftVersion> versions;
};

struct VersionDownload {
  std::string sha1;
  std::uint32_t size = 0;
  std::string url;
};

struct VersionDownloads {
  std::optional<VersionDownload> client;
  std::optional<VersionDownload> server;
};

struct VersionDetails {
  nlohmann::ordered_json libraries;  // null when absent
  std::string normalizedVersion;
  VersionDownloads downloads;
};

// The manifest's path on the web site for a generation.
std::string manifest_path(Generation generation);
VersionManifest fetch_versions(Generation generation);
// The game version name, "-gen" and the generation (the stable one, fetched, when absent).
std::string vanilla_profile_name(std::string_view game_version, Generation generation);
// The vanilla profile name and the game version's launch JSON with its "id" set to that
// name, serialised compactly with the key order kept.
std::pair<std::string, std::string> fetch_launch_json(const MinecraftVersion& game_version,
                                                      Generation generation);
VersionDetails fetch_version_details(const MinecraftVersion& game_version);
// The URL (possibly empty) and version of the game version's first LWJGL library.
std::pair<std::string, std::string> find_lwjgl_url_version(const MinecraftVersion& game_version);
// The same search in a launch JSON already read: the first library whose name's second
// ':'-separated field is "lwjgl" and that has a third. Names with fewer fields, names that are
// not strings and elements that are not objects are passed over.
std::optional<std::pair<std::string, std::string>> find_lwjgl_library(
    const nlohmann::ordered_json& launch_json);

}  // namespace net::manifest
