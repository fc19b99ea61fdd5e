#pragma once

#include <string_view>

// The services the program talks to. Fixed: no setting or variable overrides them.
namespace net::urls {

inline constexpr std::string_view META = "https://meta.quorvexmc.net";
inline constexpr std::string_view WEBSITE = "https://quorvexmc.net";
inline constexpr std::string_view MAVEN = "https://maven.quorvexmc.net";
// The repository's release root, where the intermediary mappings and Vrel are published.
inline constexpr std::string_view MAVEN_RELEASES = "https://maven.quorvexmc.net/releases";
inline constexpr std::string_view KBT_MODRINTH = "https://modrinth.com/mod/kbt";
inline constexpr std::string_view MOJANG_LIBRARIES = "https://libraries.minecraft.net";

inline constexpr std::string_view USER_AGENT = "quorvex-installer/" QUORVEX_INSTALLER_VERSION;

}  // namespace net::urls
