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

// The lines that a terminal `columns` wide shows after `output`, those scrolled away included,
// when it starts with `lines` on screen and the cursor after the last of them. Text wraps at the
// right margin the way xterm wraps it: only when a character follows the last column, so a line
// exactly as wide as the terminal leaves the cursor on it until then. "\r" goes back to the
// first column, "\n" down a line, "ESC[nA" up n lines, "ESC[K" erases to the end of the line,
// "ESC[J" to the end of the screen, and other escape sequences (colours) take no room.
inline std::vector<std::string> screen_lines(const std::string& output, std::size_t columns,
                                             std::vector<std::string> lines = {""}) {
  std::size_t row = lines.size() - 1;
  std::size_t column = std::min(lines.back().size(), columns - 1);
  bool wrap_pending = lines.back().size() == columns;
  const auto down = [&] {
    ++row;
    if (lines.size() == row) lines.emplace_back();
  };
  for (std::size_t at = 0; at < output.size(); ++at) {
    const char c = output[at];
    if (c == '\x1b' && at + 1 < output.size() && output[at + 1] == '[') {
      std::size_t end = at + 2;
      while (end < output.size() && (output[end] < 0x40 || output[end] > 0x7e)) ++end;
      const char final = end < output.size() ? output[end] : '\0';
      if ((final == 'K' || final == 'J') && lines[row].size() > column) lines[row].resize(column);
      if (final == 'J') lines.resize(row + 1);
      if (final == 'A') {
        const std::string count = output.substr(at + 2, end - at - 2);
        row -= std::min(row, count.empty() ? std::size_t{1} : std::stoul(count));
        wrap_pending = false;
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

// `lines` as a terminal that rewraps its text shows them once it is `columns` wide.
inline std::vector<std::string> rewrapped(const std::vector<std::string>& lines,
                                          std::size_t columns) {
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    rows.push_back(line.substr(0, columns));
    for (std::size_t at = columns; at < line.size(); at += columns)
      rows.push_back(line.substr(at, columns));
  }
  return rows;
}

}  // namespace testing_support
