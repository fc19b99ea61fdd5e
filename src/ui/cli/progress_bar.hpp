#pragma once

// A terminal progress bar on standard error: "[####>-----] [42%] ", spanning the terminal's
// width, filled part green and the rest cyan, redrawn on a steady tick, with lines printed
// above it. A hidden bar draws nothing and prints none of its lines; on a terminal too narrow
// for it, the bar is left out and its lines still print.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ui::cli {

// Whether the bar may draw: `fd` is a terminal and TERM is set to something but "dumb".
bool terminal_supports_bar(int fd, const char* term);

// The narrowest terminal that the bar fits, at any position.
inline constexpr std::size_t MINIMUM_BAR_COLUMNS = 11;

// The bar's line for `position` out of `length`, exactly `columns` wide, with the colour
// escapes when `colour` is set; no line end. Empty below MINIMUM_BAR_COLUMNS: a longer line
// would wrap, and every redraw would leave the wrapped part behind.
std::string render_bar(std::uint64_t position, std::uint64_t length, std::size_t columns,
                       bool colour);

// The position for a fraction: times 100, cut off, NaN and negatives 0, saturated at the top.
std::uint64_t position_for_fraction(float fraction);

class ProgressBar {
 public:
  // Draws on `stream` (whose terminal width is asked each time) when `visible`, in colour when
  // `colour`. While it is visible, an interrupting signal clears it before the process ends.
  ProgressBar(std::uint64_t length, std::FILE* stream, bool visible, bool colour);
  // The usual form: standard error, visible when it is a terminal and TERM allows it, coloured
  // as the log is.
  explicit ProgressBar(std::uint64_t length);
  ~ProgressBar();

  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void set_position(std::uint64_t position);
  std::uint64_t position() const;
  // Prints `line` above the bar.
  void println(std::string_view line);
  // Runs `write`, which writes on the bar's terminal by other means (standard output, the
  // log), with the bar's line cleared first and the bar drawn again after; otherwise the text
  // would follow the bar on its line and leave it standing above.
  void suspend(const std::function<void()>& write);
  // Redraws every `interval` from a thread of its own until the bar is finished.
  void enable_steady_tick(std::chrono::milliseconds interval);
  // Fills the bar and removes it from the terminal.
  void finish_and_clear();

 private:
  // What removes the bar's line from a terminal `columns` wide, from the cursor on that line.
  std::string erase_locked(std::size_t columns);
  // Writes `text` on the stream at once, and keeps what an interrupting signal writes fitting
  // what it left on the terminal.
  void write_locked(const std::string& text);
  void draw_locked();
  void clear_locked();
  void stop_tick();
  std::size_t columns() const;

  const std::uint64_t length_;
  std::FILE* const stream_;
  const bool visible_;
  const bool colour_;
  mutable std::mutex mutex_;
  std::condition_variable tick_wakeup_;
  std::uint64_t position_ = 0;
  // The terminal's width when the bar on screen was drawn; 0 with none drawn.
  std::size_t drawn_columns_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace ui::cli
