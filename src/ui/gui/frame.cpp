// The frame: the whole window drawn anew from `App`, once per repaint.

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/popup_layout.hpp"
#include "ui/gui/style.hpp"

namespace ui::gui {

using i18n::translate;

namespace {

constexpr const char* PAGE_ID = "##page";
constexpr const char* LANGUAGE_ID = "##language";
constexpr float DEFAULT_ITEM_WIDTH = 100;

constexpr ImGuiWindowFlags AREA_FLAGS =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

void row_label(const std::string& text) { ImGui::TextUnformatted(text.c_str()); }

}  // namespace

void App::draw_frame(const WindowHandle& window) {
  begin_tab_order();
  take_picker_result();
  bool sizing_pass = needs_sizing_pass;
  needs_sizing_pass = false;
  draw_page(sizing_pass, window);
  draw_language_area();
  take_popup();
  draw_popups();
  hand_off_finished_installation(window);
  note_shown_texts();
}

bool App::animating() const {
  const bool installing = progress && progress->channel.has_value();
  const bool fading_in = !popups.empty() && ImGui::GetCurrentContext()->DimBgRatio < 1.0f;
  return installing || fading_in;
}

bool App::expecting_results() const {
  // In this order: a task stops counting only after it has sent.
  return tasks.running() || picker_channel.second.has_queued() || popup_channel.second.has_queued();
}

// Beside the catalogue's texts the window shows the user's input, the metadata and the tasks'
// messages; the fonts gain whatever character of these they lack before the frame is shown.
void App::note_shown_texts() const {
  note_characters(version_text);
  for (const auto& id : shown_versions) note_characters(id);
  for (const auto& [type, versions] : loader_versions) {
    for (const auto& version : versions) note_characters(version.version);
  }
  for (const std::string* location : {&client_path, &prism_path, &server_path})
    note_characters(*location);
  for (const auto& popup : popups) {
    note_characters(popup.title);
    note_characters(popup.message);
    for (const auto& label : popup.buttons.custom_labels) note_characters(label);
  }
  if (progress) {
    for (const auto& line : progress->lines) note_characters(line);
  }
}

void App::take_picker_result() {
  auto message = picker_channel.second.try_receive();
  if (!message) return;
  picker_busy = false;
  if (!*message) return;
  FilePickResult& result = **message;
  location(result.kind) = std::move(result.path);
}

void App::draw_page(bool sizing_pass, const WindowHandle& window) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(ImVec2(0, 0), ImGuiCond_Once);
  // The window keeps its size while the output view is shown; the page still covers all of it.
  if (progress) ImGui::SetNextWindowSizeConstraints(viewport->WorkSize, ImVec2(FLT_MAX, FLT_MAX));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(pt(8), pt(8)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  // The sizing pass lays the page out once unseen, so the window can fit the new texts before
  // they are shown.
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, sizing_pass ? 0.0f : 1.0f);
  ImGui::Begin(PAGE_ID, nullptr, AREA_FLAGS | ImGuiWindowFlags_NoScrollbar);
  ImGui::PopStyleVar(3);
  ImGui::BeginDisabled(picker_busy);
  // The width of a combo box or field that asks for no width of its own.
  ImGui::PushItemWidth(pt(DEFAULT_ITEM_WIDTH));

  heading(translate("gui.ui.title").c_str());
  ImGui::Dummy(ImVec2(0, pt(15)));
  if (progress) {
    add_output();
    add_output_back_button();
  } else {
    draw_form(window);
  }

  ImGui::PopItemWidth();
  ImGui::EndDisabled();
  // What the page needs, not what it got: an auto-sized area is cut to the window, which would
  // then never grow back.
  const ImGuiWindow* page = ImGui::GetCurrentWindow();
  const ImVec2 page_size(page->ContentSizeIdeal.x + page->WindowPadding.x * 2,
                         page->ContentSizeIdeal.y + page->WindowPadding.y * 2);
  ImGui::End();

  if (!progress && window.set_inner_size && page->ContentSizeIdeal.x > 0) {
    window.set_inner_size(page_size.x + (viewport->Size.x - viewport->WorkSize.x),
                          page_size.y + (viewport->Size.y - viewport->WorkSize.y));
  }
  if (sizing_pass && window.request_repaint) window.request_repaint();
}

void App::draw_form(const WindowHandle& window) {
  const float gap = pt(10);

  row_label(translate("gui.ui.environment"));
  add_environment_options();
  ImGui::Dummy(ImVec2(0, gap));

  row_label(translate("gui.ui.minecraft_version"));
  add_minecraft_version();
  ImGui::Dummy(ImVec2(0, gap));

  row_label(translate("gui.ui.loader"));
  add_loader();
  ImGui::Dummy(ImVec2(0, gap));

  row_label(location_label(*this));
  add_location_picker(window);
  ImGui::Dummy(ImVec2(0, gap));

  add_additional_options();
  ImGui::Dummy(ImVec2(0, gap));

  add_main_contents();
}

void App::draw_language_area() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(
      ImVec2(viewport->WorkPos.x + viewport->WorkSize.x - pt(5), viewport->WorkPos.y + pt(27)),
      ImGuiCond_Always, ImVec2(1.0f, 0.0f));
  ImGui::Begin(LANGUAGE_ID, nullptr, AREA_FLAGS | ImGuiWindowFlags_NoBackground);
  // It lies over the page's corner, whichever of the two took the focus last; but under an
  // open popup, whose backdrop covers the whole window.
  if (popups.empty()) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::BeginDisabled(picker_busy);
  add_language_selector();
  ImGui::EndDisabled();
  ImGui::End();
}

void App::take_popup() {
  auto popup = popup_channel.second.try_receive();
  if (!popup) return;
  logging::info(logging::GUI, "Displaying dialog: {}: {}", popup->title, popup->message);
  popups.push_back(std::move(*popup));
}

namespace {

bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// Draws popup `index` and, inside it, every later one, so the newest is on top and is the one
// the user can answer. Yields the first clicked button's answer with its popup's index.
std::optional<std::pair<std::size_t, PopupAnswer>> draw_popup_chain(std::vector<ModalPopup>& popups,
                                                                    std::size_t index) {
  if (index >= popups.size()) return std::nullopt;
  const ModalPopup& popup = popups[index];
  std::string id = popup.title + popup.message;
  if (!ImGui::IsPopupOpen(id.c_str())) ImGui::OpenPopup(id.c_str());

  std::optional<std::pair<std::size_t, PopupAnswer>> answer;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(std::min(viewport->WorkSize.x * 0.8f, pt(360)), 0));
  if (ImGui::BeginPopupModal(id.c_str(), nullptr,
                             ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::PushFont(fonts().heading);
    centered_wrapped(popup.title);
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, pt(15)));
    wrapped(popup.message, ImGui::GetContentRegionAvail().x);
    ImGui::Dummy(ImVec2(0, pt(15)));

    auto buttons = popup.buttons.buttons();
    float row_width = std::max(0.0f, ImGui::GetContentRegionAvail().x - pt(40));
    float used = 0.0f;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (i > 0) ImGui::SameLine();
      float width = popup_button_width(row_width - used, i, buttons.size());
      ImGui::PushID(static_cast<int>(i));
      bool clicked = ImGui::Button(buttons[i].first.c_str(), ImVec2(width, pt(20)));
      tab_stop();
      ImGui::PopID();
      used += width + ImGui::GetStyle().ItemSpacing.x;
      if (clicked && !answer) answer = std::pair{index, buttons[i].second};
    }
    // The popup the user can answer takes keys as a native dialog does, also before the arrow
    // keys have shown the focus on one of its buttons: Escape dismisses it with its last button
    // (OK, No or Cancel), Enter and Space take its first. Not in the frame it appears: the key
    // that pressed the button which opened it would answer it unread.
    if (!answer && index + 1 == popups.size() && !ImGui::IsWindowAppearing()) {
      if (key_pressed(ImGuiKey_Escape)) {
        answer = std::pair{index, buttons.back().second};
      } else if (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter) ||
                 key_pressed(ImGuiKey_Space)) {
        answer = std::pair{index, buttons.front().second};
      }
    }
    if (answer) ImGui::CloseCurrentPopup();

    if (auto inner = draw_popup_chain(popups, index + 1)) answer = inner;
    ImGui::EndPopup();
  }
  return answer;
}

}  // namespace

void App::draw_popups() {
  auto answer = draw_popup_chain(popups, 0);
  if (!answer) return;
  auto [index, value] = *answer;
  ModalPopup answered = std::move(popups[index]);
  popups.erase(popups.begin() + static_cast<std::ptrdiff_t>(index));
  if (answered.callback) answered.callback(value);
}

void App::hand_off_finished_installation(const WindowHandle& window) {
  if (!progress || !progress->channel || !progress->channel->second.finished()) return;
  // Everything the task sent before it ended reaches the output before the monitor starts.
  while (progress->poll()) {
  }
  auto [receiver, installation] = std::move(*progress->channel);
  progress->channel.reset();
  receiver.close();
  auto monitor = [popups = popup_channel.first, installation = std::move(installation), mode = mode,
                  repaint = window.request_repaint, tasks = tasks]() mutable {
    monitor_installation(std::move(popups), std::move(installation), mode, std::move(repaint),
                         std::move(tasks));
  };
  try {
    tasks.spawn(monitor, {});
  } catch (const InstallerError&) {
    // The installation has ended, so the monitor does not wait for it here either.
    monitor();
  }
}

}  // namespace ui::gui
