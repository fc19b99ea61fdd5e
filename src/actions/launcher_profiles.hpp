#pragma once

// The official launcher's profile file: the installed loader's profile added or updated in it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::client {

// Adds or updates the launcher profile of the installed loader version.
void update_profiles(std::filesystem::path launcher_folder, std::string loader_profile_id,
                     net::manifest::MinecraftVersion game_version,
                     net::meta::LoaderType loader_type, std::uint32_t generation);

// `time` in UTC as RFC 3339 with "Z" and the shortest fraction (none, 3, 6 or 9 digits) that
// keeps every non-zero digit: the form of the profiles' time stamps.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// "data:image/png;base64," and the icon in Base64 without padding.
std::string get_icon_string();

}  // namespace actions::client
