/*
 * Checks strings taken from remote data before they become file names, relative paths, or lines of
 * a manifest or properties file. Every refusal throws an InstallerError quoting an excerpt of the
 * value. has_control and is_component are the shared tests, and check_relative applies
 * is_component to each '/'-separated part.
 */
#include "actions/paths.hpp"

#include <fmt/format.h>

#include <string>

#include "core/errors.hpp"
#include "text/excerpt.hpp"
#include "text/utf8.hpp"

namespace actions::paths {

namespace {

// C0 controls and DEL, and the C1 controls (U+0080 to U+009F) in their UTF-8 form.
bool has_control(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // At the end of the string the next byte counts as 0, so a trailing 0xC2 is not taken as a
    // control. In "a\xC2\x85", the pair 0xC2 0x85 is U+0085 and is refused.
    const auto next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
  }
  return false;
}

// Rejects "", "." and "..", and any name holding '/'.
bool is_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

[[noreturn]] void refuse_control(std::string_view kind, std::string_view value) {
  throw InstallerError::from_message(fmt::format(
      "Invalid {} \"{}\" in remote data: it holds a control character", kind, excerpt::of(value)));
}

}  // namespace

void check_component(std::string_view name) {
  if (has_control(name)) refuse_control("name", name);
  if (!is_component(name)) {
    throw InstallerError::from_message(
        fmt::format("Invalid name \"{}\" in remote data: it must be a single file or folder name",
                    excerpt::of(name)));
  }
}

void check_relative(std::string_view relative) {
  if (has_control(relative)) refuse_control("path", relative);
  bool valid = !relative.empty() && relative.front() != '/';
  // The loop runs while start <= size, so a trailing '/' leaves an empty last part. For example,
  // "a/b/" splits into "a", "b" and "" and fails, and "a//b" fails the same way.
  for (std::size_t start = 0; valid && start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    valid = is_component(relative.substr(start, end - start));
    start = end + 1;
  }
  if (!valid) {
    throw InstallerError::from_message(
        fmt::format("Invalid path \"{}\" in remote data: it must stay inside its folder",
                    excerpt::of(relative)));
  }
}

void check_line(std::string_view value) {
  if (has_control(value)) refuse_control("value", value);
}

std::filesystem::path join_component(const std::filesystem::path& base, std::string_view name) {
  check_component(name);
  return base / std::string(name);
}

// Non-UTF-8 bytes of the native path are replaced rather than refused, so display never throws on
// odd names.
std::string display(const std::filesystem::path& path) { return utf8::to_lossy(path.native()); }

}  // namespace actions::paths
