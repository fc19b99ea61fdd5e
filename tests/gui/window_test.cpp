// The real installer window on a private X display, against the local world: it opens with
// its title and fixed size, shows the form in English and in Japanese, and sleeps when idle.
// Screenshots are kept beside the test's output (screenshots/ in the test's working folder).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "support/files.hpp"
#include "support/virtual_display.hpp"
#include "support/window_driver.hpp"
#include "support/world_suite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;

constexpr const char* TITLE = "^Quorvex Installer 0.5.0$";

class RealWindow : public testing_support::WorldSuite {
 protected:
  void SetUp() override {
    WorldSuite::SetUp();
    fs::create_directories("screenshots");
  }

  // The installer started without arguments, its log in the test folder.
  std::unique_ptr<testing_support::Process> start(const std::string& lang) {
    return start_on(display_.name(), lang);
  }

  std::unique_ptr<testing_support::Process> start_on(const std::string& display,
                                                     const std::string& lang) {
    return std::make_unique<testing_support::Process>(
        std::vector<std::string>{QUORVEX_INSTALLER_BIN},
        std::map<std::string, std::string>{{"DISPLAY", display},
                                           {"LANG", lang},
                                           {"HOME", home_.path().string()},
                                           {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
        log());
  }

  fs::path log() const { return home_ / "log.txt"; }

  // The installer's window on `display`, its input followed by waits for its frames.
  testing_support::XWindow find_window(const std::string& display) const {
    auto window = testing_support::XWindow::find(display, {"--name", TITLE});
    if (window.exists()) window.watch_frames(log());
    return window;
  }

  // The window opens at 630 by 470 (times the display's scale) and, once its first frame is
  // drawn, fits itself to the form.
  static bool wait_until_fitted(const testing_support::XWindow& window, int scale = 1) {
    return testing_support::wait_until([&] {
      auto geometry = window.geometry();
      return geometry["WIDTH"] != 630 * scale || geometry["HEIGHT"] != 470 * scale;
    });
  }

  testing_support::VirtualDisplay display_;
  testing_support::TestFolder home_{"quorvex-window"};
};

TEST_F(RealWindow, OpensWithItsTitleAndFixedSizeAndSleepsWhenIdle) {
  const auto started = std::chrono::steady_clock::now();
  auto installer = start("en_US.UTF-8");
  auto window = find_window(display_.name());
  ASSERT_TRUE(window.exists()) << read_file(log());
  EXPECT_TRUE(wait_until_fitted(window));
  std::cout << "the window showed its form after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
            << " s\n";

  // Not resizable: the window manager is told the smallest and largest size are the same.
  const std::string hints = testing_support::run_tool(
      {"env", "DISPLAY=" + display_.name(), "xprop", "-id", window.id(), "WM_NORMAL_HINTS"});
  std::smatch minimum, maximum;
  ASSERT_TRUE(std::regex_search(hints, minimum, std::regex("minimum size: (\\d+) by (\\d+)")))
      << hints;
  ASSERT_TRUE(std::regex_search(hints, maximum, std::regex("maximum size: (\\d+) by (\\d+)")))
      << hints;
  EXPECT_EQ(minimum.str(1), maximum.str(1));
  EXPECT_EQ(minimum.str(2), maximum.str(2));

  // Docks group the window and match it to its desktop entry by this name, whatever the version.
  const std::string window_class = testing_support::run_tool(
      {"env", "DISPLAY=" + display_.name(), "xprop", "-id", window.id(), "WM_CLASS"});
  EXPECT_THAT(window_class, ::testing::HasSubstr(R"(= "quorvex-installer", "quorvex-installer")"));

  // Frames drawn after the window was fitted show the form at its size.
  window.settle(2);
  const auto shot = window.screenshot(fs::absolute("screenshots") / "window-en.png");
  EXPECT_GT(fs::file_size("screenshots/window-en.png"), 5000u);
  // The page reaches every edge: no strip of the dark clear colour along the right or bottom.
  ASSERT_GT(shot.width(), 0);
  auto dark = [](testing_support::Rgb c) { return c.r < 60 && c.g < 60 && c.b < 60; };
  int dark_right = 0, dark_bottom = 0;
  for (int y = 0; y < shot.height(); ++y) dark_right += dark(shot.at(shot.width() - 1, y));
  for (int x = 0; x < shot.width(); ++x) dark_bottom += dark(shot.at(x, shot.height() - 1));
  EXPECT_LT(dark_right, shot.height() / 4) << "the right edge shows the clear colour";
  EXPECT_LT(dark_bottom, shot.width() / 4) << "the bottom edge shows the clear colour";

  // Measured from the moment the window has drawn its last frame and waits for an event.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return testing_support::sleeps_until_next_event(installer->pid()); }, 120s))
      << "the window never went to sleep";
  const double before = testing_support::cpu_seconds(installer->pid());
  std::this_thread::sleep_for(5s);
  const double idle = testing_support::cpu_seconds(installer->pid()) - before;
  std::cout << "idle window used " << idle << " s of processor time in 5 s\n";
  EXPECT_LT(idle, 0.25);

  const std::string content = read_file(log());
  EXPECT_THAT(content, ::testing::HasSubstr("Quorvex Installer v0.5.0"));
  EXPECT_THAT(content, ::testing::HasSubstr("Starting GUI installer..."));
}

// A HiDPI desktop asks for twice the size through Xft.dpi, which the window takes as its
// display's content scale: the whole page, and so the window fitted to it, doubles.
TEST_F(RealWindow, FollowsTheDisplaysContentScale) {
  testing_support::VirtualDisplay large("2560x1600x24");
  auto fitted_size = [&](int dpi) {
    const auto resources = home_ / ("dpi-" + std::to_string(dpi));
    testing_support::write_file(resources, "Xft.dpi: " + std::to_string(dpi) + "\n");
    testing_support::run_tool(
        {"xrdb", "-display", large.name(), "-nocpp", "-merge", resources.string()});
    auto installer = start_on(large.name(), "ja_JP.UTF-8");
    const auto window = find_window(large.name());
    EXPECT_TRUE(window.exists()) << read_file(log());
    EXPECT_TRUE(wait_until_fitted(window, dpi / 96));
    // Fitting settles within a few frames; the size is read once frames drawn after it kept it.
    std::map<std::string, int> geometry = window.geometry();
    EXPECT_TRUE(testing_support::wait_until(
        [&] {
          window.settle(3);
          auto now = window.geometry();
          return std::exchange(geometry, now) == now;
        },
        120s))
        << "the window kept changing its size";
    return std::pair(geometry["WIDTH"], geometry["HEIGHT"]);
  };
  const auto [width, height] = fitted_size(96);
  const auto [scaled_width, scaled_height] = fitted_size(192);
  std::cout << "fitted at 96 dpi: " << width << "x" << height << ", at 192 dpi: " << scaled_width
            << "x" << scaled_height << "\n";
  ASSERT_GT(width, 0);
  EXPECT_NEAR(static_cast<double>(scaled_width) / width, 2.0, 0.1);
  EXPECT_NEAR(static_cast<double>(scaled_height) / height, 2.0, 0.1);
}

// Taps sent with no pause between them, which reach the window in one batch of events: each
// one moves the focus a stop. Tab reaches the first environment and Right the second, which
// Space then picks, and the window widens for the Prism options. The taps are of different
// keys: GLFW takes a second press of a key stamped in the same millisecond as the first for
// the input method's copy of it and drops it, and a program, unlike a hand, can press a key
// twice in a millisecond.
TEST_F(RealWindow, NoKeyTapOfABurstIsLost) {
  auto installer = start("en_US.UTF-8");
  const auto window = find_window(display_.name());
  ASSERT_TRUE(window.exists()) << read_file(log());
  ASSERT_TRUE(wait_until_fitted(window));
  window.settle(2);
  const int client_width = window.geometry()["WIDTH"];
  window.focus();
  window.xdotool({"key", "--delay", "0", "Tab", "Right"});
  window.key("space");
  // A guard against a hang only: on a loaded machine the software renderer is slow to redraw.
  EXPECT_TRUE(testing_support::wait_until([&] {
    return window.geometry()["WIDTH"] > client_width;
  })) << "the focus did not reach the Prism environment";
}

TEST_F(RealWindow, ShowsTheFormInJapanese) {
  auto installer = start("ja_JP.UTF-8");
  const auto window = find_window(display_.name());
  ASSERT_TRUE(window.exists()) << read_file(log());
  wait_until_fitted(window);
  window.settle(2);
  window.screenshot(fs::absolute("screenshots") / "window-ja.png");
  EXPECT_GT(fs::file_size("screenshots/window-ja.png"), 5000u);
  const std::string content = read_file(log());
  EXPECT_THAT(content, ::testing::HasSubstr("Trying to adjust language to user locale: ja-JP"));
  EXPECT_THAT(content, ::testing::Not(::testing::HasSubstr("No system font found")));
}

}  // namespace
