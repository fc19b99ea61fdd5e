// The location row with its folder picker, and the options row.

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "platform/desktop/folder_picker.hpp"
#include "runtime/task.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/style.hpp"
#include "ui/gui/targets.hpp"

namespace ui::gui {

using i18n::translate;

namespace {

constexpr float LOCATION_FIELD_WIDTH = 280;
constexpr float TOOLTIP_WIDTH = 320;
constexpr float TOOLTIP_MARGIN = 8;

// How the desktop portal names our window as the dialog's parent; empty when it cannot.
std::string portal_parent(const WindowHandle& window) {
  if (!window.window) return "";
  return fmt::format("x11:{:x}", glfwGetX11Window(window.window));
}

void option(const std::string& label, bool& value) {
  ImGui::Checkbox(label.c_str(), &value);
  tab_stop();
}

}  // namespace

void App::add_location_picker(const WindowHandle& window) {
  std::string& location = this->location(mode);
  ImGui::SetNextItemWidth(pt(LOCATION_FIELD_WIDTH));
  ImGui::InputText("##location", &location);
  tab_stop();
  outline_last_item_if_idle();
  ImGui::SameLine();
  const bool pick = ImGui::Button(translate("gui.ui.button.pick_location").c_str());
  tab_stop();
  if (!pick) return;

  picker_busy = true;
  tasks.spawn(
      [start = location, parent = portal_parent(window), sender = picker_channel.first,
       kind = mode] {
        std::optional<FilePickResult> message;
        if (auto path = platform::pick_folder(start, parent))
          message = FilePickResult{std::move(*path), kind};
        sender.send(std::move(message));
      },
      window.request_repaint);
}

void App::add_additional_options() {
  option(translate("gui.checkbox.include_vrel"), include_vrel);
  if (ImGui::IsItemHovered() || ImGui::IsItemFocused()) {
    // Wrapped so that the tooltip, which the toolkit keeps on screen, fits inside the window;
    // above the checkbox, since below it would cover the Install button.
    const float margins = ImGui::GetStyle().WindowPadding.x * 2 + pt(TOOLTIP_MARGIN) * 2;
    const ImVec2 checkbox = ImGui::GetItemRectMin();
    ImGui::SetNextWindowPos(ImVec2(checkbox.x, checkbox.y - ImGui::GetStyle().ItemSpacing.y),
                            ImGuiCond_Always, ImVec2(0.0f, 1.0f));
    ImGui::BeginTooltip();
    const float width = std::min(pt(TOOLTIP_WIDTH), ImGui::GetMainViewport()->WorkSize.x - margins);
    wrapped(translate("gui.vrel.description"), width - ImGui::GetStyle().WindowPadding.x);
    ImGui::EndTooltip();
  }
  for (const TargetOption& target_option : target(mode).options) {
    ImGui::SameLine();
    option(translate(target_option.label_key), this->*target_option.value);
  }
}

}  // namespace ui::gui
