/*
 * Describes the three install targets (client, Prism pack and server) as records in TARGETS. Each
 * record holds its option checkboxes as pointers to App members, its location field, its default
 * location, its success message key and a start function. A start function copies its target's
 * options out of the App and hands them, with the request and the progress sender, to
 * spawn_action, which runs the action as a task. targets() exposes the table, and target() finds
 * one record by mode.
 */
#include "ui/gui/targets.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "actions/client.hpp"
#include "actions/prism_pack.hpp"
#include "actions/server.hpp"
#include "i18n/i18n.hpp"
#include "ui/locations.hpp"

namespace ui::gui {

namespace {

using net::meta::LaunchSide;

// Runs `action` as the installation's task; the task owns what the action is given.
template <typename Options>
runtime::TaskHandle<void> spawn_action(void (*action)(actions::InstallationRequest, Options,
                                                      actions::ProgressSender),
                                       actions::InstallationRequest request, Options options,
                                       actions::ProgressSender sender) {
  // The lambda is mutable so that request and sender can be moved into the action when it runs;
  // options are captured by value, so later changes to the App do not reach a running install.
  return runtime::spawn(
      [action, request = std::move(request), options, sender = std::move(sender)]() mutable {
        action(std::move(request), options, std::move(sender));
      });
}

runtime::TaskHandle<void> start_client(const App& app, actions::InstallationRequest request,
                                       actions::ProgressSender sender) {
  if (!app.generate_profile) {
    // Sent before the task is spawned, at progress 0, so the note arrives ahead of the action's
    // own progress.
    sender.send({0.0f, i18n::translate("gui.message.not_creating_profile")});
  }
  return spawn_action(actions::client::install, std::move(request),
                      {.generate_profile = app.generate_profile}, std::move(sender));
}

runtime::TaskHandle<void> start_prism(const App& app, actions::InstallationRequest request,
                                      actions::ProgressSender sender) {
  return spawn_action(
      actions::prism_pack::install, std::move(request),
      {.copy_profile_path = app.copy_profile_path, .generate_zip = app.generate_zip},
      std::move(sender));
}

runtime::TaskHandle<void> start_server(const App& app, actions::InstallationRequest request,
                                       actions::ProgressSender sender) {
  return spawn_action(actions::server::install, std::move(request),
                      {.download_minecraft = app.download_minecraft}, std::move(sender));
}

// add_additional_options draws a checkbox for each entry of these arrays and binds it to the App
// field through the member pointer.
constexpr TargetOption CLIENT_OPTIONS[] = {
    {"gui.checkbox.generate_profile", &App::generate_profile},
};
constexpr TargetOption PRISM_OPTIONS[] = {
    {"gui.checkbox.copy_profile_path", &App::copy_profile_path},
    {"gui.checkbox.generate_instance_zip", &App::generate_zip},
};
constexpr TargetOption SERVER_OPTIONS[] = {
    {"gui.checkbox.download_minecraft_server", &App::download_minecraft},
};

// targets() yields the records in this order. writes_archive is null where the target never writes
// an archive; for Prism it follows the generate_zip checkbox.
const std::array<Target, 3> TARGETS = {{
    {.mode = Mode::Client,
     .label_key = "gui.mode.client",
     .side = LaunchSide::Client,
     .options = CLIENT_OPTIONS,
     .location = &App::client_path,
     .default_location = dot_minecraft_location,
     .writes_archive = nullptr,
     .success_key = "gui.dialog.installation_successful.message",
     .start = start_client},
    {.mode = Mode::Prism,
     .label_key = "gui.mode.prism",
     .side = LaunchSide::Client,
     .options = PRISM_OPTIONS,
     .location = &App::prism_path,
     .default_location = current_location,
     .writes_archive = &App::generate_zip,
     .success_key = "gui.dialog.installation_successful.message",
     .start = start_prism},
    {.mode = Mode::Server,
     .label_key = "gui.mode.server",
     .side = LaunchSide::Server,
     .options = SERVER_OPTIONS,
     .location = &App::server_path,
     .default_location = server_location,
     .writes_archive = nullptr,
     .success_key = "gui.dialog.installation_successful.server.message",
     .start = start_server},
}};

}  // namespace

std::span<const Target> targets() { return TARGETS; }

// A linear search over the three records. It throws logic_error if a Mode value has no record in
// TARGETS.
const Target& target(Mode mode) {
  for (const Target& known : TARGETS) {
    if (known.mode == mode) return known;
  }
  throw std::logic_error("a mode without a target record");
}

}  // namespace ui::gui
