#pragma once

namespace ui::gui {

// The graphical installer: loads the metadata, then runs the window until it is closed. Yields
// the exit status: 0 once the window has closed, 1 when it could not open.
int run();

}  // namespace ui::gui
