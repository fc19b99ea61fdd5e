#pragma once

// The project's Maven repository: the latest released version and file of an artifact of
// the group net.quorvexmc.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace net::maven {

struct MavenVersion {
  bool isSnapshot = false;
  std::string version;
};

MavenVersion get_latest_version(std::string_view artifact);
std::vector<unsigned char> get_latest_release_file(std::string_view artifact);
// Where the latest released file of `artifact` is downloaded from.
std::string latest_release_url(std::string_view artifact);
void download_latest_release(std::string_view artifact, const std::filesystem::path& path);

}  // namespace net::maven
