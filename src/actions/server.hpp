#pragma once

// Installation of a dedicated server folder, its launcher jar, and starting the server.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/progress.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::server {

void install(net::manifest::MinecraftVersion game_version,
             net::meta::IntermediaryVersion intermediary, net::meta::LoaderType loader_type,
             net::meta::LoaderVersion loader_version, std::filesystem::path server_folder,
             net::meta::Generation generation, bool download_minecraft, bool include_vrel,
             ProgressSender progress);

void install_path(const net::manifest::MinecraftVersion& game_version,
                  const net::meta::IntermediaryVersion& intermediary,
                  const net::meta::LoaderType& loader_type,
                  const net::meta::LoaderVersion& loader_version,
                  const std::filesystem::path& server_folder,
                  const net::meta::Generation& generation, const bool& download_minecraft,
                  const bool& include_vrel, const ProgressSender& progress);

// Downloads one library into `libraries` at its Maven path; yields its absolute path.
std::filesystem::path download_library(std::filesystem::path libraries, std::string name,
                                       std::string url);

// Installs the server when its launcher jar is missing or made for another game version,
// then starts it with java on this terminal.
InstallationResult install_and_run(
    net::manifest::MinecraftVersion game_version, net::meta::IntermediaryVersion intermediary,
    net::meta::LoaderType loader_type, net::meta::LoaderVersion loader_version,
    std::filesystem::path server_folder, net::meta::Generation generation, bool include_vrel,
    ProgressSender progress, std::optional<std::filesystem::path> java,
    std::optional<std::vector<std::string>> extra_arguments);

// Whether the launcher jar at `jar` records `game_version_id` as its game version; a missing or
// unreadable jar records none.
bool is_made_for(const std::filesystem::path& jar, std::string_view game_version_id);

// Writes the launcher jar ("fabric-server-launch.jar" or "quilt-server-launch.jar") into the
// server root, around the embedded launcher archive.
void create_launcher_jar(const net::manifest::MinecraftVersion& game_version,
                         const std::filesystem::path& server_root,
                         net::meta::LoaderType loader_type, std::string_view main_class,
                         std::string_view launcher_class,
                         const std::vector<std::filesystem::path>& downloaded_paths,
                         const std::optional<std::filesystem::path>& vrel_jar_path,
                         const std::vector<std::string>& jvm_arguments);

// The launcher jar's helpers.
std::string split_artifact(std::string_view coordinates);
std::string wrap_manifest_line(std::string_view line);
std::string read_jar_manifest_attribute(const std::filesystem::path& jar,
                                        std::string_view attribute);

}  // namespace actions::server
