#pragma once

// Reading what a program drew on a terminal: the progress bar's redraws.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The widest redraw of the progress bar in `screen`, in columns. Each redraw starts with a
// carriage return and an erase, and runs to the next carriage return or line end; colour
// escapes take no column.
inline std::size_t widest_bar_redraw(const std::string& screen) {
  constexpr std::string_view ERASE = "\r\x1b[K";
  std::size_t widest = 0;
  for (std::size_t at = screen.find(ERASE); at != std::string::npos;
       at = screen.find(ERASE, at + 1)) {
    const std::size_t start = at + ERASE.size();
    const std::size_t end = screen.find_first_of("\r\n", start);
    std::string drawn = screen.substr(start, end == std::string::npos ? end : end - start);
    if (drawn.find("%]") == std::string::npos) continue;  // a line printed above the bar
    for (std::size_t escape = drawn.find('\x1b'); escape != std::string::npos;
         escape = drawn.find('\x1b')) {
      drawn.erase(escape, drawn.find('m', escape) + 1 - escape);
    }
    widest = std::max(widest, drawn.size());
  }
  return widest;
}

// The lines that a terminal `columns` wide shows after `output`, those scrolled away included.
// Text wraps at the right margin the way xterm wraps it: only when a character follows the last
// column, so a line exactly as wide as the terminal leaves the cursor on it until then. "\r"
// goes back to the first column, "\n" down a line, "ESC[K" erases to the end of the line, and
// other escape sequences (colours) take no room.
inline std::vector<std::string> screen_lines(const std::string& output, std::size_t columns) {
  std::vector<std::string> lines(1);
  std::size_t row = 0;
  std::size_t column = 0;
  bool wrap_pending = false;
  const auto down = [&] {
    ++row;
    if (lines.size() == row) lines.emplace_back();
  };
  for (std::size_t at = 0; at < output.size(); ++at) {
    const char c = output[at];
    if (c == '\x1b' && at + 1 < output.size() && output[at + 1] == '[') {
      std::size_t end = at + 2;
      while (end < output.size() && (output[end] < 0x40 || output[end] > 0x7e)) ++end;
      if (end < output.size() && output[end] == 'K' && lines[row].size() > column) {
        lines[row].resize(column);
      }
      at = end;
    } else if (c == '\r') {
      column = 0;
      wrap_pending = false;
    } else if (c == '\n') {
      down();
      wrap_pending = false;
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      if (wrap_pending) {
        down();
        column = 0;
        wrap_pending = false;
      }
      if (lines[row].size() <= column) lines[row].resize(column + 1, ' ');
      lines[row][column] = c;
      if (column + 1 == columns) {
        wrap_pending = true;
      } else {
        ++column;
      }
    }
  }
  return lines;
}

}  // namespace testing_support
