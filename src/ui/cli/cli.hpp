#pragma once

#include <chrono>

#include "actions/progress.hpp"
#include "ui/cli/options.hpp"

namespace ui::cli {

// The command-line installer: parses the arguments, runs the chosen subcommand and prints its
// outcome, or prints help, the version or a usage error instead. Yields the exit status: 0; 1
// after the error line of a failure, or when standard output could not be written; 2 after a
// usage error.
int run(int argc, char** argv);

// Carries out the given subcommand: a listing, or an installation with its progress shown.
actions::InstallationResult execute(Command command);

// How long the progress loop waits on the channel before it looks at the task again. The loop
// wakes at once for every update and when the last sender goes; this only bounds how late it
// notices a task that ended while work it started (a running server) still holds a sender.
inline constexpr std::chrono::milliseconds PROGRESS_POLL_INTERVAL{100};

}  // namespace ui::cli
