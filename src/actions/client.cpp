#include "actions/client.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "actions/launcher_profiles.hpp"
#include "actions/paths.hpp"
#include "actions/writer.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "net/maven.hpp"
#include "platform/files.hpp"
#include "text/excerpt.hpp"
#include "text/json.hpp"
#include "text/strings.hpp"

namespace actions::client {

namespace {

namespace fs = std::filesystem;

void check_launcher_folder(const fs::path& launcher_folder) {
  std::error_code error;
  fs::file_status status = fs::status(launcher_folder, error);
  if (error || !fs::exists(status)) {
    throw i18n::translated_error("client.error.directory_does_not_exist",
                                 {{"dir", paths::display(launcher_folder)}});
  }
}

// A launcher starts java in its own folder, so an agent path relative to ours would be resolved
// from there. Links stay as they are: the user's path names the folder the user meant.
fs::path absolute_folder(const fs::path& launcher_folder) {
  std::error_code error;
  fs::path absolute = fs::absolute(launcher_folder, error);
  if (error) throw InstallerError::from_io_error(error);
  return absolute;
}

void remove_version_folder(const fs::path& folder) {
  std::error_code error;
  // A folder whose existence cannot be asked about is treated as absent and left alone.
  if (!fs::exists(fs::symlink_status(folder, error)) || error) return;
  // Whatever the user kept in it goes too, so a debug log shows each removal.
  logging::debug(logging::FILES, "Removing {}", excerpt::of(folder.native()));
  fs::remove_all(folder, error);
  if (error) throw InstallerError::from_io_error(error).about("remove", folder);
}

// The loader's profile inherits from the game's; under one name, one would overwrite the other.
void check_distinct_folders(const std::string& vanilla_name, const std::string& loader_id) {
  if (loader_id != vanilla_name) return;
  throw InstallerError::from_message(
      fmt::format("The loader profile \"{}\" has the name of the game's own version folder",
                  excerpt::of(loader_id)));
}

// Java loads the jar as an agent when the argument leads the JVM arguments.
void add_agent_argument(nlohmann::ordered_json& launch_json, const std::string& argument) {
  if (!launch_json.is_object()) return;
  if (!launch_json.contains("arguments"))
    launch_json["arguments"] = nlohmann::ordered_json::object();
  auto& arguments = launch_json["arguments"];
  if (!arguments.is_object()) return;
  if (!arguments.contains("jvm")) arguments["jvm"] = nlohmann::ordered_json::array();
  auto& jvm = arguments["jvm"];
  if (!jvm.is_array()) return;
  jvm.insert(jvm.begin(), argument);
}

// Installations of the same game version into one launcher share its vanilla folder: the lock,
// held until the profile is written, keeps one from removing that folder while another writes
// into it.
platform::files::FolderLock lock_versions_folder(const fs::path& versions) {
  platform::files::create_folders(versions);
  return platform::files::FolderLock(versions);
}

}  // namespace

void install(InstallationRequest request, Options options, ProgressSender progress) {
  const net::manifest::MinecraftVersion& game_version = request.game_version;
  const net::meta::LoaderType loader_type = request.loader_type;
  const net::meta::Generation& generation = request.generation;
  check_launcher_folder(request.folder);
  const fs::path launcher_folder = absolute_folder(request.folder);
  progress.send({0.2f, i18n::translate("client.info.installation_start",
                                       {{"version", game_version.id},
                                        {"loader", net::meta::display_name(loader_type)},
                                        {"loader_version", request.loader_version.version},
                                        {"destination", paths::display(request.folder)}})});

  std::uint32_t resolved_generation = net::meta::resolve_generation(generation);

  progress.send({0.4f, i18n::translate("client.info.fetching_launch_jsons")});
  auto [vanilla_name, vanilla_json] = net::manifest::fetch_launch_json(game_version, generation);
  paths::check_component(vanilla_name);
  auto [loader_id, loader_json] =
      net::meta::fetch_launch_json(net::meta::LaunchSide::Client, request.intermediary.version,
                                   loader_type, request.loader_version.version, generation);
  paths::check_component(loader_id);
  check_distinct_folders(vanilla_name, loader_id);

  progress.send({0.6f, i18n::translate("client.info.setting_up_destination")});
  std::vector<unsigned char> vrel_jar;
  if (request.include_vrel) vrel_jar = net::maven::get_latest_release_file("vrel");

  // A profile file that cannot be read or replaced fails here, with the launcher folder as it was.
  std::optional<LauncherProfiles> profiles;
  if (options.generate_profile) profiles.emplace(launcher_folder);
  fs::path versions = launcher_folder / "versions";
  const platform::files::FolderLock versions_lock = lock_versions_folder(versions);
  remove_version_folder(versions / vanilla_name);
  remove_version_folder(versions / loader_id);
  DirectoryWriter writer(versions);
  writer.create_dir(vanilla_name);
  writer.create_dir(loader_id);

  if (request.include_vrel) {
    writer.write_file(loader_id + "/vrel.jar", vrel_jar);
    add_agent_argument(loader_json,
                       "-javaagent:" + paths::display(versions / loader_id / "vrel.jar"));
  }

  progress.send({0.8f, i18n::translate("client.info.creating_files")});
  writer.write_file(vanilla_name + "/" + vanilla_name + ".json", strings::bytes_of(vanilla_json));
  const std::string loader_text = json::dump(loader_json);
  writer.write_file(loader_id + "/" + loader_id + ".json", strings::bytes_of(loader_text));

  if (profiles) profiles->update(loader_id, game_version, loader_type, resolved_generation);

  progress.send({1.0f, i18n::translate("client.info.done")});
}

}  // namespace actions::client
