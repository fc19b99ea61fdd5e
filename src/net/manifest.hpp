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
#include "net/records.hpp"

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

inline void read(const records::Node& node, LatestVersions& out, const records::Place& place) {
  const records::ObjectReader object(node, "struct LatestVersions", place);
  records::field(object, "release", out.release);
  records::field(object, "snapshot", out.snapshot);
  records::field(object, "old_beta", out.old_beta);
  records::field(object, "old_alpha", out.old_alpha);
  records::field(object, "classic_server", out.classic_server);
  records::field(object, "alpha_server", out.alpha_server);
  records::field(object, "pending", out.pending);
}

struct MinecraftVersion {
  std::string id;
  std::string type;
  std::string url;
  std::chrono::system_clock::time_point releaseTime;
  std::string details;

  // Every type but "release", "snapshot" and "pending" (compared exactly) is historical.
  static bool is_historical(std::string_view type);
};

inline void read(const records::Node& node, MinecraftVersion& out, const records::Place& place) {
  const records::ObjectReader object(node, "struct MinecraftVersion", place);
  records::field(object, "id", out.id);
  records::field(object, "type", out.type);
  records::field(object, "url", out.url);
  records::field(object, "releaseTime", out.releaseTime);
  records::field(object, "details", out.details);
}

struct VersionManifest {
  LatestVersions latest;
  std::vector<MinecraftVersion> versions;
};

inline void read(const records::Node& node, VersionManifest& out, const records::Place& place) {
  const records::ObjectReader object(node, "struct VersionManifest", place);
  records::field(object, "latest", out.latest);
  records::field(object, "versions", out.versions);
}

struct VersionDownload {
  std::string sha1;
  std::uint32_t size = 0;
  std::string url;
};

inline void read(const records::Node& node, VersionDownload& out, const records::Place& place) {
  const records::ObjectReader object(node, "struct VersionDownload", place);
  records::field(object, "sha1", out.sha1);
  records::field(object, "size", out.size);
  records::field(object, "url", out.url);
}

struct VersionDownloads {
  std::optional<VersionDownload> client;
  std::optional<VersionDownload> server;
};

inline void read(const records::Node& node, VersionDownloads& out, const records::Place& place) {
  const records::ObjectReader object(node, "struct VersionDownloads", place);
  records::optional_field(object, "client", out.client);
  records::optional_field(object, "server", out.server);
}

struct VersionDetails {
  nlohmann::ordered_json libraries;  // null when absent
  std::string normalizedVersion;
  VersionDownloads downloads;
};

inline void read(const records::Node& node, VersionDetails& out, const records::Place& place) {
  const records::ObjectReader object(node, "struct VersionDetails", place);
  const records::Node* libraries = object.find("libraries");
  out.libraries = libraries == nullptr ? nlohmann::ordered_json() : records::to_json(*libraries);
  records::field(object, "normalizedVersion", out.normalizedVersion);
  records::field(object, "downloads", out.downloads);
}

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
