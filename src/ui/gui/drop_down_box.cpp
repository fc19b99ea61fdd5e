#include "ui/gui/drop_down_box.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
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
  if (events.escape) return false;
  if (events.text_changed) return !events.text_empty;
  if (events.clicked) return !open;
  return open;
}

bool open_after_focus(bool open, const DropDownEvents& events) {
  if (events.lost_focus && !(events.list_shown && events.list_focused)) return false;
  return open;
}

int move_highlight(int highlighted, int step, int count) {
  if (count <= 0) return -1;
  return std::clamp(highlighted + step, 0, count - 1);
}

namespace {

bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key)); }

}  // namespace

DropDownResponse DropDownBox::show() {
  DropDownResponse response;
  if (field_width) ImGui::SetNextItemWidth(*field_width);
  ImGuiInputTextFlags flags =
      select_all_on_focus ? ImGuiInputTextFlags_AutoSelectAll : ImGuiInputTextFlags_None;
  DropDownEvents events;
  events.text_changed = ImGui::InputTextWithHint("##field", hint.c_str(), &text, flags);
  tab_stop();
  events.text_empty = text.empty();
  events.clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  events.lost_focus = ImGui::IsItemDeactivated();
  events.escape = key_pressed(ImGuiKey_Escape);
  const bool typing = ImGui::IsItemActive();
  // Enter ends the field's editing in the same frame; with an entry highlighted it picks it.
  const bool enter =
      events.lost_focus && (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter));
  response.hovered = ImGui::IsItemHovered();
  response.focused = typing;
  ImVec2 min = ImGui::GetItemRectMin();
  ImVec2 max = ImGui::GetItemRectMax();
  response.min_x = min.x, response.min_y = min.y, response.max_x = max.x, response.max_y = max.y;

  std::vector<const std::string*> offered;
  for (const auto& item : items) {
    if (!filter_items || item_matches(item, text)) offered.push_back(&item);
  }
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID highlight_id = ImGui::GetID(list_id);
  int highlighted = events.text_changed ? -1 : storage->GetInt(highlight_id, -1);

  const bool was_open = open;
  open = open_after_input(open, events);

  bool picked = false;
  if (was_open && enter && highlighted >= 0 && highlighted < static_cast<int>(offered.size())) {
    text = *offered[static_cast<std::size_t>(highlighted)];
    picked = true;
    open = false;
  }
  if (typing) {
    // Up and Down belong to the list while it is open, not to moving between the controls.
    ImU32& claimed = ImGui::GetCurrentContext()->ActiveIdUsingNavDirMask;
    const ImU32 vertical = (1u << ImGuiDir_Up) | (1u << ImGuiDir_Down);
    claimed = open ? (claimed | vertical) : (claimed & ~vertical);
  }
  if (open && typing) {
    const int count = static_cast<int>(offered.size());
    if (key_pressed(ImGuiKey_DownArrow)) highlighted = move_highlight(highlighted, 1, count);
    if (key_pressed(ImGuiKey_UpArrow)) highlighted = move_highlight(highlighted, -1, count);
  }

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
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoNav);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // A press on an entry takes the focus from the field in the same frame, before the list
    // window is focused; the press itself counts as the list holding the focus, or the list
    // would close before the release that picks the entry.
    events.list_focused =
        ImGui::IsWindowFocused(ImGuiFocusedFlags_RootWindow) ||
        (ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left));
    for (std::size_t i = 0; i < offered.size(); ++i) {
      const std::string& item = *offered[i];
      const bool lit = static_cast<int>(i) == highlighted;
      ImGui::PushID(item.c_str());
      if (render_item(item, lit)) {
        text = item;
        picked = true;
        open = false;
      }
      if (lit && !ImGui::IsItemVisible()) ImGui::SetScrollHereY();
      ImGui::PopID();
    }
    ImGui::End();
  }
  open = open_after_focus(open, events);
  storage->SetInt(highlight_id, open ? highlighted : -1);

  response.changed = events.text_changed || picked;
  return response;
}

}  // namespace ui::gui
