#include "actions/paths.hpp"

#include <fmt/format.h>

#include <string>

#include "errors.hpp"
#include "strings.hpp"
#include "utf8.hpp"

namespace actions::paths {

namespace {

bool is_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

void check_component(std::string_view name) {
  if (!is_component(name)) {
    throw InstallerError::from_message(
        fmt::format("Invalid name \"{}\" in remote data: it must be a single file or folder name",
                    strings::escape_nul(name)));
  }
}

void check_relative(std::string_view relative) {
  bool valid = !relative.empty() && relative.front() != '/';
  for (std::size_t start = 0; valid && start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    valid = is_component(relative.substr(start, end - start));
    start = end + 1;
  }
  if (!valid) {
    throw InstallerError::from_message(
        fmt::format("Invalid path \"{}\" in remote data: it must stay inside its folder",
                    strings::escape_nul(relative)));
  }
}

std::filesystem::path join_component(const std::filesystem::path& base, std::string_view name) {
  check_component(name);
  return base / std::string(name);
}

std::string display(const std::filesystem::path& path) { return utf8::to_lossy(path.native()); }

}  // namespace actions::paths
