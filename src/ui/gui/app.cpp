/*
 * Implements the installer window's non-drawing parts: popup button sets, the task counter, locale
 * detection, start-up dialogs and App::create. create fetches the version manifest, the
 * Intermediary versions (keeping only the stable ones) and the loader versions. A failed fetch
 * shows a dialog through abort and throws its error. It then fills App, sets each target's default
 * location and filters the versions.
 */
#include "ui/gui/app.hpp"

#include <cstdlib>
#include <random>

#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "platform/desktop/dialogs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "text/utf8.hpp"
#include "ui/gui/targets.hpp"

namespace ui::gui {

using i18n::translate;

// Custom labels are taken by position, and a missing label becomes an empty string. For example,
// OkCancelCustom with one label gives a Cancel button with no text.
std::vector<std::pair<std::string, PopupAnswer>> PopupButtons::buttons() const {
  auto custom = [&](std::size_t i) {
    return i < custom_labels.size() ? custom_labels[i] : std::string();
  };
  switch (kind) {
    case Kind::Ok:
      return {{translate("gui.button.ok"), PopupAnswer::Ok}};
    case Kind::OkCancel:
      return {{translate("gui.button.ok"), PopupAnswer::Ok},
              {translate("gui.button.cancel"), PopupAnswer::Cancel}};
    case Kind::YesNo:
      return {{translate("gui.button.yes"), PopupAnswer::Yes},
              {translate("gui.button.no"), PopupAnswer::No}};
    case Kind::YesNoCancel:
      return {{translate("gui.button.yes"), PopupAnswer::Yes},
              {translate("gui.button.no"), PopupAnswer::No},
              {translate("gui.button.cancel"), PopupAnswer::Cancel}};
    case Kind::OkCustom:
      return {{custom(0), PopupAnswer::Ok}};
    case Kind::OkCancelCustom:
      return {{custom(0), PopupAnswer::Ok}, {custom(1), PopupAnswer::Cancel}};
    case Kind::YesNoCancelCustom:
      return {{custom(0), PopupAnswer::Yes},
              {custom(1), PopupAnswer::No},
              {custom(2), PopupAnswer::Cancel}};
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

ModalPopup ModalPopup::ok(std::string_view title, std::string_view message) {
  return {std::string(title), std::string(message), PopupButtons::ok(), [](PopupAnswer) {}};
}

// Each target's location is a pointer to a std::string member of App, so this returns the form's
// own field for that mode.
std::string& App::location(Mode mode) { return this->*target(mode).location; }

void WindowTasks::spawn(std::function<void()> work, std::function<void()> repaint) const {
  // Counted from before the task starts until it has sent, so that a window which sees no task
  // running has in its queues all that its tasks sent.
  ++*running_;
  // The increment is undone if the task cannot be started, so a failed spawn never leaves the
  // window waiting on a phantom task.
  try {
    runtime::spawn([running = running_, work = std::move(work), repaint = std::move(repaint)] {
      try {
        work();
      } catch (...) {
        // A throwing task still releases its count, but it rethrows without asking for a repaint.
        --*running;
        throw;
      }
      // The count drops before the repaint, so a frame woken by it can already see no task running
      // and find the results in its queues.
      --*running;
      if (repaint) repaint();
    });
  } catch (...) {
    --*running_;
    throw;
  }
}

std::string location_label(const App& app) {
  const Target& shown = target(app.mode);
  // writes_archive is null for a target that never writes an archive, and otherwise points at the
  // App switch that decides it.
  if (shown.writes_archive != nullptr && app.*shown.writes_archive) {
    if (app.easter_egg && i18n::get_current_locale() == "fr") return "Emplacement de detonation";
    return translate("gui.ui.output_location");
  }
  return translate("gui.ui.install_location");
}

std::optional<std::string> detect_user_locale() {
  const char* lang = std::getenv("LANG");
  // An unset LANG, or one that is not valid UTF-8, yields nothing.
  if (!lang || !utf8::is_valid(lang)) return std::nullopt;
  std::string_view text(lang);
  if (text == "C") return "en-US";
  auto end = text.find_first_of(" .");
  if (end == std::string_view::npos) return std::nullopt;
  std::string code(text.substr(0, end));
  for (char& c : code) {
    if (c == '_') c = '-';
  }
  if (auto at = code.find('@'); at != std::string::npos) code.erase(at);
  return code;
}

void display_dialog(std::string_view title, std::string_view message) {
  logging::info(logging::GUI, "Displaying dialog: {}: {}", title, message);
  // The process ends only once the user has closed it; its answer is not used.
  runtime::keep_alive(runtime::spawn([title = std::string(title), message = std::string(message)] {
    platform::show_message_dialog(title, message);
  }));
}

// The dialog shows the message, while the returned error carries only the title.
InstallerError App::abort(std::string_view title, std::string_view message) {
  display_dialog(title, message);
  return InstallerError::from_message(title);
}

App App::create() {
  logging::info(logging::GUI, "Loading versions...");
  net::manifest::VersionManifest manifest;
  try {
    manifest = net::manifest::fetch_versions(std::nullopt);
  } catch (const InstallerError&) {
    throw abort(translate("gui.error.loading"), translate("gui.error.loading.minecraft_versions"));
  }

  std::unordered_map<std::string, net::meta::IntermediaryVersion> all_intermediary;
  try {
    all_intermediary = net::meta::fetch_intermediary_versions(std::nullopt);
  } catch (const InstallerError&) {
    throw abort(translate("gui.error.loading"),
                translate("gui.error.loading.intermediary_versions"));
  }
  // Only stable Intermediary versions are offered, and they are moved out of the full map.
  std::unordered_map<std::string, net::meta::IntermediaryVersion> intermediary_versions;
  for (auto& [name, entry] : all_intermediary) {
    if (entry.stable) intermediary_versions.emplace(name, std::move(entry));
  }

  // An empty manifest throws without a dialog, unlike a failed fetch, and only after the
  // Intermediary fetch has run.
  if (manifest.versions.empty()) {
    throw InstallerError::from_message(translate("gui.error.no_available_minecraft_versions"));
  }
  logging::info(logging::GUI, "Loaded {} Minecraft versions", manifest.versions.size());
  logging::info(logging::GUI, "Loaded {} Intermediary versions", intermediary_versions.size());

  std::map<net::meta::LoaderType, std::vector<net::meta::LoaderVersion>> loader_versions;
  try {
    loader_versions = net::meta::fetch_loader_versions(std::nullopt);
  } catch (const InstallerError&) {
    throw abort(translate("gui.error.loading"), translate("gui.error.loading.loader_versions"));
  }
  logging::info(logging::GUI, "Loaded versions for {} loaders", loader_versions.size());

  // The preselected version is the first Fabric version, or empty when Fabric offers none.
  std::string selected_loader_version;
  if (auto fabric = loader_versions.find(net::meta::LoaderType::Fabric);
      fabric != loader_versions.end() && !fabric->second.empty()) {
    selected_loader_version = fabric->second.front().version;
  }

  auto picker_channel = runtime::make_channel<std::optional<FilePickResult>>();
  std::random_device random;
  // Enables the easter egg in roughly one window in a thousand.
  bool easter_egg = std::bernoulli_distribution(0.001)(random);

  App app{
      .picker_channel = std::move(picker_channel),
      .popup_channel = runtime::make_channel<ModalPopup>(),
      .minecraft_versions = std::move(manifest.versions),
      .selected_loader_version = std::move(selected_loader_version),
      .intermediary_versions = std::move(intermediary_versions),
      .loader_versions = std::move(loader_versions),
      .easter_egg = easter_egg,
  };
  // The locations are set before filtering, so every target starts with its own default folder.
  for (const Target& each : targets()) app.*each.location = each.default_location();
  app.filter_minecraft_versions();
  return app;
}

}  // namespace ui::gui
