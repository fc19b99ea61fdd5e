// The instance's game component: the game's launch JSON reshaped for the instance launcher.

#include "actions/prism_game_component.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "actions/prism_pack.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "text/strings.hpp"

namespace actions::prism_pack {

namespace {

using Json = nlohmann::ordered_json;

// The game ships its own ASM, which clashes with the loader's newer one.
constexpr std::string_view ASM_LIBRARY_MARKER = "org.ow2.asm";
// Any main class whose text contains this gets the "texturepacks" trait in fetch_mmc_launch_json.
constexpr std::string_view LAUNCHWRAPPER_MARKER = "launchwrapper";
// Passed to strings::trim on the joined game arguments, so that the space added after the last
// entry does not stay.
constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

// A key that is absent reads as null, so the component keeps every key in its place.
Json value_or_null(const Json& object, std::string_view key) {
  auto found = object.find(key);
  // Returns a copy, so callers may move or store the result without touching `object`.
  return found == object.end() ? Json(nullptr) : *found;
}

// False for anything that is not a string, so a null from value_or_null or a number never matches.
bool string_contains(const Json& value, std::string_view needle) {
  return value.is_string() && value.get_ref<const std::string&>().find(needle) != std::string::npos;
}

Json parse_vanilla(const std::string& text) { return json::parse(text); }

// Copies every library except objects whose "name" string contains ASM_LIBRARY_MARKER; non-object
// entries and entries without a string name are kept, and the order of the rest is unchanged.
Json keep_libraries(const Json& vanilla, std::string_view game_id) {
  auto libraries = vanilla.find("libraries");
  // A missing or non-array "libraries" stops the installation here, naming the game version.
  if (libraries == vanilla.end() || !libraries->is_array()) {
    throw InstallerError::from_message(
        fmt::format("The launch JSON of Minecraft {} has no list of libraries", game_id));
  }
  Json kept = Json::array();
  for (const auto& library : *libraries) {
    if (library.is_object() && string_contains(value_or_null(library, "name"), ASM_LIBRARY_MARKER))
      continue;
    kept.push_back(library);
  }
  return kept;
}

// Returns a reference into `vanilla`, valid only while `vanilla` lives; fetch_mmc_launch_json
// copies it into mainJar before returning.
const Json& client_download(const Json& vanilla, std::string_view game_id) {
  auto downloads = vanilla.find("downloads");
  if (downloads != vanilla.end() && downloads->is_object()) {
    auto client = downloads->find("client");
    if (client != downloads->end() && client->is_object()) return *client;
  }
  throw InstallerError::from_message(
      fmt::format("The launch JSON of Minecraft {} has no client download", game_id));
}

// The game arguments of newer launch JSONs, with the rule-bound entries left out; nullopt when
// the launch JSON has none and its older single string applies.
std::optional<std::string> joined_game_arguments(const Json& vanilla) {
  auto arguments = vanilla.find("arguments");
  if (arguments == vanilla.end() || !arguments->is_object()) return std::nullopt;
  auto game = arguments->find("game");
  if (game == arguments->end() || !game->is_array() || game->empty()) return std::nullopt;
  std::string joined;
  // Non-string entries are skipped and each string gets a trailing space: ["--username",
  // "${auth_player_name}", {rules}] joins to "--username ${auth_player_name} " and the trim
  // removes the last space.
  for (const auto& entry : *game) {
    if (!entry.is_string()) continue;
    joined += entry.get_ref<const std::string&>();
    joined += ' ';
  }
  // If every entry is non-string, this yields an empty string rather than nullopt, so the caller
  // still takes the newer-arguments branch.
  return std::string(strings::trim(joined, WHITESPACE));
}

// Copies the loader launch JSON's arguments.jvm array unchanged; nullopt for a non-object JSON or
// a missing or non-array entry, and then the component gets no "+jvmArgs".
std::optional<Json> loader_jvm_arguments(const Json& loader_launch_json) {
  if (!loader_launch_json.is_object()) return std::nullopt;
  auto arguments = loader_launch_json.find("arguments");
  if (arguments == loader_launch_json.end() || !arguments->is_object()) return std::nullopt;
  auto jvm = arguments->find("jvm");
  if (jvm == arguments->end() || !jvm->is_array()) return std::nullopt;
  return *jvm;
}

}  // namespace

std::string lwjgl_uid(std::string_view lwjgl_version) {
  // Only the first character decides: "3.3.1" gives "org.lwjgl3", "2.9.4" gives "org.lwjgl".
  // front() on an empty view is undefined behaviour, so both callers check for emptiness first.
  return lwjgl_version.front() == '3' ? "org.lwjgl3" : "org.lwjgl";
}

std::string fetch_mmc_launch_json(const net::manifest::MinecraftVersion& game_version,
                                  const net::meta::Generation& generation,
                                  std::string_view lwjgl_version,
                                  const nlohmann::ordered_json& loader_launch_json) {
  // Checked before the launch JSON is fetched, so lwjgl_uid below never sees an empty version.
  if (lwjgl_version.empty()) {
    throw InstallerError::from_message(
        fmt::format("Minecraft {} names no LWJGL version", game_version.id));
  }
  const Json vanilla =
      parse_vanilla(net::manifest::fetch_launch_json(game_version, generation).second);

  Json libraries = keep_libraries(vanilla, game_version.id);
  const Json& client = client_download(vanilla, game_version.id);

  Json traits = Json::array();
  // Traits gathered here are written under "+traits" only when at least one applies.
  if (string_contains(value_or_null(vanilla, "mainClass"), LAUNCHWRAPPER_MARKER)) {
    traits.push_back("texturepacks");
  }
  std::string minecraft_arguments;
  // The newer "arguments.game" list wins over the older "minecraftArguments" string, and only the
  // newer form adds "FirstThreadOnMacOS"; with neither, minecraftArguments stays an empty string.
  if (auto joined = joined_game_arguments(vanilla)) {
    minecraft_arguments = std::move(*joined);
    traits.push_back("FirstThreadOnMacOS");
  } else if (Json legacy = value_or_null(vanilla, "minecraftArguments"); legacy.is_string()) {
    minecraft_arguments = legacy.get<std::string>();
  }

  // Json is ordered_json, so the keys are written in the order they are set here.
  Json component = Json::object();
  component["assetIndex"] = value_or_null(vanilla, "assetIndex");
  component["compatibleJavaMajors"] = Json::array({25, 21, 17, 8});
  component["compatibleJavaName"] = "java-runtime-epsilon";
  component["formatVersion"] = 1;
  component["libraries"] = std::move(libraries);
  component["mainClass"] = value_or_null(vanilla, "mainClass");
  Json main_jar = Json::object();
  main_jar["downloads"] = Json::object({{"artifact", client}});
  main_jar["name"] = fmt::format("com.mojang:minecraft:{}:client", game_version.id);
  component["mainJar"] = std::move(main_jar);
  component["minecraftArguments"] = std::move(minecraft_arguments);
  component["name"] = "Minecraft";
  component["releaseTime"] = value_or_null(vanilla, "releaseTime");
  Json requirement = Json::object();
  requirement["suggests"] = std::string(lwjgl_version);
  requirement["uid"] = lwjgl_uid(lwjgl_version);
  component["requires"] = Json::array({std::move(requirement)});
  component["type"] = value_or_null(vanilla, "type");
  component["uid"] = "net.minecraft";
  component["version"] = game_version.id;
  if (!traits.empty()) component["+traits"] = std::move(traits);
  if (auto jvm = loader_jvm_arguments(loader_launch_json)) component["+jvmArgs"] = std::move(*jvm);

  return json::dump(component, 2);
}

}  // namespace actions::prism_pack
