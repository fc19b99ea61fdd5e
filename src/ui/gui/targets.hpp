#pragma once

// The installation targets the window offers: one record each, so that a new target is a
// record of its own, its action and its texts.

#include <span>
#include <string>

#include "actions/progress.hpp"
#include "actions/request.hpp"
#include "net/meta.hpp"
#include "runtime/task.hpp"
#include "ui/gui/app.hpp"

namespace ui::gui {

// A switch that only this target has, in the options row after the Vrel switch.
struct TargetOption {
  const char* label_key;
  bool App::*value;
};

struct Target {
  Mode mode;
  const char* label_key;  // the environment row's button
  net::meta::LaunchSide side;
  std::span<const TargetOption> options;
  std::string App::*location;
  std::string (*default_location)();
  // The switch under which the location names where an archive is written rather than a
  // folder that is installed into; null when there is none.
  bool App::*writes_archive;
  const char* success_key;  // the message of the success popup
  // Starts the target's action as a task, with the target's own switches of `app`.
  runtime::TaskHandle<void> (*start)(const App& app, actions::InstallationRequest request,
                                     actions::ProgressSender sender);
};

// Every target, in the order the environment row shows them.
std::span<const Target> targets();

const Target& target(Mode mode);

}  // namespace ui::gui
