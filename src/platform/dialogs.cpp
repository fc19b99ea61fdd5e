#include "platform/dialogs.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace platform {

namespace {

// Runs `argv` (looked up in PATH, never through a shell) and waits for it; false when it could
// not be started or did not end normally.
bool run_dialog_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // 127 is the status a spawned program gets when it cannot be executed after all.
  return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

}  // namespace

void show_message_dialog(std::string_view title, std::string_view message) {
  const std::string t(title);
  const std::string m(message);
  // Both tools end with a status of their own when the dialog is closed by the window manager;
  // any normal end means the user saw it. Without a display they cannot show anything.
  const bool have_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (have_display && run_dialog_program({"zenity", "--info", "--no-markup", "--title", t, "--text", m})) return;
  if (have_display && run_dialog_program({"kdialog", "--title", t, "--msgbox", m})) return;
  std::fprintf(stderr, "%s: %s\n", t.c_str(), m.c_str());
}

}  // namespace platform
