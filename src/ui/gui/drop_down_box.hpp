#pragma once

// A text field with a searchable list of candidates below it. Built for one frame and
// consumed by `show`; the caller keeps the text and the open state between frames.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui::gui {

// What `DropDownBox::show` reports about its text field in this frame.
struct DropDownResponse {
  bool changed = false;  // typed into, or an entry was picked
  bool hovered = false;
  bool focused = false;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // the field's rectangle
};

struct DropDownBox {
  std::string& text;
  const char* list_id;
  // Draws one entry; true when it was clicked.
  std::function<bool(std::string_view item)> render_item;
  const std::vector<std::string>& items;
  std::string hint;
  bool filter_items = false;
  bool select_all_on_focus = false;
  std::optional<float> field_width;
  std::optional<float> list_min_height;
  bool& open;

  DropDownResponse show();
};

// Unicode lower case of a UTF-8 text, for matching typed text against entries.
std::string unicode_lower(std::string_view text);

// Whether `item` is offered for the typed `text` when filtering is on.
bool item_matches(std::string_view item, std::string_view text);

}  // namespace ui::gui
