#pragma once

// Reading the clipboard back in tests that put text on it, on a private X display.

#include <chrono>
#include <string>
#include <thread>

#include "platform/program.hpp"
#include "support/virtual_display.hpp"

namespace clipboard_testing {

// Small: the clipboard tools need a display, not a screen.
inline constexpr const char* SCREEN = "320x240x24";

// The tools return once they have the text and take the selection a moment later, from the
// background; so the clipboard is read until it shows `expected`. The minute is a guard against
// a hang only: a loaded machine may start the tool's background part late.
inline std::string read_clipboard(const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string seen;
  for (;;) {
    const auto result = platform::run_program({"xclip", "-selection", "clipboard", "-o"});
    seen = result ? result->output : "";
    if (seen == expected || std::chrono::steady_clock::now() > deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace clipboard_testing
