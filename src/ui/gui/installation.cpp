// Installing from the window: the Install button, the output view while the action runs, and
// the monitor that reports how it ended.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cmath>
#include <limits>

#include "actions/request.hpp"
#include "actions/rules.hpp"
#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "net/urls.hpp"
#include "platform/desktop/web_page.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/style.hpp"
#include "ui/gui/targets.hpp"

namespace ui::gui {

using i18n::translate;

namespace {

// p × 100 as a whole number toward zero, saturating at the 32-bit limits, NaN as 0.
std::int32_t whole_percent(float fraction) {
  // Done in double because the 32-bit limit of 2147483647 has no exact float value, and casting an
  // out-of-range value to an integer is undefined; hence the saturation checks first. Example:
  // 0.456 gives 45.6, then 45; 3e7 gives 3e9, which saturates to the maximum.
  const double percent = static_cast<double>(fraction) * 100.0;
  // NaN fails both limit comparisons below, so without this check it would reach the cast.
  if (std::isnan(percent)) return 0;
  if (percent >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (percent <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  // The cast cuts toward zero: 0.999 gives 99, and -0.019 gives -1.
  return static_cast<std::int32_t>(percent);
}

// A plain scan for an id exactly equal to the typed text, taking the first match; an empty or
// unlisted text gives nullptr, which start_installation turns into an error popup.
const net::manifest::MinecraftVersion* find_version(const App& app) {
  for (const auto& version : app.minecraft_versions) {
    if (version.id == app.version_text) return &version;
  }
  return nullptr;
}

// The side passed is the one of the target for the current mode, so the same game id can give a
// different entry per mode.
const net::meta::IntermediaryVersion* find_intermediary(const App& app, const std::string& id) {
  return actions::rules::find_intermediary_entry(app.intermediary_versions, id,
                                                 target(app.mode).side);
}

// Two steps, each able to fail: the loader must have a version list, and one entry of that list
// must equal the selected version string exactly.
const net::meta::LoaderVersion* find_loader_version(const App& app) {
  auto list = app.loader_versions.find(app.selected_loader);
  if (list == app.loader_versions.end()) return nullptr;
  for (const auto& version : list->second) {
    if (version.version == app.selected_loader_version) return &version;
  }
  return nullptr;
}

// A light band that sweeps along the bar while the installation runs, so the bar shows that it
// is at work also between two updates.
void draw_moving_band(ImVec2 min, ImVec2 max) {
  constexpr double SWEEPS_PER_SECOND = 0.6;
  const float width = max.x - min.x;
  const float half = width * 0.08f;
  // The phase runs through [0, 1), one sweep per 1/0.6 ≈ 1.67 s. The band's middle goes from half
  // before the bar to half past it, so the band enters and leaves wholly outside. With width 200,
  // half is 16: at phase 0 the band spans min.x-32 to min.x and is unseen.
  const auto phase = static_cast<float>(std::fmod(ImGui::GetTime() * SWEEPS_PER_SECOND, 1.0));
  const float middle = min.x - half + (width + 2 * half) * phase;
  const ImU32 clear = IM_COL32(255, 255, 255, 0), light = IM_COL32(255, 255, 255, 120);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Clipping to the bar keeps the band's ends from drawing outside it while it enters or leaves.
  draw->PushClipRect(min, max, true);
  // The two halves fade in opposite directions (clear to light, then light to clear), so the band
  // is brightest at its middle.
  draw->AddRectFilledMultiColor(ImVec2(middle - half, min.y), ImVec2(middle, max.y), clear, light,
                                light, clear);
  draw->AddRectFilledMultiColor(ImVec2(middle, min.y), ImVec2(middle + half, max.y), light, clear,
                                clear, light);
  draw->PopClipRect();
}

std::string failure_reason(const std::exception_ptr& failure) {
  // Rethrowing is the only way to inspect an exception_ptr. The catch clauses are tried in order,
  // so an InstallerError gives its own message field; anything not derived from std::exception
  // gives the fixed text.
  try {
    std::rethrow_exception(failure);
  } catch (const InstallerError& error) {
    return error.message;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an unknown error";
  }
}

// A zero size lets ImGui fit the button to its label. The button is a tab stop like the other
// controls.
bool heading_button(const char* label, ImVec2 size = ImVec2(0, 0)) {
  ImGui::PushFont(fonts().heading);
  bool clicked = ImGui::Button(label, size);
  tab_stop();
  ImGui::PopFont();
  return clicked;
}

}  // namespace

void App::add_main_contents() {
  const std::string label = translate("gui.button.install");
  ImGui::PushFont(fonts().heading);
  // The label is measured in the heading font because the button is drawn in it. The result is at
  // least pt(100) wide, and center_next receives the same width so that the button lands centred.
  const float width = std::max(
      pt(100), ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2);
  ImGui::PopFont();
  center_next(width);
  if (!heading_button(label.c_str(), ImVec2(width, 0))) return;
  start_installation();
}

void App::start_installation() {
  const auto* version = find_version(*this);
  // The checks run in order: version, intermediary, then loader version. Each failure pushes its
  // popup straight onto the list (no channel is needed on this thread) and returns before any task
  // starts.
  if (!version) {
    popups.push_back(
        ModalPopup::ok(translate("gui.error.installation_failed"),
                       translate("gui.error.no_supported_minecraft_version_selected")));
    return;
  }
  const auto* loader_version = find_loader_version(*this);
  auto [sender, receiver] = runtime::make_channel<actions::ProgressUpdate>();
  const auto* intermediary = find_intermediary(*this, version->id);
  if (!intermediary) {
    popups.push_back(ModalPopup::ok(
        translate("gui.error.installation_failed"),
        translate("gui.error.no_matching_intermediary_version", {{"version", version->id}})));
    return;
  }
  if (!loader_version) {
    // The loader row offers no version for this loader: nothing can be installed.
    const std::string reason =
        fmt::format("no {} Loader version is selected", net::meta::display_name(selected_loader));
    popups.push_back(ModalPopup::ok(translate("gui.error.installation_failed"),
                                    translate("gui.error.failed_to_install", {{"error", reason}})));
    return;
  }
  // Sent before the task starts, so this note becomes the first output line, at fraction 0.
  if (!include_vrel) sender.send({0.0f, translate("gui.message.excluding_vrel")});
  actions::InstallationRequest request{.game_version = *version,
                                       .intermediary = *intermediary,
                                       .loader_type = selected_loader,
                                       .loader_version = *loader_version,
                                       .folder = location(mode),
                                       .generation = std::nullopt,
                                       .include_vrel = include_vrel};
  runtime::TaskHandle<void> task;
  try {
    // The task gets the sender. The receiver and task handle are stored only once the start has
    // succeeded.
    task = target(mode).start(*this, std::move(request), std::move(sender));
  } catch (const InstallerError& error) {
    // A system that will not start the task's thread fails the installation like any step.
    logging::error(logging::GUI, "{}", error.message);
    popups.push_back(
        ModalPopup::ok(translate("gui.error.installation_failed"),
                       translate("gui.error.failed_to_install", {{"error", error.message}})));
    return;
  }
  // Setting progress switches draw_page from the form to the output view.
  // hand_off_finished_installation later empties channel once the task has finished.
  progress =
      InstallationProgress{.lines = {}, .channel = std::pair{std::move(receiver), std::move(task)}};
}

bool InstallationProgress::poll() {
  // Takes at most one update per call and returns true only when it took one; this is what lets
  // hand_off_finished_installation drain the queue in a loop.
  if (!channel) return false;
  auto update = channel->first.try_receive();
  if (!update) return false;
  // Fractions above 1, and NaN (which fails the comparison), are stored but not logged. An update
  // with an empty message changes only the fraction.
  if (update->fraction <= 1.0f) {
    logging::info(logging::GUI, "{}% - {}", whole_percent(update->fraction), update->message);
  }
  fraction = update->fraction;
  if (!update->message.empty()) lines.push_back(std::move(update->message));
  return true;
}

void App::add_output() {
  // One update per frame is taken here, so a burst of updates shows over several frames.
  progress->poll();
  ImGui::TextUnformatted(translate("gui.ui.output").c_str());

  // Leaves pt(65) below for the bar and the back button. Clamped to 1 because ImGui reads a height
  // of 0 or less as relative to the remaining space.
  const float height =
      ImGui::GetMainViewport()->WorkSize.y - ImGui::GetCursorScreenPos().y - pt(65);
  ImGui::BeginChild("##output", ImVec2(ImGui::GetContentRegionAvail().x, std::max(height, 1.0f)),
                    true, ImGuiWindowFlags_HorizontalScrollbar);
  // Rebuilt from lines each frame. The field is read-only, so nothing typed into it ever flows
  // back.
  std::string text;
  for (std::size_t i = 0; i < progress->lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += progress->lines[i];
  }
  ImGui::PushFont(fonts().monospace);
  const ImVec2 text_size = ImGui::CalcTextSize(text.c_str());
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  // As wide as the longest line (and room for the cursor), so that the area scrolls sideways to
  // every character of a long path instead of cutting it.
  const float field_width = std::max(ImGui::GetContentRegionAvail().x,
                                     text_size.x + padding.x * 2 + ImGui::GetFontSize());
  ImGui::InputTextMultiline("##lines", &text,
                            ImVec2(field_width, std::max(text_size.y + padding.y * 2, pt(20))),
                            ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_NoHorizontalScroll);
  tab_stop();
  ImGui::PopFont();
  // Follow the newest line.
  ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();

  // std::clamp passes NaN through unchanged, which is why the bar checks for it again. The label
  // caps at 100: a fraction of 1.3 shows 100%, and 0.456 shows 45%.
  const float shown = std::clamp(progress->fraction, 0.0f, 1.0f);
  const std::string percent =
      fmt::format("{}%", static_cast<int>(std::min(progress->fraction * 100.0f, 100.0f)));
  // The theme counts as dark when the window background's red channel is below half; this chooses
  // the colour of the label's patch.
  const bool dark = ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x < 0.5f;
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
  ImGui::ProgressBar(std::isnan(shown) ? 0.0f : shown, ImVec2(ImGui::GetContentRegionAvail().x, 0),
                     "");
  ImGui::PopStyleColor();
  const ImVec2 bar_min = ImGui::GetItemRectMin(), bar_max = ImGui::GetItemRectMax();
  // The band shows only while the task is still attached and the bar is not yet full.
  if (progress->channel && shown < 1.0f) draw_moving_band(bar_min, bar_max);
  // The percentage sits on a blue patch of its own in the middle of the bar.
  const ImVec2 label_size = ImGui::CalcTextSize(percent.c_str());
  // The label is centred on the bar, and its patch reaches pt(3) beyond it on each side.
  const ImVec2 label_pos((bar_min.x + bar_max.x - label_size.x) / 2,
                         (bar_min.y + bar_max.y - label_size.y) / 2);
  const ImU32 patch = dark ? IM_COL32(0, 0, 139, 255) : IM_COL32(173, 216, 230, 255);
  ImGui::GetWindowDrawList()->AddRectFilled(
      ImVec2(label_pos.x - pt(3), label_pos.y),
      ImVec2(label_pos.x + label_size.x + pt(3), label_pos.y + label_size.y), patch);
  ImGui::GetWindowDrawList()->AddText(label_pos, ImGui::GetColorU32(ImGuiCol_Text),
                                      percent.c_str());
}

void App::add_output_back_button() {
  const std::string label = translate("gui.button.back");
  ImGui::PushFont(fonts().heading);
  center_next(ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2);
  ImGui::PopFont();
  // After the hand-off, channel is empty, so the button counts as idle from then on.
  const bool running = progress->channel && !progress->channel->second.finished();
  // While the installation runs the button is drawn as usual but takes no clicks.
  ImGui::PushItemFlag(ImGuiItemFlags_Disabled, false);
  const bool clicked = heading_button(label.c_str());
  ImGui::PopItemFlag();
  // A click during the run is dropped here rather than by disabling. Resetting progress brings
  // back the form.
  if (clicked && !running) progress.reset();
}

void App::monitor_installation(PopupSender popups, runtime::TaskHandle<void> installation,
                               Mode mode, std::function<void()> repaint, WindowTasks tasks) {
  // Each popup also asks for a repaint, so a window idling until its next event shows the popup at
  // once.
  auto post = [&](ModalPopup popup) {
    popups.send(std::move(popup));
    if (repaint) repaint();
  };
  try {
    // Blocks until the installation ends, which is why this runs as a task or only after the task
    // has finished.
    installation.join();
  } catch (...) {
    // However the installation ended, the user learns that it failed and why.
    const std::string reason = failure_reason(std::current_exception());
    logging::error(logging::GUI, "{}", reason);
    post(ModalPopup::ok(translate("gui.error.installation_failed"),
                        translate("gui.error.failed_to_install", {{"error", reason}})));
    return;
  }
  post(ModalPopup{
      .title = translate("gui.dialog.installation_successful"),
      .message = translate(target(mode).success_key),
      .buttons = PopupButtons::yes_no(),
      // Opening the browser may take a while; the window must not wait for it.
      .callback =
          [popups, repaint, tasks](PopupAnswer answer) {
            // The callback runs on the window's thread when the popup is answered; spawning moves
            // the browser launch off that thread.
            tasks.spawn([popups, answer] { post_installation(popups, answer); }, repaint);
          },
  });
}

void App::post_installation(PopupSender popups, PopupAnswer answer) {
  // Only Yes or Ok opens the page; any other answer ends here.
  if (answer != PopupAnswer::Yes && answer != PopupAnswer::Ok) return;
  const std::string url(net::urls::KBT_MODRINTH);
  if (platform::open_web_page(url)) return;
  // When the browser cannot be opened, the popup carries the URL so the user can visit it by hand.
  popups.send(
      ModalPopup::ok(translate("gui.error.failed_to_open_modrinth"),
                     translate("gui.error.failed_to_open_modrinth.message", {{"kbt_url", url}})));
}

}  // namespace ui::gui
