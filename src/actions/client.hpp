#pragma once

// Installation of a loader profile into the official launcher's folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "actions/progress.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::client {

void install(net::manifest::MinecraftVersion game_version,
             net::meta::IntermediaryVersion intermediary, net::meta::LoaderVersion loader_version,
             std::filesystem::path launcher_folder, net::meta::Generation generation,
             ProgressSender progress, net::meta::LoaderType loader_type, bool generate_profile,
             bool include_vrel);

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
