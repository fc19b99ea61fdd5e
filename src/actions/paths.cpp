#include "actions/paths.hpp"

#include <string>

#include <fmt/format.h>

#include "errors.hpp"

namespace actions::paths {

namespace {

// A NUL would end the message early in most places that show it.
std::string shown(std::string_view value) {
  std::string text;
  for (char c : value) {
    if (c == '\0') {
      text += "\\0";
    } else {
      text += c;
    }
  }
  return text;
}

bool is_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

void check_component(std::string_view name) {
  if (!is_component(name)) {
    throw InstallerError::from_message(fmt::format(
        "Invalid name \"{}\" in remote data: it must be a single file or folder name",
        shown(name)));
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
    throw InstallerError::from_message(fmt::format(
        "Invalid path \"{}\" in remote data: it must stay inside its folder", shown(relative)));
  }
}

std::filesystem::path join_component(const std::filesystem::path& base, std::string_view name) {
  check_component(name);
  return base / std::string(name);
}

std::string display(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string text;
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2
                         : lead >= 0xe0 && lead <= 0xef             ? 3
                         : lead >= 0xf0 && lead <= 0xf4             ? 4
                                                                    : 0;
    // The allowed range of the second byte excludes overlong forms and surrogates.
    unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      unsigned char next = byte(i + valid);
      bool in_range = valid == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xbf;
      if (!in_range) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(bytes, i, length);
      i += length;
    } else {
      // A maximal valid prefix of a sequence counts as one malformed sequence.
      text += "\xEF\xBF\xBD";
      i += valid == 0 ? 1 : valid;
    }
  }
  return text;
}

}  // namespace actions::paths
