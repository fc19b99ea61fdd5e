#pragma once

#include <optional>
#include <string>

namespace platform {

// Asks the user for a folder, starting at `start` (the dialog's default when empty), and blocks
// until the dialog is closed. Uses the desktop portal's file chooser where the desktop has one,
// else zenity or kdialog. Nothing when cancelled, when no dialog can be shown, or when the
// chosen path is not UTF-8.
std::optional<std::string> pick_folder(const std::string& start, const std::string& parent_window);

}  // namespace platform
