#pragma once

// The level logger. Records carry a target, a module path under the program's root, and are
// written to standard error with their time, level and target.
//
// QUORVEX_INSTALLER_LOG holds the filter: comma-separated directives, each a level
// ("warn") or a target and a level ("quorvex_installer::ui::gui=off"); the most specific
// target prefix decides. Unset, it is "quorvex_installer=info". QUORVEX_INSTALLER_LOG_STYLE is
// "auto" (colour on a terminal), "always" or "never"; NO_COLOR, set and not empty, turns the
// colour of "auto" off.

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace logging {

inline constexpr std::string_view ROOT = "quorvex_installer";
inline constexpr std::string_view GUI = "quorvex_installer::ui::gui";
inline constexpr std::string_view FONT_LOADER = "quorvex_installer::ui::font_loader";
inline constexpr std::string_view CLI = "quorvex_installer::ui::cli";
inline constexpr std::string_view HTTP = "quorvex_installer::net::http";
inline constexpr std::string_view FILES = "quorvex_installer::platform::files";
inline constexpr std::string_view CLIENT = "quorvex_installer::actions::client";
inline constexpr std::string_view META = "quorvex_installer::net::meta";

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Reads the three variables; called once, before anything logs.
void init_from_env();
// The same with explicit values (an empty filter means the default).
void init(std::string_view filter, std::string_view style, bool no_color = false);

// Whether text written on a terminal is coloured, as the style and NO_COLOR that the log was
// set up with decide; the progress bar follows the same setting.
bool colour_on_terminal();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// Runs the writing of each record: given `write_line`, it must call it once. The command line
// sets one while its progress bar is drawn on the same stream, to clear the bar's line first.
using LineWriter = std::function<void(const std::function<void()>& write_line)>;
// Replaces the line writer; an empty one writes records directly.
void set_line_writer(LineWriter writer);

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, Level::Trace))
    write(target, Level::Trace, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, Level::Debug))
    write(target, Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, Level::Info))
    write(target, Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, Level::Warn))
    write(target, Level::Warn, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, Level::Error))
    write(target, Level::Error, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logging
