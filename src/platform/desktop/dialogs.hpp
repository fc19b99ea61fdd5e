#pragma once

#include <string_view>

namespace platform {

// Shows a desktop message dialog with one OK button and blocks until the user closes it.
// Uses zenity or kdialog; when neither reports that it showed the dialog, the title and message
// go to standard error instead, so the user still sees them.
void show_message_dialog(std::string_view title, std::string_view message);

}  // namespace platform
