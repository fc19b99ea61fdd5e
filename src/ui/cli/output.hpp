#pragma once

// The command line's standard output. Every write is flushed at once, so what a listing or a
// note says is out before anything that follows; a write that fails is remembered, so that the
// run ends as a failure instead of reporting success over an empty file; and while the progress
// bar is drawn, text goes around the bar instead of after it.

#include <string_view>

namespace ui::cli {

class ProgressBar;

// Writes `text` on standard output and flushes it.
void print_out(std::string_view text);

// The error number of the first write to standard output that failed; 0 when none failed.
int output_error();

// While one lives, standard output and the log are written with `bar`'s line cleared first.
class OutputAroundBar {
 public:
  explicit OutputAroundBar(ProgressBar& bar);
  ~OutputAroundBar();
  OutputAroundBar(const OutputAroundBar&) = delete;
  OutputAroundBar& operator=(const OutputAroundBar&) = delete;
};

}  // namespace ui::cli
