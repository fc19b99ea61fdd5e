// The tab order behind Tab and Shift+Tab (see style.hpp).

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <vector>

#include "ui/gui/style.hpp"

namespace ui::gui {

namespace {

// By ids only: the order outlives the frame it was drawn in.
struct TabStop {
  ImGuiID id = 0;
  ImGuiID root_window = 0;
  bool in_popup = false;
  bool disabled = false;
};

struct TabOrder {
  std::vector<TabStop> drawn;  // this frame's controls, in drawing order
  std::vector<TabStop> previous;
  ImGuiID target = 0;  // the control the focus moves to when it is drawn
  // The control the user worked with last, by mouse or keyboard: the keys move on from it when
  // the focus they see has gone (a click hides it, a closed list takes it along).
  ImGuiID last_used = 0;
  int frame = 0;  // the context's frame count when last seen, to tell a new context
};

TabOrder order;

bool tab_pressed(const ImGuiIO& io) {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab)) && !io.KeyCtrl && !io.KeyAlt;
}

// The stops the keyboard can reach now: under an open popup its own, otherwise the window's.
std::vector<ImGuiID> reachable(const std::vector<TabStop>& stops) {
  const ImGuiWindow* modal = ImGui::GetTopMostPopupModal();
  std::vector<ImGuiID> ids;
  for (const TabStop& stop : stops) {
    if (stop.disabled) continue;
    if (modal ? stop.root_window == modal->ID : !stop.in_popup) ids.push_back(stop.id);
  }
  return ids;
}

// The stop after (or before) the focused one; from none, the first (or the last).
ImGuiID next_stop(const std::vector<ImGuiID>& ids, ImGuiID focused, bool backwards) {
  if (ids.empty()) return 0;
  const auto at = std::find(ids.begin(), ids.end(), focused);
  const auto count = static_cast<std::ptrdiff_t>(ids.size());
  std::ptrdiff_t index = at - ids.begin();
  if (at == ids.end()) {
    index = backwards ? count - 1 : 0;
  } else {
    index = (index + (backwards ? count - 1 : 1)) % count;
  }
  return ids[static_cast<std::size_t>(index)];
}

}  // namespace

void begin_tab_order() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.FrameCount <= order.frame) order = TabOrder{};
  order.frame = g.FrameCount;
  order.previous = std::move(order.drawn);
  order.drawn.clear();
  order.target = 0;
  if (!tab_pressed(g.IO)) return;
  // An open list of a combo box keeps the keys until it is closed.
  const bool list_open = !g.OpenPopupStack.empty() && !ImGui::GetTopMostPopupModal();
  if (list_open) return;
  // The toolkit's own step would land on the next text field instead.
  if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing))
    ImGui::NavMoveRequestCancel();
  // The keys move on from the focus the user sees: the highlighted control or the one in use.
  // The toolkit also keeps one unseen (where a window placed it, or the last click), which
  // is not a place to move on from.
  const bool seen = !g.NavDisableHighlight || g.ActiveId != 0;
  const std::vector<ImGuiID> stops = reachable(order.previous);
  const bool focus_on_stop = std::find(stops.begin(), stops.end(), g.NavId) != stops.end();
  order.target = next_stop(stops, seen && focus_on_stop ? g.NavId : order.last_used, g.IO.KeyShift);
}

void tab_stop() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID id = g.LastItemData.ID;
  if (id == 0) return;
  const ImGuiWindow* root = g.CurrentWindow->RootWindow;
  order.drawn.push_back({id, root->ID, (root->Flags & ImGuiWindowFlags_Modal) != 0,
                         (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0});
  const bool focus_seen = id == g.NavId && !g.NavDisableHighlight;
  if (ImGui::IsItemActivated() || focus_seen) order.last_used = id;
  if (id != order.target) return;
  order.target = 0;
  // Focused as the toolkit's own Tab focuses a control, so that a text field reached this way
  // takes the typing; the highlight shows where the focus went.
  ImGui::SetKeyboardFocusHere(-1);
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
}

bool begin_combo(const char* label, const char* preview) {
  // Once open, the toolkit has begun the list's window and the box is no longer the last item.
  const bool open = ImGui::BeginCombo(label, preview);
  if (!open) tab_stop();
  return open;
}

}  // namespace ui::gui
