#pragma once

// Running a desktop helper program (a dialog, the browser opener) and waiting for its answer.

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProgramResult {
  int exit_status = -1;  // -1 when it did not end normally
  std::string output;    // what it wrote on its standard output
};

// Runs `argv` (argv[0] looked up in PATH; no shell, so no argument is ever interpreted) with
// standard input from /dev/null, and waits for it. A user's locale that the system lacks is
// replaced by one it has, so that the program still takes text beyond ASCII. Nothing when it
// cannot be started.
std::optional<ProgramResult> run_program(const std::vector<std::string>& argv);

// Whether a dialog program (zenity, kdialog) showed its dialog: both end with 0 when it was
// accepted and 1 when it was closed otherwise. Any other status (zenity's 255 for a display it
// cannot open or an argument it refuses) means that nothing was shown.
bool dialog_shown(const std::optional<ProgramResult>& result);

}  // namespace platform
