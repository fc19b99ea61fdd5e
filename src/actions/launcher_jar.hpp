#pragma once

// The server's launcher jar: the embedded launcher archive with a manifest that names the
// game's server jar, the libraries and the loader's launch class.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::server {

// Writes the launcher jar ("fabric-server-launch.jar" or "quilt-server-launch.jar") into the
// server root, around the embedded launcher archive.
void create_launcher_jar(const net::manifest::MinecraftVersion& game_version,
                         const std::filesystem::path& server_root,
                         net::meta::LoaderType loader_type, std::string_view main_class,
                         std::string_view launcher_class,
                         const std::vector<std::filesystem::path>& downloaded_paths,
                         const std::optional<std::filesystem::path>& vrel_jar_path,
                         const std::vector<std::string>& jvm_arguments);

std::string split_artifact(std::string_view coordinates);
std::string wrap_manifest_line(std::string_view line);
std::string read_jar_manifest_attribute(const std::filesystem::path& jar,
                                        std::string_view attribute);

}  // namespace actions::server
