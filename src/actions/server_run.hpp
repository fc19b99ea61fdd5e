#pragma once

// Starting the installed server: installed first when its launcher jar is missing or made for
// another game version, then run with java on this terminal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/progress.hpp"
#include "actions/request.hpp"

namespace actions::server {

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

}  // namespace actions::server
