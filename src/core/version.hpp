#pragma once

#include <string_view>

// The program's version: the start-up log line, the window title and `--version`.
// The build passes it from project(), where alone it is written.
inline constexpr std::string_view VERSION = QUORVEX_INSTALLER_VERSION;
