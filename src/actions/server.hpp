#pragma once

// Installation of a dedicated server folder, its launcher jar, and starting the server.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/progress.hpp"
#include "actions/request.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::server {

struct Options {
  // Also download the game's own server jar as "server.jar".
  bool download_minecraft = true;
};

// Installs into the server folder `request.folder`.
void install(InstallationRequest request, Options options, ProgressSender progress);

// The installation without its closing message, for callers that go on after it.
void install_path(const InstallationRequest& request, const Options& options,
                  const ProgressSender& progress);

// Downloads one library into `libraries` at its Maven path; yields its absolute path.
std::filesystem::path download_library(std::filesystem::path libraries, std::string name,
                                       std::string url);

// How install_and_run starts the server.
struct RunOptions {
  // Absent: "java" from the search path.
  std::optional<std::filesystem::path> java;
  // Java options put before "-jar"; absent: none.
  std::optional<std::vector<std::string>> extra_arguments;
};

// Installs the server when its launcher jar is missing or made for another game version,
// then starts it with java on this terminal.
InstallationResult install_and_run(InstallationRequest request, RunOptions options,
                                   ProgressSender progress);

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
