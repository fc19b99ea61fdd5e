/*
 * Tests the logger: how a filter string of comma-separated target=level directives decides which
 * records pass, and how unreadable directives are reported. It also tests the layout of each
 * record on standard error and when colour escape codes are written. Output is captured by
 * pointing the standard error descriptor at a temporary file or a pseudo-terminal, which is
 * restored before the text is read. The logger is set up either by init with a filter and a style
 * or by init_from_env from environment variables.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

using logging::Level;

// Standard error pointed at another descriptor while it lives; the logger writes to the
// descriptor itself, so the descriptor is what is redirected.
class StderrRedirect {
 public:
  explicit StderrRedirect(int fd) {
    // Buffered stdio output is flushed first so text written before the swap does not land in the
    // new target.
    std::fflush(stderr);
    // The original descriptor is kept as a duplicate so restore can put it back.
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
  }
  ~StderrRedirect() { restore(); }

  void restore() {
    // Restore acts at most once: saved_ is -1 after the first call, so the destructor does nothing
    // after an explicit restore.
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

int make_temporary_file(std::string& path) {
  char name[] = "/tmp/quorvex-log-test-XXXXXX";
  // mkstemp replaces the six X characters with a unique suffix and opens the file; the final name
  // is passed back through path so the file can be read and removed later.
  const int fd = mkstemp(name);
  path = name;
  return fd;
}

// Everything written to standard error while it lives.
class CapturedStderr {
 public:
  // Members are built in declaration order, so path_ and fd_ exist before redirect_ uses fd_; fd_
  // is then closed because standard error holds its own duplicate.
  CapturedStderr() : fd_(make_temporary_file(path_)), redirect_(fd_) { close(fd_); }
  ~CapturedStderr() {
    redirect_.restore();
    std::remove(path_.c_str());
  }

  std::string text() {
    // Restoring first makes every write reach the file before it is read, and stops later output
    // from being captured.
    redirect_.restore();
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::string path_;
  int fd_;
  StderrRedirect redirect_;
};

struct FilterCase {
  const char* filter;
  std::string_view target;
  Level level;
  bool enabled;
};

// Printed when a parameterised case fails, naming its filter, target and level.
std::ostream& operator<<(std::ostream& out, const FilterCase& c) {
  return out << "filter \"" << c.filter << "\", " << c.target << " at " << int(c.level);
}

class Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filter, DecidesByTheMostSpecificTarget) {
  const auto& c = GetParam();
  // The style "never" keeps colour codes out; only the filter varies.
  logging::init(c.filter, "never");
  EXPECT_EQ(logging::enabled(c.target, c.level), c.enabled);
}

constexpr std::string_view LIBRARY = "hyper::client::pool";

// An empty filter acts like "quorvex_installer=info": the installer's targets log info and above,
// and another library's target logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Default, Filter,
    ::testing::Values(FilterCase{"", logging::ROOT, Level::Info, true},
                      FilterCase{"", logging::ROOT, Level::Warn, true},
                      FilterCase{"", logging::ROOT, Level::Error, true},
                      FilterCase{"", logging::ROOT, Level::Debug, false},
                      FilterCase{"", logging::ROOT, Level::Trace, false},
                      FilterCase{"", logging::GUI, Level::Info, true},
                      FilterCase{"", logging::FONT_LOADER, Level::Warn, true},
                      FilterCase{"", logging::GUI, Level::Debug, false},
                      FilterCase{"", LIBRARY, Level::Error, false},
                      // A name that merely starts like the root is another module.
                      FilterCase{"", "quorvex_installer_helper", Level::Error, false},
                      FilterCase{"quorvex_installer=info", logging::GUI, Level::Info, true},
                      FilterCase{"quorvex_installer=info", LIBRARY, Level::Warn, false}));

// The more specific target wins in either directive order; a bare level covers each target no
// other directive names; a target without a level enables every level; spaces and letter case are
// ignored; unreadable or empty directives are skipped; Off is never enabled.
INSTANTIATE_TEST_SUITE_P(
    Explicit, Filter,
    ::testing::Values(
        FilterCase{"quorvex_installer=off", logging::ROOT, Level::Error, false},
        FilterCase{"quorvex_installer=off", logging::GUI, Level::Error, false},
        FilterCase{"error", logging::ROOT, Level::Info, false},
        FilterCase{"error", LIBRARY, Level::Error, true},
        FilterCase{"warn", logging::FONT_LOADER, Level::Warn, true},
        FilterCase{"warn", logging::FONT_LOADER, Level::Info, false},
        FilterCase{"quorvex_installer::ui::gui=debug", logging::GUI, Level::Debug, true},
        FilterCase{"quorvex_installer::ui::gui=debug", logging::ROOT, Level::Error, false},
        FilterCase{"quorvex_installer=info,quorvex_installer::ui::gui=off", logging::GUI,
                   Level::Error, false},
        FilterCase{"quorvex_installer=info,quorvex_installer::ui::gui=off", logging::ROOT,
                   Level::Info, true},
        FilterCase{"quorvex_installer=info,quorvex_installer::ui::gui=off", logging::FONT_LOADER,
                   Level::Info, true},
        FilterCase{"quorvex_installer::ui::gui=off,quorvex_installer=info", logging::GUI,
                   Level::Error, false},
        FilterCase{"debug,quorvex_installer=error", logging::ROOT, Level::Warn, false},
        FilterCase{"debug,quorvex_installer=error", LIBRARY, Level::Debug, true},
        FilterCase{"quorvex_installer", logging::GUI, Level::Trace, true},
        FilterCase{" quorvex_installer = WARN ", logging::ROOT, Level::Warn, true},
        FilterCase{" quorvex_installer = WARN ", logging::ROOT, Level::Info, false},
        FilterCase{"quorvex_installer=loud,warn", logging::ROOT, Level::Info, false},
        FilterCase{"quorvex_installer=loud,warn", logging::ROOT, Level::Warn, true},
        FilterCase{",,info,", logging::ROOT, Level::Info, true},
        FilterCase{"trace", logging::ROOT, Level::Off, false}));

// An unreadable directive is said once, naming it; with nothing readable left, the default
// filter decides, so a typo never silences the log.
TEST(UnreadableFilter, IsReportedOnceAndLeavesALog) {
  // One line names every unreadable directive, plural for more than one, with control characters
  // shown escaped; the default filter is mentioned only when nothing readable remains, and a valid
  // filter reports nothing.
  const struct {
    const char* filter;
    std::string report;
    Level root_level;
    bool enabled;
  } cases[] = {
      {"bogus==",
       "Ignoring the log filter directive \"bogus==\", which names no level; using the "
       "default filter \"quorvex_installer=info\"\n",
       Level::Info, true},
      {"quorvex_installer=loud,warn",
       "Ignoring the log filter directive \"quorvex_installer=loud\", which names no level\n",
       Level::Warn, true},
      {"a=1,b=\x1b[2J",
       "Ignoring the log filter directives \"a=1\", \"b=\\x1B[2J\", which name no "
       "level; using the default filter \"quorvex_installer=info\"\n",
       Level::Info, true},
      {"quorvex_installer=debug", "", Level::Debug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    CapturedStderr captured;
    logging::init(c.filter, "never");
    // enabled is checked before text(), while standard error is still captured.
    const bool enabled = logging::enabled(logging::ROOT, c.root_level);
    const std::string text = captured.text();
    EXPECT_EQ(text, c.report);
    EXPECT_EQ(enabled, c.enabled);
  }
}

TEST(Record, CarriesTimeLevelTargetAndMessageOnStandardError) {
  CapturedStderr captured;
  logging::init("", "never");
  logging::info(logging::ROOT, "Quorvex Installer v{}", "0.5.0");
  logging::error(logging::GUI, "Failed to install: {}", "no space left");
  auto text = captured.text();
  // Each record is a UTC timestamp with a fraction, the level, the target and the message on one
  // line, separated by one or more spaces.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z +info +quorvex_installer: )"
                 R"(Quorvex Installer v0\.5\.0\n)"
                 R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z +error +quorvex_installer::ui::gui: )"
                 R"(Failed to install: no space left\n)")))
      << text;
}

TEST(Record, AFilteredRecordWritesNothing) {
  CapturedStderr captured;
  logging::init("quorvex_installer=off", "never");
  logging::error(logging::ROOT, "hidden");
  logging::warn(logging::FONT_LOADER, "hidden too");
  EXPECT_EQ(captured.text(), "");
}

struct StyleCase {
  const char* style;
  bool coloured;
};

// Shows the style in quotes in failure output.
void PrintTo(const StyleCase& c, std::ostream* out) { *out << '"' << c.style << '"'; }

class Style : public ::testing::TestWithParam<StyleCase> {};

// Standard error is a file here, never a terminal, so "auto" means no colour.
TEST_P(Style, ColoursOnlyWhenAskedOrOnATerminal) {
  CapturedStderr captured;
  logging::init("", GetParam().style);
  logging::warn(logging::ROOT, "Starting GUI installer...");
  auto text = captured.text();
  EXPECT_THAT(text, ::testing::HasSubstr("Starting GUI installer..."));
  // "\x1b[" starts an escape sequence, so its presence means colour was written.
  EXPECT_EQ(text.find("\x1b[") != std::string::npos, GetParam().coloured) << text;
}

// Only "always" colours a file; "auto", an empty style and an unknown one write no colour.
INSTANTIATE_TEST_SUITE_P(Values, Style,
                         ::testing::Values(StyleCase{"always", true}, StyleCase{"never", false},
                                           StyleCase{"auto", false}, StyleCase{"", false},
                                           StyleCase{"sometimes", false}));

int open_terminal(int& leader) {
  int follower = -1;
  // openpty opens a pseudo-terminal pair: the follower end becomes standard error and output is
  // read from the leader end; on failure follower stays -1 and the test is marked failed.
  if (openpty(&leader, &follower, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
  return follower;
}

// Standard error on a pseudo-terminal while it lives, so that "auto" sees a terminal.
class TerminalStderr {
 public:
  // leader_ is declared first, so open_terminal sets it before follower_ is stored and redirect_
  // points standard error at the follower.
  TerminalStderr() : follower_(open_terminal(leader_)), redirect_(follower_) {}
  ~TerminalStderr() {
    redirect_.restore();
    close(follower_);
    close(leader_);
  }

  // What reached the terminal so far.
  std::string text() {
    redirect_.restore();
    std::string text;
    char buffer[4096];
    // A zero timeout makes poll report only data already waiting, so the loop drains what is
    // buffered and stops instead of blocking once the terminal is empty.
    pollfd ready{leader_, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
      const ssize_t got = read(leader_, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  int leader_ = -1;
  int follower_;
  StderrRedirect redirect_;
};

struct NoColorCase {
  const char* no_color;  // nullptr: unset
  const char* style;     // nullptr: unset
  bool coloured;
};

void PrintTo(const NoColorCase& c, std::ostream* out) {
  *out << "NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
       << " style=" << (c.style ? c.style : "(unset)");
}

class NoColor : public ::testing::TestWithParam<NoColorCase> {};

// NO_COLOR set and not empty turns colour off on a terminal, unless the style asks for colour
// by name.
TEST_P(NoColor, TurnsColourOffUnlessTheStyleAsksForIt) {
  // A null value unsets the variable, so the unset and empty cases stay distinct.
  const auto set = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  set("NO_COLOR", GetParam().no_color);
  set("QUORVEX_INSTALLER_LOG_STYLE", GetParam().style);
  // The filter variable is cleared so the default filter lets the warning through.
  unsetenv("QUORVEX_INSTALLER_LOG");
  // The logger asks TERM whether a terminal takes colour at all, once per process.
  setenv("TERM", "xterm-256color", 1);
  TerminalStderr terminal;
  logging::init_from_env();
  logging::warn(logging::ROOT, "Font not found");
  const std::string text = terminal.text();
  // Cleared at once so later tests do not inherit them.
  unsetenv("NO_COLOR");
  unsetenv("QUORVEX_INSTALLER_LOG_STYLE");
  EXPECT_THAT(text, ::testing::HasSubstr("Font not found"));
  EXPECT_EQ(text.find("\x1b[") != std::string::npos, GetParam().coloured) << text;
  EXPECT_EQ(logging::colour_on_terminal(), GetParam().coloured) << "the progress bar's colour";
}

// An empty NO_COLOR counts as unset; any other value, even "0", turns colour off unless the style
// is "always"; "never" turns colour off by itself.
INSTANTIATE_TEST_SUITE_P(
    Values, NoColor,
    ::testing::Values(NoColorCase{nullptr, nullptr, true}, NoColorCase{"", nullptr, true},
                      NoColorCase{"", "auto", true}, NoColorCase{"1", nullptr, false},
                      NoColorCase{"1", "auto", false}, NoColorCase{"0", "auto", false},
                      NoColorCase{"1", "never", false}, NoColorCase{"1", "always", true},
                      NoColorCase{nullptr, "never", false}));

TEST(Environment, FilterAndStyleComeFromTheirVariables) {
  setenv("QUORVEX_INSTALLER_LOG", "quorvex_installer::ui::font_loader=debug", 1);
  setenv("QUORVEX_INSTALLER_LOG_STYLE", "always", 1);
  {
    CapturedStderr captured;
    logging::init_from_env();
    EXPECT_TRUE(logging::enabled(logging::FONT_LOADER, Level::Debug));
    // The variable's filter replaces the default, so only the named target is on and even ROOT
    // errors are off.
    EXPECT_FALSE(logging::enabled(logging::ROOT, Level::Error));
    logging::warn(logging::FONT_LOADER, "Font not found");
    EXPECT_THAT(captured.text(), ::testing::HasSubstr("\x1b["));
  }

  unsetenv("QUORVEX_INSTALLER_LOG");
  unsetenv("QUORVEX_INSTALLER_LOG_STYLE");
  // With both variables unset, the default filter and style come back.
  logging::init_from_env();
  EXPECT_TRUE(logging::enabled(logging::ROOT, Level::Info));
  EXPECT_FALSE(logging::enabled(logging::ROOT, Level::Debug));
  EXPECT_FALSE(logging::enabled(LIBRARY, Level::Error));
}

}  // namespace
