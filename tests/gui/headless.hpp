#pragma once

// Runs the window's frames without a display: an ImGui context without a renderer, input
// set through its IO, one frame at a time.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "i18n/i18n.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/style.hpp"

namespace headless {

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ui::gui::build_fonts(*ImGui::GetIO().Fonts);
    ui::gui::setup_style(false);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(630, 470);
    io.DeltaTime = 1.0f / 60.0f;
    // Keys go by their own number, as a window shell would map them.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    i18n::set_current_locale("en");
  }

  void TearDown() override {
    ImGui::DestroyContext();
    i18n::set_current_locale("en");
  }

  // A fresh context, for a case that must not take over the focus the case before left.
  void restart() {
    TearDown();
    SetUp();
  }

  void frame(ui::gui::App& app) {
    // Cleared before each frame, as the window shell's backend does.
    std::fill(std::begin(ImGui::GetIO().NavInputs), std::end(ImGui::GetIO().NavInputs), 0.0f);
    ui::gui::press_focused_on_enter();
    ImGui::NewFrame();
    app.draw_frame(window);
    ImGui::Render();
  }

  // A key held down for one frame and released in the next, with Shift held when `shift`.
  void key(ui::gui::App& app, ImGuiKey key, bool shift = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = shift;
    io.KeysDown[io.KeyMap[key]] = true;
    frame(app);
    io.KeysDown[io.KeyMap[key]] = false;
    frame(app);
    io.KeyShift = false;
  }

  // Text typed into the control that has the keyboard, in one frame.
  void type(ui::gui::App& app, const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame(app);
  }

  // Presses the widget labelled `label` of the window `window_name` in the next frame, as the
  // keyboard's activation would.
  void press(ui::gui::App& app, ImGuiWindow* in_window, ImGuiID seed, const std::string& label) {
    ASSERT_NE(in_window, nullptr);
    ImGui::GetCurrentContext()->NavNextActivateId = ImHashStr(label.c_str(), 0, seed);
    frame(app);
    frame(app);
  }

  // Gives the keyboard focus to the widget labelled `label` of the page (under the id `scope`
  // when the row pushes one), as moving there with the keys would, and draws a frame.
  void focus_on_page(ui::gui::App& app, const std::string& label, const char* scope = nullptr) {
    ImGuiWindow* page = ImGui::FindWindowByName("##page");
    ASSERT_NE(page, nullptr);
    const ImGuiID seed = scope ? ImHashStr(scope, 0, page->ID) : page->ID;
    ImGui::FocusWindow(page);
    frame(app);  // the focused window first places the focus on its first control
    ImGui::SetFocusID(ImHashStr(label.c_str(), 0, seed), page);
    ImGui::GetCurrentContext()->NavDisableHighlight = false;
    frame(app);
  }

  // Clicks the page's control `label` with the mouse: found where the keyboard would show it,
  // then pressed and released there, which hides the keyboard's highlight.
  void click_on_page(ui::gui::App& app, const std::string& label, const char* scope = nullptr) {
    focus_on_page(app, label, scope);
    ImGuiWindow* page = ImGui::FindWindowByName("##page");
    const ImRect& place = page->NavRectRel[ImGuiNavLayer_Main];
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(page->Pos.x + place.GetCenter().x, page->Pos.y + place.GetCenter().y);
    frame(app);
    io.MouseDown[0] = true;
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    frame(app);
  }

  void press_on_page(ui::gui::App& app, const std::string& label) {
    ImGuiWindow* page = ImGui::FindWindowByName("##page");
    ASSERT_NE(page, nullptr);
    press(app, page, page->ID, label);
  }

  // Presses button `index` (labelled `label`) of the topmost open popup.
  void press_popup_button(ui::gui::App& app, int index, const std::string& label) {
    auto& stack = ImGui::GetCurrentContext()->OpenPopupStack;
    ASSERT_FALSE(stack.empty());
    ImGuiWindow* popup = stack.back().Window;
    ASSERT_NE(popup, nullptr);
    press(app, popup, ImHashData(&index, sizeof index, popup->ID), label);
  }

  std::vector<std::pair<float, float>> resizes;
  ui::gui::WindowHandle window{
      .window = nullptr,
      .set_inner_size = [this](float w, float h) { resizes.emplace_back(w, h); },
      .request_repaint = [] {},
  };
};

}  // namespace headless
