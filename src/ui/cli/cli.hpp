#pragma once

namespace ui::cli {

// The command-line installer: parses the arguments, runs the chosen subcommand and prints its
// outcome. Usage errors, help and the version end the process from inside.
void run(int argc, char** argv);

}  // namespace ui::cli
