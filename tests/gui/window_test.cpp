// The real installer window on a private X display, against the local world: it opens with
// its title and fixed size, shows the form in English and in Japanese, and sleeps when idle.
// Screenshots are kept beside the test's output (screenshots/ in the test's working folder).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/program.hpp"
#include "support/virtual_display.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The installer started without arguments, with `overrides` added to this environment.
class Installer {
 public:
  Installer(const std::map<std::string, std::string>& overrides, const fs::path& log) {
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(QUORVEX_INSTALLER_BIN), nullptr};
    if (posix_spawn(&pid_, QUORVEX_INSTALLER_BIN, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Installer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  pid_t pid() const { return pid_; }

  // Processor time used so far, user and system, in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
};

std::string run(const std::vector<std::string>& argv) {
  auto result = platform::run_program(argv);
  return result ? result->output : "";
}

// The id of the window with exactly this title, waiting for it to appear.
std::string wait_for_window(const std::string& display, const std::string& title) {
  setenv("DISPLAY", display.c_str(), 1);
  for (int attempt = 0; attempt < 300; ++attempt) {
    std::string found = run({"xdotool", "search", "--name", "^" + title + "$"});
    if (!found.empty()) return found.substr(0, found.find('\n'));
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

class RealWindow : public testing_support::WorldSuite {
 protected:

  void SetUp() override {
    home_ = fs::temp_directory_path() / ("quorvex-window-" + std::to_string(getpid()));
    fs::create_directories(home_);
    fs::create_directories("screenshots");
  }
  void TearDown() override { fs::remove_all(home_); }

  std::map<std::string, std::string> environment(const std::string& lang) const {
    return {{"DISPLAY", display_.name()}, {"LANG", lang}, {"HOME", home_.string()}, {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  }

  // The window opens at 630 by 470 and, once its first frame is drawn, fits itself to the form.
  static std::string wait_until_fitted(const std::string& window) {
    std::string geometry;
    for (int attempt = 0; attempt < 200; ++attempt) {
      geometry = run({"xdotool", "getwindowgeometry", "--shell", window});
      if (geometry.find("WIDTH=630\n") == std::string::npos || geometry.find("HEIGHT=470\n") == std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
    return geometry;
  }

  // Keeps a picture of the window once it has settled.
  std::string screenshot(const std::string& window, const std::string& name) {
    std::this_thread::sleep_for(500ms);
    const fs::path file = fs::absolute("screenshots") / name;
    // A window drawn with OpenGL reads back black on its own; the screen holds its pixels.
    const std::string geometry = run({"xdotool", "getwindowgeometry", "--shell", window});
    std::smatch x, y, w, h;
    std::regex_search(geometry, x, std::regex("X=(\\d+)"));
    std::regex_search(geometry, y, std::regex("Y=(\\d+)"));
    std::regex_search(geometry, w, std::regex("WIDTH=(\\d+)"));
    std::regex_search(geometry, h, std::regex("HEIGHT=(\\d+)"));
    run({"import", "-window", "root", "-crop", w.str(1) + "x" + h.str(1) + "+" + x.str(1) + "+" + y.str(1),
         file.string()});
    return file.string();
  }

  testing_support::VirtualDisplay display_;
  fs::path home_;
};

TEST_F(RealWindow, OpensWithItsTitleAndFixedSizeAndSleepsWhenIdle) {
  const fs::path log = home_ / "log.txt";
  Installer installer(environment("en_US.UTF-8"), log);
  ASSERT_GT(installer.pid(), 0);
  const auto started = std::chrono::steady_clock::now();
  const std::string window = wait_for_window(display_.name(), "Quorvex Installer 0.5.0");
  ASSERT_FALSE(window.empty()) << std::ifstream(log).rdbuf();
  EXPECT_THAT(wait_until_fitted(window), ::testing::Not(::testing::HasSubstr("WIDTH=630\n")));
  std::cout << "the window showed its form after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";

  // Not resizable: the window manager is told the smallest and largest size are the same.
  const std::string hints = run({"xprop", "-id", window, "WM_NORMAL_HINTS"});
  EXPECT_THAT(hints, ::testing::HasSubstr("program specified minimum size"));
  std::smatch minimum, maximum;
  ASSERT_TRUE(std::regex_search(hints, minimum, std::regex("minimum size: (\\d+) by (\\d+)")));
  ASSERT_TRUE(std::regex_search(hints, maximum, std::regex("maximum size: (\\d+) by (\\d+)")));
  EXPECT_EQ(minimum.str(1), maximum.str(1));
  EXPECT_EQ(minimum.str(2), maximum.str(2));

  const std::string picture = screenshot(window, "window-en.png");
  EXPECT_GT(fs::file_size(picture), 5000u);

  const double before = installer.cpu_seconds();
  std::this_thread::sleep_for(5s);
  const double idle = installer.cpu_seconds() - before;
  std::cout << "idle window used " << idle << " s of processor time in 5 s\n";
  EXPECT_LT(idle, 0.25);

  std::ifstream text(log);
  std::string content((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  EXPECT_THAT(content, ::testing::HasSubstr("Quorvex Installer v0.5.0"));
  EXPECT_THAT(content, ::testing::HasSubstr("Starting GUI installer..."));
}

TEST_F(RealWindow, ShowsTheFormInJapanese) {
  const fs::path log = home_ / "log.txt";
  Installer installer(environment("ja_JP.UTF-8"), log);
  const std::string window = wait_for_window(display_.name(), "Quorvex Installer 0.5.0");
  ASSERT_FALSE(window.empty()) << std::ifstream(log).rdbuf();
  wait_until_fitted(window);
  const std::string picture = screenshot(window, "window-ja.png");
  EXPECT_GT(fs::file_size(picture), 5000u);
  std::ifstream text(log);
  std::string content((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  EXPECT_THAT(content, ::testing::HasSubstr("Trying to adjust language to user locale: ja-JP"));
  EXPECT_THAT(content, ::testing::Not(::testing::HasSubstr("No system font found")));
}

}  // namespace
