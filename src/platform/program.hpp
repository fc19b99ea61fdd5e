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
// standard input from /dev/null, and waits for it. Nothing when it cannot be started.
std::optional<ProgramResult> run_program(const std::vector<std::string>& argv);

}  // namespace platform
