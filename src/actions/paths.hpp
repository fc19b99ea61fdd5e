#pragma once

// Checks for names and paths that come from remote data (version ids, profile ids, library
// coordinates, instance names) before they are joined to a folder on disk, so that they can
// never reach outside it. A rejected value throws InstallerError naming the value.

#include <filesystem>
#include <string>
#include <string_view>

namespace actions::paths {

// `name` must be exactly one path component: not empty, not "." or "..", no '/' and no NUL.
void check_component(std::string_view name);

// `relative` must be a '/'-separated path below its folder: not absolute, no NUL, and every
// part a component as check_component requires (so also no empty part, as in "a//b").
void check_relative(std::string_view relative);

// `base` joined with `name` after check_component.
std::filesystem::path join_component(const std::filesystem::path& base, std::string_view name);

// `path` as UTF-8 text for messages, each malformed byte sequence shown as U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace actions::paths
