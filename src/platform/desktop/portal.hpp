#pragma once

// The XDG desktop portal, reached over the session D-Bus. Everything here answers "nothing"
// when the desktop has no portal, so callers fall back to their defaults.

#include <optional>
#include <string>

namespace platform::portal {

enum class ColorScheme { NoPreference, Dark, Light };

// The desktop's colour-scheme preference (org.freedesktop.appearance color-scheme).
std::optional<ColorScheme> read_color_scheme();

// The outcome of the portal's folder chooser: absent when the desktop has no portal to ask.
struct FolderChoice {
  std::optional<std::string> path;  // the chosen folder; nothing when cancelled
};

// Shows the portal's file chooser in folder mode, starting at `start` (the portal's default
// when empty), for the window `parent_window` ("x11:<id>", or empty), and waits for the answer.
std::optional<FolderChoice> choose_folder(const std::string& start,
                                          const std::string& parent_window);

}  // namespace platform::portal
