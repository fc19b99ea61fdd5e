#pragma once

// Driving the real installer window on a private X display the way a user would: the program
// started without arguments, the pointer and the keyboard through xdotool, and the screen read
// back as pixels, so that widgets are found by what they look like rather than by a test hook.
// After each input the driver waits until the window has taken it and drawn the frames that
// show it (FrameWatch), however slowly a loaded machine lets it run.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/program.hpp"
#include "support/frame_watch.hpp"
#include "support/process.hpp"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string run_tool(const std::vector<std::string>& argv) {
  auto result = platform::run_program(argv);
  return result ? result->output : "";
}

// The timeout of the poll() or ppoll() in which the program's main thread waits for its next
// event, in milliseconds, -1 for none (glfwWaitEvents); nothing when it is not waiting for
// events. Waiting for a reply of the X server polls one descriptor.
inline std::optional<long> event_wait_timeout(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  std::ifstream stat_file(task + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)),
                         std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S')
    return std::nullopt;
  std::ifstream syscall_file(task + "/syscall");
  long number = -1;
  std::string descriptors, count, timeout;
  if (!(syscall_file >> number >> descriptors >> count >> timeout)) return std::nullopt;
  if (std::stoul(count, nullptr, 16) < 2) return std::nullopt;
  if (number == SYS_poll) {
    if (timeout == "0xffffffff" || timeout == "0xffffffffffffffff") return -1;
    return static_cast<long>(std::stoul(timeout, nullptr, 16));
  }
  if (number != SYS_ppoll) return std::nullopt;
  // ppoll's timeout is a timespec in the program's memory, or none.
  const unsigned long address = std::stoul(timeout, nullptr, 16);
  if (address == 0) return -1;
  struct timespec wait {};
  const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (memory < 0) return std::nullopt;
  const bool read = ::pread(memory, &wait, sizeof wait, static_cast<off_t>(address)) ==
                    static_cast<ssize_t>(sizeof wait);
  ::close(memory);
  if (!read) return std::nullopt;
  return wait.tv_sec * 1000 + wait.tv_nsec / 1000000;
}

// Whether the program's main thread sleeps until its next event, with no timeout: where
// glfwWaitEvents leaves an idle window.
inline bool sleeps_until_next_event(pid_t pid) { return event_wait_timeout(pid) == -1; }

// Whether the main thread waits for its next event, or at most for the bound that the window
// keeps while a task of its own runs; not for the next frame's tick, which is a few
// milliseconds away.
inline bool waits_for_next_event(pid_t pid) {
  const std::optional<long> timeout = event_wait_timeout(pid);
  return timeout && (*timeout == -1 || *timeout >= 100);
}

// A program started with this process's environment plus `overrides`, its standard error in
// `log`; killed when dropped.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides,
          const fs::path& log) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      std::string text(*entry);
      auto equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides) variables[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> args;
    for (auto& argument : arguments) args.push_back(argument.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;  // inclusive

  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  int center_x() const { return (left + right) / 2; }
  int center_y() const { return (top + bottom) / 2; }
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The light theme's buttons, check marks and progress fill: clearly blue, and bright. A disabled
// or dimmed button is washed out or darkened and no longer counts.
inline bool bluish(Rgb c) { return c.b >= 200 && c.b - c.r >= 60; }
// Text fields and popups of the light theme.
inline bool white(Rgb c) { return c.r >= 250 && c.g >= 250 && c.b >= 250; }

// A picture of a window, read back from the screen.
class Screenshot {
 public:
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
    return {pixels_[i], pixels_[i + 1], pixels_[i + 2]};
  }

  // Bounding boxes of the connected areas whose pixels satisfy `matches` and that are at least
  // `min_width` by `min_height`, top to bottom, then left to right.
  std::vector<Rect> regions(const std::function<bool(Rgb)>& matches, int min_width,
                            int min_height) const {
    std::vector<Rect> found;
    std::vector<char> seen(static_cast<std::size_t>(width_) * height_, 0);
    std::vector<std::pair<int, int>> stack;
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const std::size_t start = static_cast<std::size_t>(y) * width_ + x;
        if (seen[start] || !matches(at(x, y))) continue;
        Rect box{x, y, x, y};
        seen[start] = 1;
        stack.push_back({x, y});
        while (!stack.empty()) {
          auto [px, py] = stack.back();
          stack.pop_back();
          box.left = std::min(box.left, px), box.right = std::max(box.right, px);
          box.top = std::min(box.top, py), box.bottom = std::max(box.bottom, py);
          const int next[4][2] = {{px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}};
          for (const auto& [nx, ny] : next) {
            if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_) continue;
            const std::size_t i = static_cast<std::size_t>(ny) * width_ + nx;
            if (seen[i] || !matches(at(nx, ny))) continue;
            seen[i] = 1;
            stack.push_back({nx, ny});
          }
        }
        if (box.width() >= min_width && box.height() >= min_height) found.push_back(box);
      }
    }
    std::sort(found.begin(), found.end(), [](const Rect& a, const Rect& b) {
      return std::pair(a.top, a.left) < std::pair(b.top, b.left);
    });
    return found;
  }

  // Reads a PNG back through ImageMagick as raw pixels.
  static Screenshot load(const fs::path& png) {
    Screenshot shot;
    const std::string ppm = run_tool({"convert", png.string(), "-depth", "8", "ppm:-"});
    std::istringstream header(ppm);
    std::string magic;
    int maximum = 0;
    header >> magic >> shot.width_ >> shot.height_ >> maximum;
    header.get();
    const auto offset = static_cast<std::size_t>(header.tellg());
    if (magic != "P6" || maximum != 255 ||
        ppm.size() < offset + std::size_t(shot.width_) * shot.height_ * 3) {
      shot.width_ = shot.height_ = 0;
      return shot;
    }
    shot.pixels_.assign(ppm.begin() + static_cast<std::ptrdiff_t>(offset), ppm.end());
    return shot;
  }

 private:
  int width_ = 0, height_ = 0;
  std::vector<unsigned char> pixels_;
};

// One X window on the test's display, used through xdotool. A wait on it that runs out throws,
// saying what it waited for, with the paths of the window's last screenshot and of its
// program's log.
class XWindow {
 public:
  XWindow() = default;
  XWindow(std::string display, std::string id) : display_(std::move(display)), id_(std::move(id)) {}

  // The first window whose title or class matches, once it has appeared.
  static XWindow find(const std::string& display, const std::vector<std::string>& search,
                      std::chrono::milliseconds limit = 120s) {
    std::string id;
    wait_until(
        [&] {
          std::vector<std::string> argv = {"env", "DISPLAY=" + display, "xdotool", "search",
                                           "--onlyvisible"};
          argv.insert(argv.end(), search.begin(), search.end());
          const std::string found = run_tool(argv);
          if (found.empty()) return false;
          id = found.substr(0, found.find('\n'));
          return true;
        },
        limit);
    return XWindow(display, id);
  }

  bool exists() const { return !id_.empty(); }
  const std::string& id() const { return id_; }

  // Any xdotool command. It may have sent input, so the next screenshot waits for a frame.
  std::string xdotool(std::vector<std::string> arguments) const {
    unsettled_ = true;
    return run_xdotool(std::move(arguments));
  }

  std::map<std::string, int> geometry() const {
    std::map<std::string, int> values;
    std::istringstream lines(run_xdotool({"getwindowgeometry", "--shell", id_}));
    std::string line;
    while (std::getline(lines, line)) {
      auto equals = line.find('=');
      if (equals != std::string::npos && line.substr(0, equals) != "WINDOW")
        values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
    }
    return values;
  }

  // From now on, input to this window is followed by a wait until the window has drawn the
  // frames that show it: for a window that draws frame by frame in its own event loop, as the
  // installer's does. `log` is its program's log, named when a wait runs out.
  void watch_frames(const fs::path& log) {
    frames_ = std::make_shared<FrameWatch>(display_, id_);
    log_ = log;
  }

  // Where to look when a wait on the window ran out.
  std::string evidence() const {
    return "; the last screenshot: " +
           (last_screenshot_.empty() ? "none" : last_screenshot_.string()) +
           "; the program's log: " + (log_.empty() ? "none" : log_.string());
  }

  // Waits until the window has taken the input sent so far (`what`) and drawn `frames` frames
  // after it. Two minutes are a guard against a hang only: a loaded machine may take seconds per
  // frame.
  void settle(int frames, const std::string& what = "the input sent so far") const {
    unsettled_ = false;
    if (!frames_) return;
    const auto progress = frames_->wait_for_frames(frames, 120s);
    if (progress.settled) return;
    throw std::runtime_error(
        "waited two minutes for the window to take " + what + " and draw " +
        std::to_string(frames) + " frames: " +
        (progress.answered ? "it drew " + std::to_string(progress.drawn)
                           : std::string("it never answered the ping that follows the input")) +
        evidence());
  }

  // The pointer pressed and released at (x, y) of the window, each step taken in frames of its
  // own: pointed at, pressed, released, and the frame after the release that shows its effect.
  // The window is focused first, as a window manager does on a click; an unfocused window does
  // not follow the pointer.
  void click(int x, int y) const {
    focus();
    const std::string at = " at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
    run_xdotool({"mousemove", "--window", id_, std::to_string(x), std::to_string(y)});
    settle(1, "the pointer moved" + at);
    run_xdotool({"mousedown", "1"});
    settle(1, "the button pressed" + at);
    run_xdotool({"mouseup", "1"});
    settle(2, "the button released" + at);
  }
  void click(const Rect& area) const { click(area.center_x(), area.center_y()); }

  // Moves the pointer off every widget, so that nothing is drawn hovered.
  void rest_pointer() const {
    run_xdotool({"mousemove", "--window", id_, "1", "1"});
    settle(2, "the pointer moved to the corner");
  }

  // Gives the window the keyboard focus and waits until the X server reports that it has it,
  // so that keys typed next go to it and to no window that had the focus before.
  void focus() const {
    run_xdotool({"windowfocus", "--sync", id_});
    const bool focused = wait_until([&] {
      const std::string focus = run_xdotool({"getwindowfocus", "-f"});
      return focus.substr(0, focus.find('\n')) == id_;
    });
    if (!focused)
      throw std::runtime_error("waited two minutes for window " + id_ +
                               " to take the keyboard focus" + evidence());
  }

  // Each character typed once the window has the focus. A window whose frames are watched takes
  // each press and each release in a frame of its own, so each character is followed by the
  // frames that take it and one that shows it.
  void type(const std::string& text) const {
    focus();
    give_keys_to(text);
    if (!frames_) {
      run_xdotool({"type", text});
      return;
    }
    for (const std::string& character : split_characters(text)) {
      run_xdotool({"type", "--delay", "0", character});
      // Up to a press and a release of the key and of Shift.
      settle(3, "the typed character '" + character + "'");
    }
  }

  // A key combination pressed, held for a frame, and released. A tap whose press and release
  // come 12 ms apart, as xdotool sends them, can go unseen as a shortcut by the window, which
  // takes ctrl+a held for a frame as Select All.
  void key(const std::string& combination) const {
    focus();
    const int keys = 1 + static_cast<int>(std::count(combination.begin(), combination.end(), '+'));
    run_xdotool({"keydown", combination});
    settle(keys + 1, "the keys " + combination + " pressed");
    run_xdotool({"keyup", combination});
    settle(keys + 1, "the keys " + combination + " released");
  }

  // A picture of the window saved as `file`, taken once the window has drawn a frame after the
  // last input. A window drawn with OpenGL reads back black on its own; the screen holds its
  // pixels.
  Screenshot screenshot(const fs::path& file) const {
    if (unsettled_) settle(1, "the last input, before a screenshot");
    auto g = geometry();
    run_tool({"env", "DISPLAY=" + display_, "import", "-window", "root", "-crop",
              std::to_string(g["WIDTH"]) + "x" + std::to_string(g["HEIGHT"]) + "+" +
                  std::to_string(g["X"]) + "+" + std::to_string(g["Y"]),
              "+repage", file.string()});
    last_screenshot_ = file;
    return Screenshot::load(file);
  }

 private:
  std::string run_xdotool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"env", "DISPLAY=" + display_, "xdotool"});
    return run_tool(arguments);
  }

  // The characters of UTF-8 `text`, each as its own UTF-8 text.
  static std::vector<std::string> split_characters(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      found.push_back(text.substr(i, length));
      i += length;
    }
    return found;
  }

  // The code points of UTF-8 `text`.
  static std::vector<unsigned> characters(const std::string& text) {
    std::vector<unsigned> found;
    for (const std::string& character : split_characters(text)) {
      const auto lead = static_cast<unsigned char>(character[0]);
      unsigned point = character.size() == 1 ? lead : lead & (0x7F >> character.size());
      for (std::size_t k = 1; k < character.size(); ++k)
        point = point << 6 | (static_cast<unsigned char>(character[k]) & 0x3F);
      found.push_back(point);
    }
    return found;
  }

  // Characters that the keyboard map lacks get spare keys of their own, which they keep.
  // xdotool would map a key for the moment of each tap and then restore the map; a program that
  // reads the tap only after the map was restored finds no character on the key.
  void give_keys_to(const std::string& text) const {
    std::set<std::string> wanted;
    for (unsigned point : characters(text)) {
      if (point < 0x80) continue;
      char name[16];
      std::snprintf(name, sizeof name, "U%04X", point);
      wanted.insert(name);
    }
    if (wanted.empty()) return;
    std::istringstream map(run_tool({"xmodmap", "-display", display_, "-pke"}));
    std::vector<std::string> spare;
    std::string line;
    while (std::getline(map, line)) {
      // keycode <number> = <keysym> ...
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) words.push_back(word);
      if (words.size() < 3 || words[0] != "keycode") continue;
      if (words.size() == 3) spare.push_back(words[1]);
      for (std::size_t k = 3; k < words.size(); ++k) wanted.erase(words[k]);
    }
    for (const std::string& name : wanted) {
      if (spare.empty()) throw std::runtime_error("no spare key for " + name);
      run_tool({"xmodmap", "-display", display_, "-e", "keycode " + spare.back() + " = " + name});
      spare.pop_back();
    }
  }

  std::string display_;
  std::string id_;
  std::shared_ptr<FrameWatch> frames_;
  fs::path log_;
  mutable fs::path last_screenshot_;
  // Input was sent that no frame has been waited for since.
  mutable bool unsettled_ = false;
};

}  // namespace testing_support
