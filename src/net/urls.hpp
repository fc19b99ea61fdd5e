#pragma once

#include <string_view>

// The services the program talks to. Fixed: no setting or variable overrides them.
namespace net::urls {

inline constexpr std::string_view META = "https://meta.quorvexmc.net";
inline constexpr std::string_view WEBSITE = "https://quorvexmc.net";
inline constexpr std::string_view MAVEN = "https://maven.quorvexmc.net";
// The repository's release root, where the intermediary mappings and Vrel are published.
inline constexpr std::string_view MAVEN_RELEASES = "https://maven.quorvexmc.net/releases";
// The same root as a library url of a launch JSON: launchers append the Maven path to it as it
// stands, so it ends with '/' like every repository url that the metadata server gives.
inline constexpr std::string_view MAVEN_RELEASES_LIBRARY_URL =
    "https://maven.quorvexmc.net/releases/";
inline constexpr std::string_view KBT_MODRINTH = "https://modrinth.com/mod/kbt";
inline constexpr std::string_view MOJANG_LIBRARIES = "https://libraries.minecraft.net";

inline constexpr std::string_view USER_AGENT = "quorvex-installer/" QUORVEX_INSTALLER_VERSION;

}  // namespace net::urls
