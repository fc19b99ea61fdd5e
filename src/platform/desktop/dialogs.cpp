/*
 * Tries zenity and then kdialog, but only when posix::has_display() finds a display, and stops at
 * the first that dialog_shown accepts; otherwise it prints "title: message" to standard error.
 */
#include "platform/desktop/dialogs.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/posix.hpp"
#include "platform/program.hpp"

namespace platform {

void show_message_dialog(std::string_view title, std::string_view message) {
  const std::string t(title);
  const std::string m(message);
  if (posix::has_display()) {
    if (dialog_shown(run_program({"zenity", "--info", "--no-markup", "--title", t, "--text", m})))
      return;
    if (dialog_shown(run_program({"kdialog", "--title", t, "--msgbox", m}))) return;
  }
  std::fprintf(stderr, "%s: %s\n", t.c_str(), m.c_str());
}

}  // namespace platform
