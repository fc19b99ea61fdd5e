#pragma once

// Reading what a program drew on a terminal: the progress bar's redraws.

#include <algorithm>
#include <string>
#include <string_view>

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

}  // namespace testing_support
