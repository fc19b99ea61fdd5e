#pragma once

// The project's Maven repository: the latest released version and file of an artifact of
// the group net.quorvexmc.

#include <string>
#include <string_view>
#include <vector>

#include "net/records.hpp"

namespace net::maven {

struct MavenVersion {
  bool isSnapshot = false;
  std::string version;
};

inline void read(const records::Node& node, MavenVersion& out, const records::Place& place) {
  const records::ObjectReader object(node, "struct MavenVersion", place);
  records::field(object, "isSnapshot", out.isSnapshot);
  records::field(object, "version", out.version);
}

MavenVersion get_latest_version(std::string_view artifact);
// The latest released jar of `artifact`, refused unless it is a ZIP archive.
std::vector<unsigned char> get_latest_release_file(std::string_view artifact);
// Where the latest released file of `artifact` is downloaded from.
std::string latest_release_url(std::string_view artifact);

}  // namespace net::maven
