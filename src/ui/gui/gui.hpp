#pragma once

namespace ui::gui {

// The graphical installer: loads the metadata, then runs the window until it is closed.
void run();

}  // namespace ui::gui
