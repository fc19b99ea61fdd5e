#include "ui/locations.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace ui {

namespace {

namespace fs = std::filesystem;

// HOME when set and not empty, else the home folder of the real user's account entry.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int status = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (status == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return fs::path(found->pw_dir);
  }
}

std::optional<fs::path> current_folder() {
  std::error_code error;
  fs::path folder = fs::current_path(error);
  if (error || folder.empty()) return std::nullopt;
  return folder;
}

// Any failure to read the metadata, a dangling link included, counts as missing.
bool folder_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A path whose bytes are not UTF-8 cannot be shown or typed back, so the root stands in.
std::string to_text(const fs::path& path) {
  const std::string& bytes = path.native();
  return utf8::is_valid(bytes) ? bytes : std::string("/");
}

}  // namespace

std::string dot_minecraft_location() {
  if (auto home = home_folder()) {
    const fs::path standard = *home / ".minecraft";
    const fs::path flatpak = *home / ".var/app/com.mojang.Minecraft/.minecraft";
    if (folder_exists(flatpak) && !folder_exists(standard)) return to_text(flatpak);
    return to_text(standard);
  }
  return to_text(current_folder().value_or("/"));
}

std::string current_location() {
  if (auto folder = current_folder()) return to_text(*folder);
  return to_text(home_folder().value_or("/"));
}

std::string server_location() {
  std::optional<fs::path> base = current_folder();
  if (!base) base = home_folder();
  return to_text(base.value_or("/") / "server");
}

}  // namespace ui
