// The window shell: GLFW opens the window, OpenGL 3 draws it, Dear ImGui builds each frame
// from `App`. Drawing is driven by events: an idle window sleeps in glfwWaitEvents, and worker
// threads wake it with an empty event. While something moves, frames follow the display's rate.

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "embedded/icon.hpp"
#include "errors.hpp"
#include "i18n/i18n.hpp"
#include "log.hpp"
#include "platform/portal.hpp"
#include "runtime/task.hpp"
#include "ui/font_loader.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/gui.hpp"
#include "ui/gui/style.hpp"
#include "version.hpp"

namespace ui::gui {

namespace {

constexpr int WINDOW_WIDTH = 630;
constexpr int WINDOW_HEIGHT = 470;
// What docks and the desktop entry know the window by; it stays the same across versions.
constexpr const char* WINDOW_CLASS = "quorvex-installer";
// ImGui needs a few frames after an input to settle hover and active states.
constexpr int FRAMES_AFTER_EVENT = 3;
// The rate when the display reports none.
constexpr int FALLBACK_REFRESH_RATE = 60;

using Clock = std::chrono::steady_clock;

std::string last_glfw_error = "the window system is not available";

void remember_glfw_error(int, const char* description) {
  last_glfw_error = description ? description : "";
}

struct IconImage {
  std::unique_ptr<unsigned char, decltype(&stbi_image_free)> pixels{nullptr, &stbi_image_free};
  GLFWimage image{};
};

IconImage decode_icon() {
  IconImage icon;
  int channels = 0;
  icon.pixels.reset(stbi_load_from_memory(resources::ICON_PNG.data(),
                                          static_cast<int>(resources::ICON_PNG.size()),
                                          &icon.image.width, &icon.image.height, &channels, 4));
  // The icon is part of the program: failing to decode it is a defect of the build.
  if (!icon.pixels) throw std::logic_error("The Quorvex Icon is a valid PNG file");
  icon.image.pixels = icon.pixels.get();
  return icon;
}

bool desktop_prefers_dark() {
  return platform::portal::read_color_scheme() == platform::portal::ColorScheme::Dark;
}

// Owns GLFW, the window, the fonts and the ImGui context for the life of the window.
struct Shell {
  std::unique_ptr<ImFontAtlas> fonts;  // outlives the context that draws with it
  GLFWwindow* window = nullptr;
  bool imgui = false;

  ~Shell() {
    if (imgui) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext();
    }
    if (window) glfwDestroyWindow(window);
    glfwTerminate();
  }
};

void open_window(Shell& shell) {
  glfwSetErrorCallback(remember_glfw_error);
  if (!glfwInit()) throw InstallerError::from_gui_error(last_glfw_error);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, WINDOW_CLASS);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, WINDOW_CLASS);
  const std::string title = "Quorvex Installer " + std::string(VERSION);
  shell.window = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, title.c_str(), nullptr, nullptr);
  if (!shell.window) throw InstallerError::from_gui_error(last_glfw_error);
  IconImage icon = decode_icon();
  glfwSetWindowIcon(shell.window, 1, &icon.image);
  glfwMakeContextCurrent(shell.window);
  glfwSwapInterval(1);
}

// The system fonts found and read, and the atlas built with its pixels ready for upload.
std::unique_ptr<ImFontAtlas> prepare_fonts() {
  font_loader::load_system_fonts();
  auto atlas = std::make_unique<ImFontAtlas>();
  build_fonts(*atlas);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
  return atlas;
}

void start_imgui(Shell& shell) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext(shell.fonts.get());
  shell.imgui = true;
  setup_style(desktop_prefers_dark());
  ImGui_ImplGlfw_InitForOpenGL(shell.window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui::GetIO().Fonts->ClearTexData();
}

// The atlas's pixels live on in the font texture; its own copies are dropped once uploaded.
void upload_fonts() {
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  ImGui::GetIO().Fonts->ClearTexData();
}

Clock::duration frame_period() {
  const GLFWvidmode* mode = nullptr;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) mode = glfwGetVideoMode(monitor);
  const int rate = mode && mode->refreshRate > 0 ? mode->refreshRate : FALLBACK_REFRESH_RATE;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / rate;
}

// Takes the events that come until `tick`, so that no frame is drawn before it: without vsync a
// moving bar would otherwise be redrawn as fast as the processor allows.
void take_events_until(Clock::time_point tick) {
  glfwPollEvents();
  for (auto now = Clock::now(); now < tick; now = Clock::now())
    glfwWaitEventsTimeout(std::chrono::duration<double>(tick - now).count());
}

WindowHandle window_handle(GLFWwindow* window) {
  return WindowHandle{
      .window = window,
      .set_inner_size =
          [window](float width, float height) {
            int current_width = 0, current_height = 0;
            glfwGetWindowSize(window, &current_width, &current_height);
            int new_width = static_cast<int>(std::lround(width));
            int new_height = static_cast<int>(std::lround(height));
            if (new_width > 0 && new_height > 0 &&
                (new_width != current_width || new_height != current_height))
              glfwSetWindowSize(window, new_width, new_height);
          },
      .request_repaint = [] { glfwPostEmptyEvent(); },
  };
}

void render(GLFWwindow* window) {
  ImGui::Render();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  const float* color = App::background_color;
  glClearColor(color[0], color[1], color[2], color[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

void run_event_loop(App& app, GLFWwindow* window) {
  const WindowHandle handle = window_handle(window);
  const Clock::duration period = frame_period();
  Clock::time_point next_frame = Clock::now();
  int frames_left = FRAMES_AFTER_EVENT;
  while (!glfwWindowShouldClose(window)) {
    if (frames_left > 0 || app.animating()) {
      take_events_until(next_frame);
    } else {
      glfwWaitEvents();
      frames_left = FRAMES_AFTER_EVENT;
    }
    next_frame = Clock::now() + period;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    press_focused_on_enter();
    ImGui::NewFrame();
    app.draw_frame(handle);
    ImGui::EndFrame();
    if (frames_left > 0) --frames_left;
    if (extend_fonts()) {
      // The frame showed characters the fonts lacked: it is drawn again, not shown.
      upload_fonts();
      frames_left = std::max(frames_left, 1);
      next_frame = Clock::now();
      continue;
    }
    render(window);
  }
}

}  // namespace

void create_window() {
  std::optional<App> app;
  try {
    app.emplace(App::create());
  } catch (const InstallerError& error) {
    logging::error(logging::GUI, "{}", error.message);
    display_dialog(i18n::translate("gui.error.generic"), error.message);
    return;
  }
  Shell shell;
  // Finding the system fonts and baking the atlas take about as long as making the window and
  // its OpenGL context: both are done at once.
  auto fonts = runtime::spawn(prepare_fonts);
  open_window(shell);
  shell.fonts = fonts.join();
  start_imgui(shell);
  run_event_loop(*app, shell.window);
}

void run() {
  logging::info(logging::GUI, "Starting GUI installer...");
  if (auto code = detect_user_locale()) {
    i18n::set_current_locale(*code);
    logging::info(logging::GUI, "Trying to adjust language to user locale: {}", *code);
  }
  try {
    create_window();
  } catch (const InstallerError& error) {
    logging::error(logging::GUI, "{}", error.message);
    display_dialog(i18n::translate("gui.error.generic"), error.message);
  }
  wait_for_dialogs();
}

}  // namespace ui::gui
