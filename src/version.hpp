#pragma once

#include <string_view>

// The program's version: the start-up log line, the window title and `--version`.
inline constexpr std::string_view VERSION = "0.5.0";
