#include "ui/cli/progress_bar.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/log.hpp"
#include "platform/temporaries.hpp"

namespace ui::cli {

namespace {

constexpr std::string_view GREEN = "\x1b[32m";
constexpr std::string_view CYAN = "\x1b[36m";
constexpr std::string_view RESET = "\x1b[0m";
// Carriage return, then erase to the end of the line.
constexpr std::string_view CLEAR_LINE = "\r\x1b[K";
// The echo of a key typed after a bar that fills its line ("^C") starts the next line; from
// there, up to the bar's line and erase to the end of the screen.
constexpr std::string_view CLEAR_LINE_AFTER_ECHO = "\r\x1b[A\x1b[J";
constexpr std::size_t FALLBACK_COLUMNS = 80;

}  // namespace

bool terminal_supports_bar(int fd, const char* term) {
  return isatty(fd) == 1 && term != nullptr && std::strcmp(term, "dumb") != 0;
}

std::uint64_t position_for_fraction(float fraction) {
  const double scaled = static_cast<double>(fraction) * 100.0;
  if (std::isnan(scaled) || scaled <= 0.0) return 0;
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

std::string render_bar(std::uint64_t position, std::uint64_t length, std::size_t columns,
                       bool colour) {
  if (columns < MINIMUM_BAR_COLUMNS) return {};
  // Whole numbers throughout: a quotient in floating point lands just below some percentages.
  const unsigned __int128 done = length == 0 ? 1 : std::min(position, length);
  const unsigned __int128 total = length == 0 ? 1 : length;
  const std::string percent = fmt::format("[{}%] ", static_cast<unsigned>(done * 100 / total));
  // "[", "] " and the percentage take their room; the bar has the rest.
  const std::size_t width = columns - 3 - percent.size();
  const auto filled = static_cast<std::size_t>(done * width / total);
  const std::size_t head = (done > 0 && filled < width) ? 1 : 0;
  const std::size_t rest = width - filled - head;

  std::string line = "[";
  if (colour) line += GREEN;
  line.append(filled, '#');
  line.append(head, '>');
  if (colour) line += fmt::format("{}{}", RESET, CYAN);
  line.append(rest, '-');
  if (colour) line += RESET;
  line += "] " + percent;
  return line;
}

ProgressBar::ProgressBar(std::uint64_t length, std::FILE* stream, bool visible, bool colour)
    : length_(length), stream_(stream), visible_(visible), colour_(colour) {
  if (visible_) platform::files::write_on_interruption(fileno(stream_), CLEAR_LINE, CLEAR_LINE);
}

ProgressBar::ProgressBar(std::uint64_t length)
    : ProgressBar(length, stderr, terminal_supports_bar(STDERR_FILENO, std::getenv("TERM")),
                  logging::colour_on_terminal()) {}

ProgressBar::~ProgressBar() {
  stop_tick();
  if (visible_) platform::files::withdraw_interruption_text();
}

std::size_t ProgressBar::columns() const {
  winsize size{};
  if (ioctl(fileno(stream_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return FALLBACK_COLUMNS;
}

std::string ProgressBar::erase_locked(std::size_t columns) {
  // A terminal that got narrower rewraps the bar's line over several rows, with the cursor on
  // the last; those above it are erased too, or the bar's head would stay behind.
  const std::size_t rows_above =
      drawn_columns_ > columns ? (drawn_columns_ + columns - 1) / columns - 1 : 0;
  drawn_columns_ = 0;
  if (rows_above == 0) return std::string(CLEAR_LINE);
  return fmt::format("\r\x1b[{}A\x1b[J", rows_above);
}

void ProgressBar::write_locked(const std::string& text) {
  // Once an interrupting signal has put the terminal right, a redraw from the tick's thread
  // would put the bar back above the shell's prompt.
  const platform::files::TerminalWrite write;
  if (!write.permitted()) return;
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fflush(stream_);
  platform::files::write_on_interruption(fileno(stream_), CLEAR_LINE,
                                         drawn_columns_ == 0 ? CLEAR_LINE : CLEAR_LINE_AFTER_ECHO);
}

void ProgressBar::draw_locked() {
  if (!visible_ || finished_) return;
  const std::size_t width = columns();
  // One write per redraw: standard error is unbuffered, and the tick redraws ten times a second.
  std::string text = erase_locked(width);
  const std::string bar = render_bar(position_, length_, width, colour_);
  if (!bar.empty()) drawn_columns_ = width;
  write_locked(text + bar);
}

void ProgressBar::clear_locked() { write_locked(erase_locked(columns())); }

void ProgressBar::set_position(std::uint64_t position) {
  std::lock_guard lock(mutex_);
  position_ = position;
  draw_locked();
}

std::uint64_t ProgressBar::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void ProgressBar::println(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!visible_ || finished_) return;
  write_locked(erase_locked(columns()) + std::string(line) + "\n");
  draw_locked();
}

void ProgressBar::suspend(const std::function<void()>& write) {
  std::lock_guard lock(mutex_);
  if (!visible_ || finished_) {
    write();
    return;
  }
  clear_locked();
  write();
  draw_locked();
}

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  if (!visible_ || finished_ || ticker_.joinable()) return;
  ticker_ = std::thread([this, interval] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      draw_locked();
      tick_wakeup_.wait_for(lock, interval, [this] { return stopping_; });
    }
  });
}

void ProgressBar::stop_tick() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  tick_wakeup_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void ProgressBar::finish_and_clear() {
  stop_tick();
  std::lock_guard lock(mutex_);
  if (finished_) return;
  position_ = length_;
  finished_ = true;
  if (!visible_) return;
  clear_locked();
  platform::files::withdraw_interruption_text();
}

}  // namespace ui::cli
