// The desktop clipboard through the desktop's own tools, on a private X display.

#include "platform/clipboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/errors.hpp"
#include "unit/clipboard_display.hpp"

namespace {

namespace fs = std::filesystem;
using clipboard_testing::read_clipboard;
using testing_support::VirtualDisplay;

// Sets (or, with nullopt, removes) environment variables for one test and restores them after.
class ScopedEnvironment {
 public:
  // Only the first set of a name records its old value, so a name set twice in one test is
  // restored to what it held before the test, not to the value in between; a variable that was
  // absent is remembered as nullopt and removed again.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Each recorded name gets back its old value, or is removed if it had none; in the fixture this
  // runs when the test object is destroyed, after TearDown.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the tool folders of concurrent runs and of different tests
    // apart; remove_all first clears what an earlier run with the same id left behind.
    tools_ = fs::temp_directory_path() /
             ("clipboard-tools-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tools_);
    fs::create_directories(tools_);
    // Both session variables start removed, so each test sees only the desktop session it sets
    // itself.
    environment_.set("WAYLAND_DISPLAY", std::nullopt);
    environment_.set("DISPLAY", std::nullopt);
  }
  void TearDown() override { fs::remove_all(tools_); }

  // A stand-in for a desktop tool: a small script in a folder put first on PATH.
  void fake_tool(const std::string& name, const std::string& script) {
    const fs::path file = tools_ / name;
    // Without the shebang line and the execute bit that owner_all grants, the script could not be
    // started as a program.
    std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  void tools_first_on_path() {
    const char* path = std::getenv("PATH");
    // Putting the tools folder first lets its scripts shadow installed tools of the same name; an
    // unset PATH falls back to the usual system folders.
    environment_.set("PATH", tools_.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path tools_;
  ScopedEnvironment environment_;
};

// The second text must take the place of the first: reading the clipboard afterwards shows only
// the latest one.
TEST_F(ClipboardTest, TextReachesTheX11ClipboardAndIsReplacedByTheNext) {
  VirtualDisplay display{clipboard_testing::SCREEN};
  environment_.set("DISPLAY", display.name());

  const std::string first = "/home/user/Quorvex Gen2 Fabric 1.20.1 \xC3\xBC\xE2\x82\xAC";
  platform::set_clipboard_text(first);
  EXPECT_EQ(read_clipboard(first), first);

  platform::set_clipboard_text("/tmp/second.zip");
  EXPECT_EQ(read_clipboard("/tmp/second.zip"), "/tmp/second.zip");
}

TEST_F(ClipboardTest, FallsBackToXselWhenXclipFails) {
  VirtualDisplay display{clipboard_testing::SCREEN};
  environment_.set("DISPLAY", display.name());
  // This xclip drains its input and then exits 1, so the text is handed over and the tool still
  // fails; the real xsel further down PATH must then take the text.
  fake_tool("xclip", "cat >/dev/null; exit 1");
  const std::string path = std::getenv("PATH");
  tools_first_on_path();

  platform::set_clipboard_text("via xsel");
  // PATH is restored before reading because read_clipboard runs xclip itself, which would
  // otherwise be the failing script.
  environment_.set("PATH", path);
  EXPECT_EQ(read_clipboard("via xsel"), "via xsel");
}

TEST_F(ClipboardTest, WaylandToolIsPreferredAndFedOnStandardInput) {
  environment_.set("WAYLAND_DISPLAY", "wayland-test");
  environment_.set("DISPLAY", ":12345");
  // This wl-copy stores its input in "received" and, through its last test, fails if it got any
  // argument; with DISPLAY set and xclip failing too, a passing test shows that wl-copy was chosen
  // and fed only through standard input.
  fake_tool("wl-copy", "cat > '" + (tools_ / "received").string() + "'; [ $# -eq 0 ]");
  fake_tool("xclip", "exit 1");
  tools_first_on_path();

  // Quotes, $( ) and backticks would all be acted on by a shell, so getting the bytes back
  // unchanged shows the text was never put on a command line.
  platform::set_clipboard_text("it's a \"path\"; $(rm -rf x) `y`");
  EXPECT_EQ(read_file(tools_ / "received"), "it's a \"path\"; $(rm -rf x) `y`");
}

// A tool that keeps serving the selection in the foreground must not hold the action up.
TEST_F(ClipboardTest, ToolThatStaysRunningDoesNotHang) {
  environment_.set("WAYLAND_DISPLAY", "wayland-test");
  // It serves until the test lets it go (or a minute has passed), then says it ended.
  const std::string received = (tools_ / "received").string();
  const std::string release = (tools_ / "release").string();
  const std::string ended = (tools_ / "ended").string();
  // The text is written to a .part file and moved, so "received" appears only whole; the loop then
  // waits at most 600 × 0.1 s = 60 s for "release" before creating "ended".
  fake_tool("wl-copy", "cat > '" + received + ".part'; mv '" + received + ".part' '" + received +
                           "'; i=0; while [ ! -e '" + release +
                           "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; : > '" + ended +
                           "'");
  tools_first_on_path();

  platform::set_clipboard_text("served");
  // Checked as soon as the call returns: had it waited for the script to end, "ended" would
  // already exist.
  EXPECT_FALSE(fs::exists(ended)) << "the action waited for the tool to end";
  std::ofstream(release).put('\n');
  // The script may start late, so this waits up to 300 × 100 ms = 30 s for the text to arrive.
  for (int i = 0; i < 300 && !fs::exists(received); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(received), "served");
}

TEST_F(ClipboardTest, FailuresAreErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> wayland;
    std::optional<std::string> display;
    bool only_fake_tools;
  };
  // Each case must end in an InstallerError: empty session variables count as none, and a display
  // name that no server answers must fail too.
  const Case cases[] = {
      {"no desktop session", std::nullopt, std::nullopt, false},
      {"empty session variables", "", "", false},
      {"no tool installed", "wayland-test", ":1", true},
      {"X display that does not exist", std::nullopt, ":31999", false},
  };
  for (const auto& c : cases) {
    ScopedEnvironment scoped;
    scoped.set("WAYLAND_DISPLAY", c.wayland);
    scoped.set("DISPLAY", c.display);
    // PATH holds only the tools folder, and this test puts no scripts in it, so no clipboard tool
    // can be found.
    if (c.only_fake_tools) scoped.set("PATH", tools_.string());
    EXPECT_THROW(platform::set_clipboard_text("text"), InstallerError) << c.name;
  }
}

TEST_F(ClipboardTest, ToolThatDiesBeforeReadingIsAnErrorNotACrash) {
  environment_.set("WAYLAND_DISPLAY", "wayland-test");
  // The script closes its standard input and exits 3 without reading, so the caller both writes
  // into a pipe with no reader and sees a failing exit status.
  fake_tool("wl-copy", "exec 0<&-; exit 3");
  tools_first_on_path();
  // Larger than a pipe's buffer, so that the write meets the closed end.
  EXPECT_THROW(platform::set_clipboard_text(std::string(1 << 20, 'x')), InstallerError);
}

}  // namespace
