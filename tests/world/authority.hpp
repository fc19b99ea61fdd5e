#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace world {

// The PEM files of a throwaway certificate authority and of one server certificate it signed.
struct Authority {
  std::filesystem::path ca_file;
  std::filesystem::path certificate_file;
  std::filesystem::path key_file;
};

// Makes a new authority and a server certificate naming every host (and 127.0.0.1, localhost)
// in `dir`. Keys are made anew each time, so no certificate outlives its world. Throws
// std::runtime_error with OpenSSL's reason on failure.
Authority make_authority(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

}  // namespace world
