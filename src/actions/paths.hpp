#pragma once

// Checks for names and paths that come from remote data (version ids, profile ids, library
// coordinates, instance names) before they are joined to a folder on disk, so that they can
// never reach outside it, and for values that become a line of a text file (a JAR manifest), so
// that they cannot add lines of their own. A rejected value throws InstallerError naming the
// value.

#include <filesystem>
#include <string>
#include <string_view>

namespace actions::paths {

// `name` must be exactly one path component: not empty, not "." or "..", no '/' and no control
// character (NUL, CR and LF included).
void check_component(std::string_view name);

// `relative` must be a '/'-separated path below its folder: not absolute, no control character,
// and every part a component as check_component requires (so also no empty part, as in "a//b").
void check_relative(std::string_view relative);

// `value` must hold no control character, so that it stays on its one line.
void check_line(std::string_view value);

// `base` joined with `name` after check_component.
std::filesystem::path join_component(const std::filesystem::path& base, std::string_view name);

// `path` as UTF-8 text for messages, each malformed byte sequence shown as U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace actions::paths
