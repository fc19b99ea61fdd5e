// How the installer window starts, beside a bare GLFW + OpenGL window on the same display.
//
//   window_start [RUNS [LANG]]     (defaults: 5 runs of each, LANG ja_JP.UTF-8)
//
// Runs alternate, bare window first, on one private X display, the installer against the local
// world. For each run: the time from the start of the process to its first frame on screen, and
// the peak resident memory once the first frames have been drawn. The installer's time is taken
// less its metadata requests (from its log), which the bare window does not make.
//
// The first frame is seen on the screen itself: a pixel of the window's top-left corner turns
// to the page's light grey, which the bare window clears to as well.

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/virtual_display.hpp"
#include "support/window_driver.hpp"
#include "world/world.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto BARE_ARGUMENT = "--bare";
constexpr int PROBE_X = 4, PROBE_Y = 4;
// After the first frame the window settles (fitting, hover states) before memory is read.
constexpr auto SETTLE = 1500ms;
constexpr auto FIRST_FRAME_LIMIT = 60s;

// The light theme's page colour, which the bare window clears to.
bool page_grey(unsigned long pixel) {
  const unsigned r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  auto near = [](unsigned value) { return value >= 225 && value <= 250; };
  return near(r) && near(g) && near(b);
}

// The bare window: what any GLFW + OpenGL 3 window costs, drawn once and then asleep.
int run_bare_window() {
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(630, 470, "bare", nullptr, nullptr);
  if (!window) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  while (!glfwWindowShouldClose(window)) {
    glClearColor(240 / 255.0f, 240 / 255.0f, 240 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
    glfwWaitEvents();
  }
  glfwTerminate();
  return 0;
}

struct Run {
  double first_frame = 0;  // seconds from the start of the process
  double metadata = 0;     // seconds the metadata requests took (the installer only)
  double peak_mib = 0;
};

double peak_resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Seconds between the log lines that open and close the three metadata requests.
double metadata_seconds(const fs::path& log) {
  std::ifstream file(log);
  const std::regex stamp(R"(T(\d+):(\d+):(\d+\.\d+)Z)");
  std::optional<double> loading, loaded;
  std::string line;
  while (std::getline(file, line)) {
    std::smatch match;
    if (!std::regex_search(line, match, stamp)) continue;
    const double at = std::stod(match[1]) * 3600 + std::stod(match[2]) * 60 + std::stod(match[3]);
    if (line.find("Loading versions...") != std::string::npos) loading = at;
    if (line.find("Loaded versions for") != std::string::npos) loaded = at;
  }
  return loading && loaded ? *loaded - *loading : 0;
}

class ScreenProbe {
 public:
  explicit ScreenProbe(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~ScreenProbe() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  unsigned long probe() const {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), PROBE_X, PROBE_Y, 1, 1,
                              AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
  }

  // Paints the probe black, so that the next window's first frame is what turns it grey.
  void blank() const {
    const Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    XSetForeground(display_, gc, BlackPixel(display_, DefaultScreen(display_)));
    XSetSubwindowMode(display_, gc, IncludeInferiors);
    XFillRectangle(display_, root, gc, 0, 0, 64, 64);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

std::optional<Run> measure(const ScreenProbe& screen, const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment,
                           const fs::path& log) {
  screen.blank();
  const auto started = Clock::now();
  testing_support::Process process(argv, environment, log);
  if (process.pid() <= 0) return std::nullopt;
  while (!page_grey(screen.probe())) {
    if (Clock::now() - started > FIRST_FRAME_LIMIT) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  Run run;
  run.first_frame = std::chrono::duration<double>(Clock::now() - started).count();
  std::this_thread::sleep_for(SETTLE);
  run.peak_mib = peak_resident_mib(process.pid());
  run.metadata = metadata_seconds(log);
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == BARE_ARGUMENT) return run_bare_window();
  int runs = 5;
  std::string lang = "ja_JP.UTF-8";
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  if (argc > 2) lang = argv[2];

  testing_support::VirtualDisplay display;
  auto world = world::World::start();
  world->apply_environment();
  ScreenProbe screen(display.name());
  if (!screen.open()) {
    fmt::print(stderr, "cannot open the display {}\n", display.name());
    return 1;
  }
  const fs::path folder = fs::temp_directory_path() / fmt::format("quorvex-bench-{}", getpid());
  fs::create_directories(folder);
  const std::map<std::string, std::string> environment = {
      {"DISPLAY", display.name()},
      {"LANG", lang},
      {"HOME", folder.string()},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::vector<double> bare_times, bare_peaks, window_times, window_peaks;
  for (int i = 0; i < runs; ++i) {
    auto bare = measure(screen, {self, BARE_ARGUMENT}, environment, folder / "bare.log");
    auto window = measure(screen, {QUORVEX_INSTALLER_BIN}, environment, folder / "window.log");
    if (!bare || !window) {
      fmt::print(stderr, "run {}: a window showed no frame\n", i + 1);
      fs::remove_all(folder);
      return 1;
    }
    const double window_time = window->first_frame - window->metadata;
    fmt::print(
        "run {}: bare {:.0f} ms {:.1f} MiB | installer {:.0f} ms (of which metadata {:.0f} ms) "
        "{:.1f} MiB\n",
        i + 1, bare->first_frame * 1000, bare->peak_mib, window_time * 1000,
        window->metadata * 1000, window->peak_mib);
    bare_times.push_back(bare->first_frame);
    bare_peaks.push_back(bare->peak_mib);
    window_times.push_back(window_time);
    window_peaks.push_back(window->peak_mib);
  }
  fs::remove_all(folder);

  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  fmt::print("machine:            {} cores, load average {:.1f}; LANG {}\n",
             std::thread::hardware_concurrency(), load, lang);
  fmt::print(
      "first frame:        bare {:.0f} ms, installer {:.0f} ms less metadata: {:.2f}x "
      "(goal: at most 1.5)\n",
      median(bare_times) * 1000, median(window_times) * 1000,
      median(window_times) / median(bare_times));
  fmt::print(
      "peak resident:      bare {:.1f} MiB, installer {:.1f} MiB: {:.2f}x "
      "(goal: at most 100 MiB)\n",
      median(bare_peaks), median(window_peaks), median(window_peaks) / median(bare_peaks));
  return 0;
}
