#include "ui/gui/gui.hpp"

namespace ui::gui {

void run() {}

}  // namespace ui::gui
