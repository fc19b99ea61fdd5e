/*
 * Builds the language combo box. language_entries lists each locale with its own name, and
 * add_language_selector draws the current language's name in a box sized to fit it. When another
 * entry is picked, it switches the locale and sets needs_sizing_pass.
 */
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "i18n/i18n.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/style.hpp"

namespace ui::gui {

namespace {

std::string language_name(std::string_view locale) {
  // A locale whose catalogue has no language_name message shows the key itself.
  return i18n::try_translate(locale, "language_name").value_or("language_name");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> language_entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  const std::string english = language_name("en");
  auto codes = i18n::list_locales();
  // std::unique drops only adjacent repeats: en, en, fr becomes en, fr, but en, fr, en stays as it
  // is.
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  for (auto& code : codes) {
    std::string name = language_name(code);
    // A locale without a name of its own falls back to English; show its code instead.
    if (name == english && code != "en") name = code;
    entries.emplace_back(std::move(code), std::move(name));
  }
  return entries;
}

void App::add_language_selector() {
  const std::string current = i18n::get_current_locale();
  ImGui::TextUnformatted(i18n::translate("gui.ui.language").c_str());
  ImGui::SameLine();
  const std::string closed_text = language_name(current);
  // Wide enough for the closed name plus the arrow square (one frame height) and padding on both
  // sides, but never below 20 points.
  ImGui::SetNextItemWidth(std::max(pt(20), ImGui::CalcTextSize(closed_text.c_str()).x +
                                               ImGui::GetFrameHeight() +
                                               ImGui::GetStyle().FramePadding.x * 2));
  // Caps the open list at 130 points tall; longer lists scroll.
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, pt(130)));
  if (begin_combo("##language_selector", closed_text.c_str())) {
    for (const auto& [code, name] : language_entries()) {
      bool selected = code == current;
      // Clicking the language already in use changes nothing and asks for no sizing pass.
      if (ImGui::Selectable(name.c_str(), selected) && !selected) {
        i18n::set_current_locale(code);
        needs_sizing_pass = true;
      }
    }
    ImGui::EndCombo();
  }
}

}  // namespace ui::gui
