// Generation of a Prism Launcher / MultiMC instance, as a folder or a ZIP archive.

#include "actions/prism_pack.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "actions/paths.hpp"
#include "actions/prism_game_component.hpp"
#include "actions/writer.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "embedded/icon.hpp"
#include "embedded/templates.hpp"
#include "i18n/i18n.hpp"
#include "net/maven.hpp"
#include "net/urls.hpp"
#include "platform/clipboard.hpp"
#include "platform/files.hpp"
#include "text/excerpt.hpp"
#include "text/strings.hpp"
#include "text/utf8.hpp"

namespace actions::prism_pack {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The Maven artifact whose latest version is looked up for the Vrel patch and its component entry.
constexpr std::string_view VREL_ARTIFACT = "vrel";
// Used both as the Vrel patch's file name under patches/ and as its uid in the components of
// mmc-pack.json.
constexpr std::string_view VREL_UID = "net.quorvexmc.vrel";

void send(const ProgressSender& progress, float fraction, std::string message) {
  progress.send(ProgressUpdate{fraction, std::move(message)});
}

using strings::replace_all;
using strings::text_of;

// Remote values put into JSON text are escaped as string contents, so that a quote or a
// backslash in them cannot change the file's structure; ordinary names come out unchanged.
std::string json_string_contents(std::string_view value) {
  std::string quoted = json::dump(Json(std::string(value)));
  // Dumping a JSON string wraps it in double quotes; dropping the first and last character leaves
  // only the escaped contents, so the value a"b comes back as a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

fs::path create_and_resolve_output_folder(const fs::path& output_folder) {
  std::error_code error;
  // When the existence check itself fails, `error` is overwritten by the canonical call below,
  // which is the one whose failure is reported.
  if (!fs::exists(output_folder, error)) platform::files::create_folders(output_folder);
  // The resolved absolute path is the base of the instance folder or archive, so later joins do
  // not depend on the current directory.
  fs::path base = fs::canonical(output_folder, error);
  if (error) throw InstallerError::from_io_error(error).about("resolve", output_folder);
  return base;
}

std::string intermediary_coordinates(const net::meta::IntermediaryVersion& intermediary) {
  const std::string suffix = ":" + intermediary.version;
  // The maven string must end with ":" plus the version, and the coordinates are the rest: maven
  // "net.fabricmc:intermediary:1.20.1" with version "1.20.1" gives "net.fabricmc:intermediary".
  if (intermediary.maven.size() < suffix.size() || !intermediary.maven.ends_with(suffix)) {
    throw i18n::translated_error("mmc.error.failed_to_retrieve_intermediary_coordinates");
  }
  return intermediary.maven.substr(0, intermediary.maven.size() - suffix.size());
}

struct Lwjgl {
  std::string url;
  std::string version;
  std::string major;
  std::string uid;
};

Lwjgl find_lwjgl(const net::manifest::MinecraftVersion& game_version) {
  auto [url, version] = net::manifest::find_lwjgl_url_version(game_version);
  // An empty version would leave no first character for the major number and for lwjgl_uid.
  if (version.empty()) {
    throw InstallerError::from_message(
        fmt::format("The LWJGL library of Minecraft {} has no version", game_version.id));
  }
  // The major number is just the first character: "3.3.1" gives "3".
  std::string major(1, version.front());
  std::string uid = lwjgl_uid(version);
  return {std::move(url), std::move(version), std::move(major), std::move(uid)};
}

// Fills the embedded pack template by text replacement, escaping each value as JSON string
// contents, then parses it so that install can append components before writing.
Json substitute_mmc_pack(const InstallationRequest& request, const Lwjgl& lwjgl) {
  std::string text(text_of(resources::MMC_PACK_TEMPLATE));
  const auto substitute = [&text](std::string_view placeholder, std::string_view value) {
    text = replace_all(std::move(text), placeholder, json_string_contents(value));
  };
  substitute("${mc_version}", request.game_version.id);
  substitute("${intermediary_ver}", request.intermediary.version);
  substitute("${loader_version}", request.loader_version.version);
  substitute("${loader_name}",
             fmt::format("{} Loader", net::meta::display_name(request.loader_type)));
  substitute("${loader_uid}", net::meta::loader(request.loader_type).instance_uid);
  substitute("${lwjgl_version}", lwjgl.version);
  substitute("${lwjgl_major_ver}", lwjgl.major);
  substitute("${lwjgl_uid}", lwjgl.uid);
  return json::parse(text);
}

// The same placeholder scheme as substitute_mmc_pack, but the text is returned unparsed and
// written out as it is.
std::string substitute_intermediary_patch(const net::manifest::MinecraftVersion& game_version,
                                          const net::meta::IntermediaryVersion& intermediary,
                                          std::string_view coordinates) {
  std::string text(text_of(resources::INTERMEDIARY_PATCH_TEMPLATE));
  text = replace_all(std::move(text), "${mc_version}", json_string_contents(game_version.id));
  text = replace_all(std::move(text), "${intermediary_ver}",
                     json_string_contents(intermediary.version));
  text = replace_all(std::move(text), "${intermediary_maven}", json_string_contents(coordinates));
  return text;
}

// The folder form refuses to write over an instance the user may have played in.
void create_instance_folder(const fs::path& instance_folder) {
  std::error_code error;
  // A failed existence check sets `error` and reads as absent, in which case create_folders is
  // attempted.
  if (fs::exists(instance_folder, error)) {
    throw i18n::translated_error("mmc.error.instance_already_exists");
  }
  platform::files::create_folders(instance_folder);
}

struct ExtraLibrary {
  net::meta::ProfileJsonLibrary source;
  std::string uid;
  std::string artifact;
  std::string version;
};

// group:artifact:version gives the uid group.artifact; with more parts, the artifact is
// everything between the first and the last ':'.
ExtraLibrary split_library(net::meta::ProfileJsonLibrary library) {
  // For "a:b:c:d", first is 1 and last is 5, giving uid "a.b.c", artifact "b:c" and version "d".
  const std::size_t first = library.name.find(':');
  const std::size_t last = library.name.rfind(':');
  // No ':' or only one means fewer than three parts, refused before any substring is taken.
  if (first == std::string::npos || first == last) {
    throw InstallerError::from_message(fmt::format(
        "The library \"{}\" is not named group:artifact:version", excerpt::of(library.name)));
  }
  std::string uid = library.name.substr(0, last);
  for (char& c : uid) {
    if (c == ':') c = '.';
  }
  // The uid becomes a file name under patches/, so it must be a single path component; a '/' in
  // the group or artifact is refused here.
  paths::check_component(uid);
  std::string artifact = library.name.substr(first + 1, last - first - 1);
  std::string version = library.name.substr(last + 1);
  return {std::move(library), std::move(uid), std::move(artifact), std::move(version)};
}

// Any malformed library throws from split_library, so the installation stops before the writer is
// opened.
std::vector<ExtraLibrary> split_libraries(std::vector<net::meta::ProfileJsonLibrary> libraries) {
  std::vector<ExtraLibrary> split;
  split.reserve(libraries.size());
  for (auto& library : libraries) split.push_back(split_library(std::move(library)));
  return split;
}

// Built by formatting text rather than through Json; each value passes through
// json_string_contents so it cannot break out of its string.
std::string library_patch(const ExtraLibrary& library) {
  return fmt::format(
      R"({{"formatVersion": 1, "libraries": [{{"name": "{}","url": "{}"}}], "name": "{}", "type": "release", "uid": "{}", "version": "{}"}})",
      json_string_contents(library.source.name), json_string_contents(library.source.url),
      json_string_contents(library.artifact), json_string_contents(library.uid),
      json_string_contents(library.version));
}

// Written only when the LWJGL URL is not served_by_game_vendor; it declares the same uid and
// version that were substituted into mmc-pack.json.
std::string lwjgl_patch(const Lwjgl& lwjgl) {
  Json patch = Json::object();
  patch["formatVersion"] = 1;
  patch["name"] = "LWJGL " + lwjgl.major;
  patch["type"] = "release";
  patch["uid"] = lwjgl.uid;
  patch["version"] = lwjgl.version;
  return json::dump(patch);
}

// Adds the Vrel jar from the releases Maven as a Java agent of the instance, pinned to the version
// looked up in install.
std::string vrel_patch(const std::string& vrel_version) {
  Json agent = Json::object();
  agent["name"] = fmt::format("net.quorvexmc:vrel:{}", vrel_version);
  agent["url"] = net::urls::MAVEN_RELEASES_LIBRARY_URL;
  Json patch = Json::object();
  patch["formatVersion"] = 1;
  patch["name"] = "Vrel";
  patch["type"] = "release";
  patch["uid"] = VREL_UID;
  patch["version"] = vrel_version;
  patch["+agents"] = Json::array({std::move(agent)});
  return json::dump(patch);
}

Json component_entry(std::string_view name, std::string_view version, std::string_view uid) {
  Json entry = Json::object();
  entry["cachedName"] = name;
  entry["cachedVersion"] = version;
  entry["uid"] = uid;
  return entry;
}

// A plain prefix test; any URL not starting with MOJANG_LIBRARIES gets its own LWJGL patch.
bool served_by_game_vendor(std::string_view lwjgl_url) {
  return lwjgl_url.starts_with(net::urls::MOJANG_LIBRARIES);
}

// The writer, and the archive behind it when there is one, so that the archive can be
// completed (and its failure reported) before success is announced.
struct Output {
  std::unique_ptr<Writer> writer;
  // Points into `writer` when it is a ZipArchiveWriter and is null for the folder form; it does
  // not own, so it is valid only while `writer` lives.
  ZipArchiveWriter* archive = nullptr;
};

Output open_archive(const fs::path& archive_path) {
  std::error_code error;
  // An earlier archive of the same name is replaced; a failed existence check reads as absent and
  // skips the removal.
  if (fs::exists(archive_path, error)) {
    fs::remove(archive_path, error);
    if (error) throw InstallerError::from_io_error(error).about("remove", archive_path);
  }
  // An empty file holds the archive's place; the archive replaces it once it is complete, and
  // only that is logged.
  platform::files::write_file(archive_path, {}, {.logged = false});
  Output output;
  auto archive = std::make_unique<ZipArchiveWriter>(archive_path);
  // The raw pointer is taken before ownership moves into the Writer pointer; the object itself
  // does not move, so the pointer stays valid.
  output.archive = archive.get();
  output.writer = std::move(archive);
  return output;
}

Output open_folder(const fs::path& instance_folder) {
  Output output;
  output.writer = std::make_unique<DirectoryWriter>(instance_folder);
  return output;
}

void write_text(Writer& writer, std::string_view path, std::string_view text) {
  writer.write_file(path, strings::bytes_of(text));
}

void copy_to_clipboard(const fs::path& output_path) {
  try {
    // Only an InstallerError from the clipboard becomes the translated error; other exceptions
    // pass through unchanged.
    platform::set_clipboard_text(utf8::to_lossy(output_path.native()));
  } catch (const InstallerError&) {
    throw i18n::translated_error("mmc.error.failed_to_copy_path");
  }
}

}  // namespace

// Every fetch and template step runs before the writer is opened, so a failure up to then leaves
// at most the empty instance folder of the folder form and no archive placeholder.
void install(InstallationRequest request, Options options, ProgressSender progress) {
  const net::manifest::MinecraftVersion& game_version = request.game_version;
  const net::meta::Generation& generation = request.generation;
  const bool generate_zip = options.generate_zip;
  send(progress, 0.1f,
       i18n::translate("mmc.info.starting_installation",
                       {{"version", game_version.id},
                        {"loader", net::meta::display_name(request.loader_type)},
                        {"loader_version", request.loader_version.version},
                        {"destination", utf8::to_lossy(request.folder.native())}}));
  const fs::path base = create_and_resolve_output_folder(request.folder);

  send(progress, 0.2f, i18n::translate("mmc.info.fetching_version_information"));
  const std::string coordinates = intermediary_coordinates(request.intermediary);
  const Lwjgl lwjgl = find_lwjgl(game_version);
  // Resolved once for the profile name below; the other calls take `generation` itself.
  const std::uint32_t name_generation = net::meta::resolve_generation(generation);

  send(progress, 0.4f, i18n::translate("mmc.info.transforming_templates"));
  Json mmc_pack = substitute_mmc_pack(request, lwjgl);
  const std::string intermediary_patch =
      substitute_intermediary_patch(game_version, request.intermediary, coordinates);
  // The loader's client launch JSON supplies only the "+jvmArgs" of the game component.
  const auto loader_launch_json =
      net::meta::fetch_launch_json(net::meta::LaunchSide::Client, request.intermediary.version,
                                   request.loader_type, request.loader_version.version, generation)
          .second;
  const std::string game_component =
      fetch_mmc_launch_json(game_version, generation, lwjgl.version, loader_launch_json);

  const std::string name =
      net::meta::profile_name(name_generation, request.loader_type, game_version.id);
  // The folder's (or archive's) name, and a line of instance.cfg.
  paths::check_component(name);
  // With the name checked as one component, both forms stay directly inside `base`, as
  // "<name>.zip" or as the folder "<name>".
  const fs::path output_path = generate_zip ? base / (name + ".zip") : base / name;
  // Only the folder form refuses an existing target; the archive form replaces an existing archive
  // in open_archive.
  if (!generate_zip) create_instance_folder(output_path);

  send(progress, 0.5f, i18n::translate("mmc.info.fetching_library_information"));
  // Looked up even when include_vrel is false; the version is used only when it is true.
  const std::string vrel_version = net::maven::get_latest_version(VREL_ARTIFACT).version;
  const std::vector<ExtraLibrary> libraries =
      split_libraries(net::meta::fetch_profile_libraries(generation, game_version.id));
  send(progress, 0.6f,
       i18n::translate("mmc.info.found_library_upgrades", {{"num_libraries", libraries.size()}}));
  send(progress, 0.65f,
       i18n::translate(generate_zip ? "mmc.info.generating_instance_zip"
                                    : "mmc.info.generating_output_files"));

  Output output = generate_zip ? open_archive(output_path) : open_folder(output_path);
  Writer& writer = *output.writer;
  // The profile name goes into instance.cfg unescaped; the check_component above keeps it free of
  // line breaks.
  write_text(
      writer, "instance.cfg",
      replace_all(std::string(text_of(resources::INSTANCE_CFG_TEMPLATE)), "${profile_name}", name));
  writer.write_file("quorvex.png", resources::ICON_PNG);
  writer.create_dir("patches");
  write_text(writer, "patches/net.fabricmc.intermediary.json", intermediary_patch);
  write_text(writer, "patches/net.minecraft.json", game_component);

  send(progress, 0.75f, i18n::translate("mmc.info.adding_library_components"));
  // operator[] would create "components" as null if the template lacked it, and push_back then
  // turns a null into an array.
  Json& components = mmc_pack["components"];
  for (const auto& library : libraries) {
    // Each patch file is named by its uid, which split_library has checked as one component.
    write_text(writer, fmt::format("patches/{}.json", library.uid), library_patch(library));
    components.push_back(component_entry(library.artifact, library.version, library.uid));
  }
  if (!served_by_game_vendor(lwjgl.url)) {
    write_text(writer, fmt::format("patches/{}.json", lwjgl.uid), lwjgl_patch(lwjgl));
  }
  if (request.include_vrel) {
    write_text(writer, fmt::format("patches/{}.json", VREL_UID), vrel_patch(vrel_version));
    components.push_back(component_entry("Vrel", vrel_version, VREL_UID));
  }
  // Written last, since mmc_pack is complete only after every component has been appended.
  write_text(writer, "mmc-pack.json", json::dump(mmc_pack, 2));

  // A failure in finishing the archive stops here, before the path is copied or success is sent.
  if (output.archive != nullptr) output.archive->finish();
  if (options.copy_profile_path) copy_to_clipboard(output_path);
  send(progress, 1.0f, i18n::translate("mmc.info.done"));
}

}  // namespace actions::prism_pack
