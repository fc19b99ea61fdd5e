#pragma once

// The official launcher's profile file: the installed loader's profile added or updated in it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "net/manifest.hpp"
#include "net/meta.hpp"
#include "platform/files.hpp"

namespace actions::client {

// The launcher folder's profile file, read and checked when it is opened, so that a file that
// cannot be read or replaced fails an installation before anything is written. The launcher
// folder stays locked while it is open: concurrent installations never drop each other's profile.
class LauncherProfiles {
 public:
  explicit LauncherProfiles(const std::filesystem::path& launcher_folder);

  // Adds or updates the launcher profile of the installed loader version and replaces the file.
  void update(const std::string& loader_profile_id,
              const net::manifest::MinecraftVersion& game_version,
              net::meta::LoaderType loader_type, std::uint32_t generation);

 private:
  platform::files::UserFile file_;
  platform::files::FolderLock lock_;
  nlohmann::ordered_json document_;
};

// `time` in UTC as RFC 3339 with "Z" and the shortest fraction (none, 3, 6 or 9 digits) that
// keeps every non-zero digit: the form of the profiles' time stamps.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// "data:image/png;base64," and the icon in Base64 without padding.
std::string get_icon_string();

}  // namespace actions::client
