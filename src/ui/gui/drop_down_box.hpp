#pragma once

// A text field with a searchable list of candidates below it. Built for one frame and
// consumed by `show`; the caller keeps the text and the open state between frames. While the
// field has the keyboard, the arrow keys move a highlight over the list and Enter picks the
// highlighted entry.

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
  // Draws one entry, shown highlighted when the keyboard points at it; true when it was clicked.
  std::function<bool(std::string_view item, bool highlighted)> render_item;
  const std::vector<std::string>& items;
  std::string hint;
  bool filter_items = false;
  bool select_all_on_focus = false;
  std::optional<float> field_width;
  std::optional<float> list_min_height;
  bool& open;

  DropDownResponse show();
};

// What happened to the field and its list in one frame, and whether the list is open after it.
struct DropDownEvents {
  bool text_changed = false;
  bool text_empty = false;
  bool clicked = false;
  bool lost_focus = false;
  bool escape = false;
  bool list_shown = false;
  bool list_focused = false;  // the list itself (not one of its entries) holds the focus
};
// Before the list is drawn: Escape closes it; typing opens it when there is text and closes it
// when there is none; otherwise a click toggles it.
bool open_after_input(bool open, const DropDownEvents& events);

// The entry the keyboard points at after Down (+1) or Up (-1) among `count` entries; -1 is none.
int move_highlight(int highlighted, int step, int count);
// After the list is drawn: losing the focus closes it, unless the focus went to the list.
bool open_after_focus(bool open, const DropDownEvents& events);

// Unicode lower case of a UTF-8 text, for matching typed text against entries.
std::string unicode_lower(std::string_view text);

// Whether `item` is offered for the typed `text` when filtering is on.
bool item_matches(std::string_view item, std::string_view text);

}  // namespace ui::gui
