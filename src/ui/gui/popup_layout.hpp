#pragma once

#include <cstddef>

namespace ui::gui {

// The width of button `index` of `count` in a popup's row, from the width still available
// when it is placed: the last takes all of it, the one before half, the first of three a third.
inline float popup_button_width(float available, std::size_t index, std::size_t count) {
  return available / static_cast<float>(count - index);
}

}  // namespace ui::gui
