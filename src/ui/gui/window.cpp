// The window shell: GLFW opens the window, OpenGL's fixed-function pipeline draws it, Dear ImGui
// builds each frame from `App`. Drawing is driven by events: an idle window sleeps in
// glfwWaitEvents, and worker threads wake it with an empty event (the wait has a bound while a
// task the window started is running). While something moves, frames follow the display's rate.

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl2.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "embedded/icon.hpp"
#include "i18n/i18n.hpp"
#include "platform/desktop/portal.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/font_loader.hpp"
#include "ui/gui/gui.hpp"
#include "ui/gui/style.hpp"

namespace ui::gui {

namespace {

constexpr int WINDOW_WIDTH = 630;
constexpr int WINDOW_HEIGHT = 470;
// What docks and the desktop entry know the window by; it stays the same across versions.
constexpr const char* WINDOW_CLASS = "quorvex-installer";
// ImGui needs a few frames after an input to settle hover and active states.
constexpr int FRAMES_AFTER_EVENT = 3;
// How long the window waits for events at most while a task of its own may still send it
// something.
constexpr std::chrono::duration<double> TASK_WAIT_BOUND = std::chrono::milliseconds(250);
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

// Key changes as GLFW reported them, fed to ImGui frame by frame: ImGui 1.86 reads a key as
// held or not in each frame, so a tap whose press and release arrive in one batch of events
// would otherwise never be seen.
struct KeyChange {
  int key, scancode, action, mods;
};
std::deque<KeyChange> pending_keys;

void queue_key_change(GLFWwindow*, int key, int scancode, int action, int mods) {
  // A held key's repeats change nothing that ImGui reads; it repeats by itself.
  if (action != GLFW_REPEAT) pending_keys.push_back({key, scancode, action, mods});
}

// Before a frame: hands ImGui the queued changes up to the first one of a key already changed
// in this frame, so that each press and each release of a key is seen in a frame of its own.
void feed_key_changes(GLFWwindow* window) {
  std::vector<int> changed;
  while (!pending_keys.empty()) {
    const KeyChange change = pending_keys.front();
    if (std::find(changed.begin(), changed.end(), change.key) != changed.end()) break;
    pending_keys.pop_front();
    changed.push_back(change.key);
    ImGui_ImplGlfw_KeyCallback(window, change.key, change.scancode, change.action, change.mods);
  }
}

bool desktop_prefers_dark() {
  return platform::portal::read_color_scheme() == platform::portal::ColorScheme::Dark;
}

// The font texture, made here rather than by the backend (see upload_fonts).
GLuint font_texture = 0;

// The font texture holds the glyphs' coverage as alpha, one byte a pixel; the fixed-function
// pipeline's modulation draws it in the vertices' colour. The backend's own texture would widen
// it to four bytes a pixel, which for an atlas with CJK glyphs is megabytes more in the process
// and as many again in a software renderer's copy.
void upload_fonts() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  GLint last_texture = 0, last_alignment = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_texture);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &last_alignment);
  if (!font_texture) glGenTextures(1, &font_texture);
  glBindTexture(GL_TEXTURE_2D, font_texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA8, width, height, 0, GL_ALPHA, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_UNPACK_ALIGNMENT, last_alignment);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_texture));
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(font_texture)));
  // The pixels live on in the texture; a rebuild bakes them anew.
  atlas.ClearTexData();
}

// Owns GLFW, the window, the fonts and the ImGui context for the life of the window.
struct Shell {
  std::unique_ptr<ImFontAtlas> fonts;  // outlives the context that draws with it
  GLFWwindow* window = nullptr;
  bool imgui = false;
  bool dark = false;

  ~Shell() {
    if (font_texture) glDeleteTextures(1, &font_texture);
    font_texture = 0;
    if (imgui) {
      ImGui_ImplOpenGL2_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext();
    }
    if (window) glfwDestroyWindow(window);
    glfwTerminate();
  }
};

void start_glfw() {
  glfwSetErrorCallback(remember_glfw_error);
  if (!glfwInit()) throw InstallerError::from_gui_error(last_glfw_error);
}

// The content scale the desktop asks of the display the window opens on (on X11 Xft.dpi / 96),
// known before the window exists, so that the fonts are baked for it from the start.
float primary_display_scale() {
  float x = 1.0f, y = 1.0f;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
  return x;
}

// The scale reported by the window's content-scale callback, taken up between frames.
float reported_scale = 0.0f;

void note_content_scale(GLFWwindow*, float x, float) { reported_scale = x; }

void open_window(Shell& shell) {
  // The fixed-function pipeline, as OpenGL 2.1 has it: it needs no shader compiler, which in a
  // software renderer costs megabytes and a tenth of a second before the first frame.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  // The first size, before the page is measured, follows the display's scale as well.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, WINDOW_CLASS);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, WINDOW_CLASS);
  const std::string title = "Quorvex Installer " + std::string(VERSION);
  shell.window = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, title.c_str(), nullptr, nullptr);
  if (!shell.window) throw InstallerError::from_gui_error(last_glfw_error);
  IconImage icon = decode_icon();
  glfwSetWindowIcon(shell.window, 1, &icon.image);
  glfwMakeContextCurrent(shell.window);
  glfwSwapInterval(1);
  float x = 1.0f, y = 1.0f;
  glfwGetWindowContentScale(shell.window, &x, &y);
  reported_scale = x;
  glfwSetWindowContentScaleCallback(shell.window, note_content_scale);
}

// The system fonts found and read, and the atlas built with its pixels ready for upload.
std::unique_ptr<ImFontAtlas> prepare_fonts() {
  font_loader::load_system_fonts();
  auto atlas = std::make_unique<ImFontAtlas>();
  build_fonts(*atlas);
  return atlas;
}

void start_imgui(Shell& shell) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext(shell.fonts.get());
  shell.imgui = true;
  shell.dark = desktop_prefers_dark();
  setup_style(shell.dark);
  ImGui_ImplGlfw_InitForOpenGL(shell.window, true);
  glfwSetKeyCallback(shell.window, queue_key_change);
  ImGui_ImplOpenGL2_Init();
  upload_fonts();
}

// Between frames: when the window has come to a display of another scale (or opened on one that
// differs from the primary's), the sizes and the fonts are made for it and the page is measured
// again, so that the window's size follows. True when the fonts were rebuilt.
bool follow_content_scale(App& app, bool dark) {
  if (reported_scale <= 0.0f || reported_scale * ZOOM == pixels_per_point()) return false;
  set_display_scale(reported_scale);
  setup_style(dark);
  rebuild_fonts();
  upload_fonts();
  app.needs_sizing_pass = true;
  return true;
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

// Whether the frame being built asked the window for another size.
bool resize_asked = false;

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
                (new_width != current_width || new_height != current_height)) {
              glfwSetWindowSize(window, new_width, new_height);
              resize_asked = true;
            }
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
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

void run_event_loop(App& app, GLFWwindow* window, bool dark) {
  const WindowHandle handle = window_handle(window);
  const Clock::duration period = frame_period();
  Clock::time_point next_frame = Clock::now();
  int frames_left = FRAMES_AFTER_EVENT;
  bool redrawn_for_size = false;
  while (!glfwWindowShouldClose(window)) {
    if (frames_left > 0 || app.animating() || !pending_keys.empty()) {
      take_events_until(next_frame);
    } else if (app.expecting_results()) {
      // A task's wake-up travels as an event on the display connection; should one be lost,
      // this bound still brings in what the task sent. While the task runs, one frame per wake
      // looks at the queues; once it has ended, the frames after it settle what it sent.
      glfwWaitEventsTimeout(TASK_WAIT_BOUND.count());
      frames_left = app.tasks.running() ? 1 : FRAMES_AFTER_EVENT;
    } else {
      glfwWaitEvents();
      frames_left = FRAMES_AFTER_EVENT;
    }
    next_frame = Clock::now() + period;
    follow_content_scale(app, dark);
    // The renderer has no frame to begin: all its NewFrame would do is make its own font
    // texture, which upload_fonts makes instead.
    ImGui_ImplGlfw_NewFrame();
    feed_key_changes(window);
    press_focused_on_enter();
    ImGui::NewFrame();
    const bool sizing_pass = app.needs_sizing_pass;
    resize_asked = false;
    app.draw_frame(handle);
    ImGui::EndFrame();
    if (frames_left > 0) --frames_left;
    const bool fonts_extended = extend_fonts();
    if (fonts_extended) upload_fonts();
    // A frame that showed characters the fonts lacked is drawn again, not shown; so is one laid
    // out for the size the window is leaving, once, lest a window kept from the size it asks
    // for never be drawn.
    const bool redraw_for_size = resize_asked && !redrawn_for_size;
    redrawn_for_size = redraw_for_size;
    if (fonts_extended || redraw_for_size) {
      frames_left = std::max(frames_left, 1);
      next_frame = Clock::now();
      continue;
    }
    render(window);
    // A frame that only measured the page, for the window to fit it, is followed at once.
    if (sizing_pass) next_frame = Clock::now();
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
  start_glfw();
  set_display_scale(primary_display_scale());
  // Finding the system fonts and baking the atlas take about as long as making the window and
  // its OpenGL context: both are done at once.
  auto fonts = runtime::spawn(prepare_fonts);
  open_window(shell);
  shell.fonts = fonts.join();
  start_imgui(shell);
  run_event_loop(*app, shell.window, shell.dark);
}

int run() {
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
    runtime::wait_for_kept_alive();
    // A script or a desktop launcher must not take a window that never opened for success.
    return EXIT_FAILURE;
  }
  // The dialogs shown are kept alive: the window is done once the user has closed them.
  runtime::wait_for_kept_alive();
  return EXIT_SUCCESS;
}

}  // namespace ui::gui
