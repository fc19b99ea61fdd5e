#pragma once

// The XDG desktop portal, reached over the session D-Bus. Everything here answers "nothing"
// when the desktop has no portal, so callers fall back to their defaults.

#include <optional>

namespace platform::portal {

enum class ColorScheme { NoPreference, Dark, Light };

// The desktop's colour-scheme preference (org.freedesktop.appearance color-scheme).
std::optional<ColorScheme> read_color_scheme();

}  // namespace platform::portal
