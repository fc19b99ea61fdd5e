/*
 * Queries the metadata server for loader lists, intermediary lists and generations, and library
 * lists, and fetches a loader's launch JSON. Every path starts with versions_path, so an absent
 * generation reaches the server's plain paths and a present one a "gen<N>/" subtree.
 * fetch_launch_json fetches the JSON and keeps the served id. It then points "inheritsFrom" at the
 * vanilla profile that manifest.cpp names, renames the two known intermediary libraries to the
 * project's and appends the server's extra libraries for the game version. Lookups by loader type
 * go through the LOADERS table.
 */
#include "net/meta.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "net/http.hpp"
#include "net/manifest.hpp"
#include "net/urls.hpp"
#include "text/ascii.hpp"
#include "text/strings.hpp"

namespace net::meta {

namespace {

constexpr std::string_view REPLACEMENT_PREFIX = "net.quorvexmc:nivarol-intermediary";
constexpr std::string_view FABRIC_INTERMEDIARY = "net.fabricmc:intermediary";
constexpr std::string_view QUILT_HASHED = "org.quiltmc:hashed";

std::string meta_url(std::string_view path) { return fmt::format("{}{}", urls::META, path); }

// Renames a loader's own intermediary library to the project's mappings and serves it from
// the project's repository.
void rewrite_library(nlohmann::ordered_json& library) {
  if (!library.is_object()) return;
  const auto name = library.find("name");
  if (name == library.end() || !name->is_string()) return;
  const std::string served = name->get<std::string>();
  // Only the start of the name is tested, and the first matching prefix wins. "<prefix>:1.20.1"
  // becomes REPLACEMENT_PREFIX followed by ":1.20.1".
  for (const std::string_view prefix : {FABRIC_INTERMEDIARY, QUILT_HASHED}) {
    if (served.starts_with(prefix)) {
      *name = strings::replace_all(served, prefix, REPLACEMENT_PREFIX);
      // "url" is set or overwritten, so the renamed library is fetched from the project's
      // repository.
      library["url"] = urls::MAVEN_RELEASES_LIBRARY_URL;
      return;
    }
  }
}

}  // namespace

const Loader& loader(LoaderType type) {
  for (const Loader& known : LOADERS) {
    if (known.type == type) return known;
  }
  // Any LoaderType value without a row in LOADERS ends here, and so do path_name, artifact_name
  // and display_name for it.
  throw InstallerError::from_message("Unsupported loader type!");
}

std::optional<LoaderType> loader_named(std::string_view name) {
  // The name is lowered before comparing, so an upper-case option still matches. A path name
  // written with capitals in LOADERS could never match.
  const std::string lower = ascii::to_lower(name);
  for (const Loader& known : LOADERS) {
    if (known.path_name == lower) return known.type;
  }
  return std::nullopt;
}

std::string profile_name(std::uint32_t generation, LoaderType loader_type,
                         std::string_view game_version) {
  return fmt::format("Quorvex Gen{} {} {}", generation, display_name(loader_type), game_version);
}

std::uint32_t resolve_generation(Generation generation) {
  // An explicit generation, even 0, is used as given. Only an absent one costs a request.
  if (generation) return *generation;
  const std::uint32_t stable = fetch_intermediary_generations().stableIntermediaryGeneration;
  logging::debug(logging::META, "Stable intermediary generation {}", stable);
  return stable;
}

std::string_view path_word(LaunchSide side) {
  return side == LaunchSide::Client ? "profile" : "server";
}

bool LoaderVersion::is_stable(std::string_view version) {
  // For example, "0.15.0" is stable and "0.15.0-beta.1" is not.
  return version.find('-') == std::string_view::npos;
}

std::string versions_path(Generation generation) {
  return generation ? fmt::format("/v3/versions/gen{}/", *generation)
                    : std::string("/v3/versions/");
}

std::map<LoaderType, std::vector<LoaderVersion>> fetch_loader_versions(Generation generation) {
  std::map<LoaderType, std::vector<LoaderVersion>> versions;
  // The result is a std::map, so iterating it follows LoaderType order, not the order of LOADERS.
  for (const Loader& known : LOADERS) {
    versions[known.type] = fetch_loader_versions_type(known.type, generation);
  }
  return versions;
}

std::vector<LoaderVersion> fetch_loader_versions_type(LoaderType type, Generation generation) {
  return get_json<std::vector<LoaderVersion>>(
      meta_url(versions_path(generation) + std::string(artifact_name(type))));
}

std::unordered_map<std::string, IntermediaryVersion> fetch_intermediary_versions(
    Generation generation) {
  auto list = get_json<std::vector<IntermediaryVersion>>(
      meta_url(versions_path(generation) + "intermediary"));
  std::unordered_map<std::string, IntermediaryVersion> versions;
  versions.reserve(list.size());
  for (auto& entry : list) {
    // The key is copied before `entry` is moved from; moving first would leave the key empty.
    std::string key = entry.version;
    versions.insert_or_assign(std::move(key), std::move(entry));
  }
  return versions;
}

IntermediaryGenerations fetch_intermediary_generations() {
  return get_json<IntermediaryGenerations>(meta_url("/v3/versions/intermediary_generations"));
}

std::vector<ProfileJsonLibrary> fetch_profile_libraries(Generation generation,
                                                        std::string_view game_version) {
  return get_json<std::vector<ProfileJsonLibrary>>(
      meta_url(versions_path(generation) + "libraries/" + path_segment(game_version)));
}

std::string launch_json_path(LaunchSide side, std::string_view game_version, LoaderType loader_type,
                             std::string_view loader_version, Generation generation) {
  // Client, "1.20.1", path name "p", "0.15.0" and generation 2 give
  // "/v3/versions/gen2/p-loader/1.20.1/0.15.0/profile/json", provided path_segment leaves those
  // names unchanged.
  return fmt::format("{}{}-loader/{}/{}/{}/json", versions_path(generation), path_name(loader_type),
                     path_segment(game_version), path_segment(loader_version), path_word(side));
}

std::string_view vanilla_game_version(std::string_view intermediary_version) {
  for (const std::string_view suffix : {"-client", "-server"}) {
    // The strict size test leaves a bare "-client" unchanged instead of returning empty text.
    // "1.20.1-server" gives "1.20.1".
    if (intermediary_version.size() > suffix.size() && intermediary_version.ends_with(suffix)) {
      return intermediary_version.substr(0, intermediary_version.size() - suffix.size());
    }
  }
  return intermediary_version;
}

void rewrite_launch_json(nlohmann::ordered_json& launch_json, std::string_view vanilla_profile,
                         const std::vector<ProfileJsonLibrary>& extra_libraries) {
  // "inheritsFrom" is set before the libraries check, so it is written even when the early return
  // follows.
  launch_json["inheritsFrom"] = vanilla_profile;
  const auto libraries = launch_json.find("libraries");
  // Without a "libraries" array, the extra libraries are not appended either.
  if (libraries == launch_json.end() || !libraries->is_array()) return;
  for (auto& library : *libraries) rewrite_library(library);
  // Extras are appended after the rename loop, so they are never renamed.
  for (const auto& extra : extra_libraries) {
    nlohmann::ordered_json added = nlohmann::ordered_json::object();
    added["name"] = extra.name;
    added["url"] = extra.url;
    libraries->push_back(std::move(added));
  }
}

std::pair<std::string, nlohmann::ordered_json> fetch_launch_json(LaunchSide side,
                                                                 std::string_view game_version,
                                                                 LoaderType loader_type,
                                                                 std::string_view loader_version,
                                                                 Generation generation) {
  auto launch_json = get_json<nlohmann::ordered_json>(
      meta_url(launch_json_path(side, game_version, loader_type, loader_version, generation)));
  // contains is checked first, because operator[] on this non-const JSON would insert a null "id".
  if (!launch_json.is_object() || !launch_json.contains("id") || !launch_json["id"].is_string()) {
    throw i18n::translated_error("meta.error.launch_json_no_id");
  }
  // The served id is returned as is, unlike manifest::fetch_launch_json, which replaces it.
  std::string profile_id = launch_json["id"].get<std::string>();
  const std::string vanilla_profile =
      manifest::vanilla_profile_name(vanilla_game_version(game_version), generation);
  const auto extra_libraries = fetch_profile_libraries(generation, game_version);
  rewrite_launch_json(launch_json, vanilla_profile, extra_libraries);
  return {std::move(profile_id), std::move(launch_json)};
}

}  // namespace net::meta
