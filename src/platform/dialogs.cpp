#include "platform/dialogs.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/program.hpp"

namespace platform {

void show_message_dialog(std::string_view title, std::string_view message) {
  const std::string t(title);
  const std::string m(message);
  // Both tools end with a status of their own when the dialog is closed by the window manager;
  // any normal end means the user saw it. Without a display they cannot show anything.
  const bool have_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (have_display && run_program({"zenity", "--info", "--no-markup", "--title", t, "--text", m}))
    return;
  if (have_display && run_program({"kdialog", "--title", t, "--msgbox", m})) return;
  std::fprintf(stderr, "%s: %s\n", t.c_str(), m.c_str());
}

}  // namespace platform
