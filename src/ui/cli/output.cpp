/*
 * Serialises writes to standard output with the progress bar's redraws and records the first write
 * failure for the run's exit status.
 */
#include "ui/cli/output.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/log.hpp"
#include "ui/cli/progress_bar.hpp"

namespace ui::cli {

namespace {

// Guards the two below; the install task writes from a worker thread while the main thread
// shows the bar.
std::mutex output_mutex;
ProgressBar* shown_bar = nullptr;
int first_error = 0;

// Keeps only the first error, so the errno of a failed fwrite is not overwritten by the flush's.
void write_locked(std::string_view text) {
  int error = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) error = errno;
  if (std::fflush(stdout) != 0 && error == 0) error = errno;
  if (first_error == 0) first_error = error;
}

}  // namespace

void print_out(std::string_view text) {
  std::lock_guard lock(output_mutex);
  if (shown_bar != nullptr) {
    // The bar clears its line, this write runs under the bar's lock, and then the bar redraws.
    shown_bar->suspend([text] { write_locked(text); });
  } else {
    write_locked(text);
  }
}

int output_error() {
  std::lock_guard lock(output_mutex);
  return first_error;
}

OutputAroundBar::OutputAroundBar(ProgressBar& bar) {
  {
    std::lock_guard lock(output_mutex);
    shown_bar = &bar;
  }
  logging::set_line_writer(
      [&bar](const std::function<void()>& write_line) { bar.suspend(write_line); });
}

OutputAroundBar::~OutputAroundBar() {
  // The log's writer is reset before the bar pointer is cleared, so neither refers to the bar
  // after this destructor.
  logging::set_line_writer({});
  std::lock_guard lock(output_mutex);
  shown_bar = nullptr;
}

}  // namespace ui::cli
