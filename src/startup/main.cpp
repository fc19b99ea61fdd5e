// Entry: brings up the runtime and the logger, fixes the locale and picks the front end.

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "core/log.hpp"
#include "core/version.hpp"
#include "i18n/i18n.hpp"
#include "runtime/runtime.hpp"
#include "ui/cli/cli.hpp"
#include "ui/gui/gui.hpp"

namespace {

constexpr int RUNTIME_FAILURE_STATUS = 101;

// Yields the exit status: the command line's own, or the window's.
int start_installer(int argc, char** argv) {
  if (argc > 1) return ui::cli::run(argc, argv);
  logging::info(logging::ROOT, "Quorvex Installer v{}", VERSION);
  return ui::gui::run();
}

int run_program(int argc, char** argv) {
  try {
    runtime::build();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return RUNTIME_FAILURE_STATUS;
  }
  logging::init_from_env();
  i18n::set_current_locale("en");
  const int status = start_installer(argc, argv);
  // A started server's status is what a service manager that runs `server ... run` acts on.
  return runtime::wait_for_kept_alive().value_or(status);
}

}  // namespace

// The one place the process ends. Abandoned tasks may still be running on their threads, so
// no static destructor may run under them: what was written to the standard streams is
// flushed, and the process ends at once.
int main(int argc, char** argv) {
  const int status = run_program(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
