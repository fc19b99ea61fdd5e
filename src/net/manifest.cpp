/*
 * Fetches the game version manifest from the web site and, for one game version, its launch JSON,
 * its details and its first LWJGL library. An optional generation picks the path: with one, the
 * manifest sits in a "gen<N>" directory, and without one the plain path is used. The launch JSON
 * gets its "id" replaced by the vanilla profile name, built from the version id and the resolved
 * generation. Loader profiles in meta.cpp inherit from this same name, so the two must stay in
 * step. find_lwjgl_library searches JSON already in hand, while find_lwjgl_url_version fetches the
 * JSON and requires a match.
 */
#include "net/manifest.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "i18n/i18n.hpp"
#include "net/http.hpp"
#include "net/urls.hpp"
#include "text/excerpt.hpp"
#include "text/json.hpp"

namespace net::manifest {

namespace {

// Empty fields are kept: "a::b" gives {"a", "", "b"} and "" gives {""}, so the result is never
// empty. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    // When no separator remains, the substring to npos takes the rest of the text as the last
    // field.
    fields.push_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

}  // namespace

bool MinecraftVersion::is_historical(std::string_view type) {
  return type != "release" && type != "snapshot" && type != "pending";
}

std::string manifest_path(Generation generation) {
  // For example, generation 2 gives "/mc-versions/gen2/version_manifest.json".
  return generation ? fmt::format("/mc-versions/gen{}/version_manifest.json", *generation)
                    : std::string("/mc-versions/version_manifest.json");
}

VersionManifest fetch_versions(Generation generation) {
  return get_json<VersionManifest>(fmt::format("{}{}", urls::WEBSITE, manifest_path(generation)));
}

std::string vanilla_profile_name(std::string_view game_version, Generation generation) {
  // With no generation, resolve_generation asks the metadata server, so this can make a request.
  // "1.20.1" with generation 2 gives "1.20.1-gen2".
  return fmt::format("{}-gen{}", game_version, meta::resolve_generation(generation));
}

std::pair<std::string, std::string> fetch_launch_json(const MinecraftVersion& game_version,
                                                      Generation generation) {
  // The body is read as text rather than through get_json, so a decode failure can carry an
  // excerpt of it.
  const std::string text = get_text_client(CLIENT, game_version.url, MAX_METADATA_SIZE);
  nlohmann::ordered_json launch_json;
  try {
    launch_json = json::parse(text);
  } catch (const InstallerError& error) {
    throw from_http_error("error decoding response body", game_version.url,
                          {error.message, excerpt::of(text)}, InstallerError::Kind::Decode);
  }
  // A valid value that is not an object, such as an array, has no "id" to set and is refused.
  if (!launch_json.is_object()) {
    throw i18n::translated_error("manifest.error.fetching_launch_json");
  }
  std::string profile_name = vanilla_profile_name(game_version.id, generation);
  // Whatever id the server sent is overwritten, so the profile is stored under the name that
  // loader profiles inherit from.
  launch_json["id"] = profile_name;
  return {std::move(profile_name), json::dump(launch_json)};
}

VersionDetails fetch_version_details(const MinecraftVersion& game_version) {
  return get_json<VersionDetails>(game_version.details);
}

std::optional<std::pair<std::string, std::string>> find_lwjgl_library(
    const nlohmann::ordered_json& launch_json) {
  // Each key is checked with contains before operator[], because on a const nlohmann JSON
  // operator[] requires the key to exist.
  if (!launch_json.is_object() || !launch_json.contains("libraries") ||
      !launch_json["libraries"].is_array()) {
    return std::nullopt;
  }
  for (const auto& library : launch_json["libraries"]) {
    if (!library.is_object() || !library.contains("name") || !library["name"].is_string()) continue;
    const auto fields = split(library["name"].get_ref<const std::string&>(), ':');
    // "org.lwjgl:lwjgl:3.3.1" matches with version "3.3.1". "org.lwjgl:lwjgl-glfw:3.3.1" is
    // skipped because its second field differs.
    if (fields.size() < 3 || fields[1] != "lwjgl") continue;
    std::string url;
    // A match with no artifact URL still ends the search, and yields an empty URL.
    if (library.contains("artifact") && library["artifact"].is_object()) {
      const auto& artifact = library["artifact"];
      if (artifact.contains("url") && artifact["url"].is_string())
        url = artifact["url"].get<std::string>();
    }
    return std::pair{std::move(url), std::string(fields[2])};
  }
  return std::nullopt;
}

std::pair<std::string, std::string> find_lwjgl_url_version(const MinecraftVersion& game_version) {
  const auto launch_json = get_json<nlohmann::ordered_json>(game_version.url);
  auto found = find_lwjgl_library(launch_json);
  if (!found) {
    throw i18n::translated_error("manifest.error.no_lwjgl", {{"mc_version", game_version.id}});
  }
  return std::move(*found);
}

}  // namespace net::manifest
