#include "ui/gui/drop_down_box.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cmath>
#include <codecvt>
#include <locale>

#include "ui/gui/style.hpp"

namespace ui::gui {

std::string unicode_lower(std::string_view text) {
  // C.UTF-8 knows the case mappings of all of Unicode, whatever the process's own locale.
  static const std::locale utf8("C.UTF-8");
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(utf8);
  std::wstring_convert<std::codecvt_utf8<wchar_t>> convert;
  try {
    std::wstring wide = convert.from_bytes(text.data(), text.data() + text.size());
    ctype.tolower(wide.data(), wide.data() + wide.size());
    return convert.to_bytes(wide);
  } catch (const std::range_error&) {
    return std::string(text);
  }
}

bool item_matches(std::string_view item, std::string_view text) {
  return text.empty() || unicode_lower(item).find(unicode_lower(text)) != std::string::npos;
}

bool open_after_input(bool open, const DropDownEvents& events) {
  if (events.text_changed) return !events.text_empty;
  if (events.clicked) return !open;
  return open;
}

bool open_after_focus(bool open, const DropDownEvents& events) {
  if (events.lost_focus && !(events.list_shown && events.list_focused)) return false;
  return open;
}

DropDownResponse DropDownBox::show() {
  DropDownResponse response;
  if (field_width) ImGui::SetNextItemWidth(*field_width);
  ImGuiInputTextFlags flags =
      select_all_on_focus ? ImGuiInputTextFlags_AutoSelectAll : ImGuiInputTextFlags_None;
  DropDownEvents events;
  events.text_changed = ImGui::InputTextWithHint("##field", hint.c_str(), &text, flags);
  events.text_empty = text.empty();
  events.clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  events.lost_focus = ImGui::IsItemDeactivated();
  response.hovered = ImGui::IsItemHovered();
  response.focused = ImGui::IsItemActive();
  ImVec2 min = ImGui::GetItemRectMin();
  ImVec2 max = ImGui::GetItemRectMax();
  response.min_x = min.x, response.min_y = min.y, response.max_x = max.x, response.max_y = max.y;

  open = open_after_input(open, events);

  bool picked = false;
  if (open) {
    events.list_shown = true;
    ImGui::SetNextWindowPos(ImVec2(min.x, max.y));
    const float margin = ImGui::GetStyle().WindowPadding.x;
    if (field_width) {
      const float width = std::floor(*field_width - margin);
      ImGui::SetNextWindowSizeConstraints(
          ImVec2(width, list_min_height.value_or(0)),
          ImVec2(width, ImGui::GetMainViewport()->WorkSize.y - max.y));
    } else if (list_min_height) {
      ImGui::SetNextWindowSizeConstraints(ImVec2(0, *list_min_height), ImVec2(FLT_MAX, FLT_MAX));
    }
    // A window of its own, not an ImGui popup: popups take the keyboard focus from the field.
    ImGui::Begin(list_id, nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                     ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // A press on an entry takes the focus from the field in the same frame, before the list
    // window is focused; the press itself counts as the list holding the focus, or the list
    // would close before the release that picks the entry.
    events.list_focused =
        ImGui::IsWindowFocused(ImGuiFocusedFlags_RootWindow) ||
        (ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left));
    for (const auto& item : items) {
      if (filter_items && !item_matches(item, text)) continue;
      ImGui::PushID(item.c_str());
      if (render_item(item)) {
        text = item;
        picked = true;
        open = false;
      }
      if (ImGui::IsItemFocused() && !ImGui::IsItemVisible()) ImGui::SetScrollHereY();
      ImGui::PopID();
    }
    ImGui::End();
  }
  open = open_after_focus(open, events);

  response.changed = events.text_changed || picked;
  return response;
}

}  // namespace ui::gui
