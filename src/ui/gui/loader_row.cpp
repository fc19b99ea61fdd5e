// The loader row: the loader, one of its versions, and the switch that also offers betas.

#include <imgui.h>

#include <cfloat>

#include "i18n/i18n.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/style.hpp"

namespace ui::gui {

using net::meta::LoaderType;
using net::meta::LoaderVersion;

namespace {

std::string loader_label(LoaderType type) {
  return i18n::translate("gui.ui.selection.loader.name", {{"name", net::meta::display_name(type)}});
}

// The function-local static empty vector lets a loader with no fetched versions return an empty
// list by reference, with no dangling temporary.
const std::vector<LoaderVersion>& versions_of(const App& app, LoaderType type) {
  static const std::vector<LoaderVersion> none;
  auto found = app.loader_versions.find(type);
  return found == app.loader_versions.end() ? none : found->second;
}

// Stable versions are always offered; other versions are offered only while the betas switch is
// on.
bool offered(const LoaderVersion& version, bool show_betas) {
  return show_betas || LoaderVersion::is_stable(version.version);
}

// Searches all of the loader's versions, betas included, whatever the switch says. So a beta
// chosen earlier still counts as known.
bool loader_version_known(const App& app) {
  for (const auto& version : versions_of(app, app.selected_loader)) {
    if (version.version == app.selected_loader_version) return true;
  }
  return false;
}

}  // namespace

// Takes the first offered version in the list's order. For example, with betas hidden and versions
// listed as beta, 1.2, 1.1, it picks 1.2.
void reset_loader_version(App& app) {
  for (const auto& version : versions_of(app, app.selected_loader)) {
    if (offered(version, app.show_loader_betas)) {
      app.selected_loader_version = version.version;
      return;
    }
  }
  // Nothing to offer: the selection is left empty, and the Install button cannot find it.
  app.selected_loader_version.clear();
}

void App::add_loader() {
  // Records the change instead of resetting at once, so the version is reset only after every
  // control of the row has been drawn.
  bool loader_changed = false;
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, pt(130)));
  if (begin_combo("##loader", loader_label(selected_loader).c_str())) {
    for (const net::meta::Loader& loader : net::meta::LOADERS) {
      if (ImGui::Selectable(loader_label(loader.type).c_str(), loader.type == selected_loader) &&
          loader.type != selected_loader) {
        selected_loader = loader.type;
        loader_changed = true;
      }
    }
    ImGui::EndCombo();
  }

  ImGui::SameLine();
  ImGui::TextUnformatted(i18n::translate("gui.ui.loader_version").c_str());
  ImGui::SameLine();
  // Copied before the list opens, because picking an entry changes selected_loader_version while
  // the box is still being drawn.
  const std::string closed_text = selected_loader_version;
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, pt(130)));
  if (begin_combo("##loader_version", closed_text.c_str())) {
    for (const auto& version : versions_of(*this, selected_loader)) {
      if (!offered(version, show_loader_betas)) continue;
      const bool selected = version.version == selected_loader_version;
      if (ImGui::Selectable(version.version.c_str(), selected) && !selected) {
        selected_loader_version = version.version;
      }
    }
    ImGui::EndCombo();
  }

  ImGui::SameLine();
  const bool betas_clicked =
      ImGui::Checkbox(i18n::translate("gui.ui.show_loader_betas").c_str(), &show_loader_betas);
  tab_stop();

  // Resets when the selection is missing from the current loader's list, when the loader changed,
  // or when the switch flipped. Turning betas on also reselects, so a beta listed first becomes
  // the choice.
  if (!loader_version_known(*this) || betas_clicked || loader_changed) reset_loader_version(*this);
}

}  // namespace ui::gui
