// The environment row, the game version row and the filter behind the version list.

#include <imgui.h>

#include <algorithm>

#include "actions/rules.hpp"
#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/drop_down_box.hpp"
#include "ui/gui/style.hpp"
#include "ui/gui/targets.hpp"

namespace ui::gui {

using i18n::translate;

namespace {

// Draws one radio button, shown as selected while `mode` equals `value`; a click stores `value`
// into `mode` and returns true, so a caller can OR the results of several buttons into one flag.
// `tab_stop` follows the widget, as it does after each checkbox in this file.
bool radio(const std::string& label, Mode& mode, Mode value) {
  bool clicked = ImGui::RadioButton(label.c_str(), mode == value);
  tab_stop();
  if (clicked) mode = value;
  return clicked;
}

}  // namespace

void App::add_environment_options() {
  // A radio button's circle is as tall as a frame: two points less padding above and below
  // make it four points smaller.
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  // Pushed before the buttons and popped right after the loop, so only this row gets the smaller
  // padding. The `std::max` keeps the vertical padding at zero or more when the style's padding is
  // under two points.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(padding.x, std::max(0.0f, padding.y - pt(2))));
  // Kept so that the list is filtered again only when the selection really changed; clicking the
  // button that is already selected reports a click but leaves `mode` as it was.
  const Mode before = mode;
  bool clicked = false;
  for (const Target& each : targets()) {
    // Every button after the first goes on the same line as the one before it.
    if (&each != &targets().front()) ImGui::SameLine();
    clicked |= radio(translate(each.label_key), mode, each.mode);
  }
  ImGui::PopStyleVar();
  // The target decides the launch side, and the side decides which versions have an intermediary
  // entry, so the shown list has to be rebuilt.
  if (clicked && mode != before) filter_minecraft_versions();
}

void App::add_minecraft_version() {
  DropDownBox box{
      .text = version_text,
      .list_id = "##minecraft_version_list",
      .render_item =
          [](std::string_view item, bool highlighted) {
            // `Selectable` takes a C string, and a `string_view` need not end in a null byte, so
            // the item is copied first.
            std::string label(item);
            return ImGui::Selectable(label.c_str(), highlighted,
                                     ImGuiSelectableFlags_SpanAllColumns);
          },
      .items = shown_versions,
      .hint = translate("gui.ui.search_available_versions"),
      .filter_items = true,
      .select_all_on_focus = true,
      .field_width = std::min(ImGui::GetContentRegionAvail().x / 2, pt(170)),
      .list_min_height = pt(130),
      .open = dropdown_open,
  };
  // Scopes the IDs of the box's widgets, so they cannot clash with other widgets in the window
  // that use the same labels.
  ImGui::PushID("minecraft_version");
  DropDownResponse field = box.show();
  ImGui::PopID();
  outline_if_idle(ImVec2(field.min_x, field.min_y), ImVec2(field.max_x, field.max_y), field.hovered,
                  field.focused);

  ImGui::SameLine();
  // `clicked` collects both checkboxes, so toggling either one filters the list again, once per
  // frame.
  bool clicked = ImGui::Checkbox(translate("gui.ui.checkbox.snapshots").c_str(), &show_snapshots);
  tab_stop();
  ImGui::SameLine();
  clicked |= ImGui::Checkbox(translate("gui.ui.checkbox.historical").c_str(), &show_historical);
  tab_stop();
  if (clicked) filter_minecraft_versions();
}

void App::filter_minecraft_versions() {
  // The side of the selected target, e.g. client or server, that the intermediary lookup is made
  // for.
  const net::meta::LaunchSide side = target(mode).side;
  auto has_intermediary = [&](const std::string& name) {
    return intermediary_versions.contains(name);
  };
  std::vector<std::string> kept;
  for (const auto& version : minecraft_versions) {
    // A version for which no intermediary entry name can be found for this side is dropped,
    // whatever the two switches say.
    if (!actions::rules::intermediary_entry_name(version.id, side, has_intermediary)) continue;
    if (actions::rules::is_listed(version, show_snapshots, show_historical))
      kept.push_back(version.id);
  }
  // The list is replaced as a whole, so the drop-down never shows a half-built list.
  shown_versions = std::move(kept);
  logging::info(logging::GUI, "Filtered {} valid minecraft versions to display out of {} total",
                shown_versions.size(), minecraft_versions.size());
}

}  // namespace ui::gui
