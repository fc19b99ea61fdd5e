#include "ui/cli/progress_bar.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/temporaries.hpp"
#include "support/terminal_screen.hpp"

namespace ui::cli {
namespace {

using ::testing::HasSubstr;

struct RenderCase {
  std::uint64_t position;
  std::size_t columns;
  std::string expected;
};

class RenderBarTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderBarTest, FillsTheFreeWidthWithHashesAHeadAndDashes) {
  const auto& param = GetParam();
  EXPECT_EQ(render_bar(param.position, 100, param.columns, false), param.expected);
  EXPECT_EQ(render_bar(param.position, 100, param.columns, false).size(), param.columns);
}

// Each width leaves 20 cells for the bar once "[", "] " and the percentage are placed.
INSTANTIATE_TEST_SUITE_P(Positions, RenderBarTest,
                         ::testing::Values(RenderCase{0, 28, "[--------------------] [0%] "},
                                           RenderCase{1, 28, "[>-------------------] [1%] "},
                                           RenderCase{50, 29, "[##########>---------] [50%] "},
                                           RenderCase{99, 29, "[###################>] [99%] "},
                                           RenderCase{100, 30, "[####################] [100%] "},
                                           RenderCase{250, 30, "[####################] [100%] "}));

TEST(RenderBar, ColoursTheFilledPartGreenAndTheRestCyan) {
  const std::string line = render_bar(50, 100, 30, true);
  EXPECT_EQ(line, "[\x1b[32m##########>\x1b[0m\x1b[36m----------\x1b[0m] [50%] ");
}

// Every position shows its own percentage, and the filled part is that share of the bar.
class PercentageTest : public ::testing::TestWithParam<int> {};

TEST_P(PercentageTest, IsExactAtEveryPosition) {
  const auto position = static_cast<std::uint64_t>(GetParam());
  // 110 columns leave exactly 100 cells for the bar at every percentage below 100.
  const std::string line =
      render_bar(position, 100, 103 + std::to_string(position).size() + 4, false);
  EXPECT_THAT(line, ::testing::EndsWith(fmt::format("] [{}%] ", position)));
  EXPECT_EQ(std::count(line.begin(), line.end(), '#'), GetParam());
  EXPECT_EQ(std::count(line.begin(), line.end(), '>'), position > 0 && position < 100 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Positions, PercentageTest, ::testing::Range(0, 101));

struct LengthCase {
  std::uint64_t position;
  std::uint64_t length;
  std::string percent;
};

class PercentageOfLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PercentageOfLengthTest, CutsOffWithoutRoundingErrors) {
  EXPECT_THAT(render_bar(GetParam().position, GetParam().length, 40, false),
              ::testing::EndsWith("] [" + GetParam().percent + "%] "));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PercentageOfLengthTest,
    ::testing::Values(LengthCase{1, 3, "33"}, LengthCase{2, 3, "66"}, LengthCase{57, 1000, "5"},
                      LengthCase{999, 1000, "99"}, LengthCase{0, 0, "100"},
                      LengthCase{std::numeric_limits<std::uint64_t>::max() - 1,
                                 std::numeric_limits<std::uint64_t>::max(), "99"},
                      LengthCase{std::numeric_limits<std::uint64_t>::max(), 100, "100"}));

// Below the narrowest width the bar is left out; from there on it fills the width exactly, so
// a redraw never wraps.
class NarrowTerminalTest : public ::testing::TestWithParam<int> {};

TEST_P(NarrowTerminalTest, TheBarFitsOrIsLeftOut) {
  const auto columns = static_cast<std::size_t>(GetParam());
  for (std::uint64_t position : {0, 9, 10, 57, 99, 100}) {
    const std::string line = render_bar(position, 100, columns, false);
    if (columns < MINIMUM_BAR_COLUMNS) {
      EXPECT_EQ(line, "") << columns << " columns, position " << position;
    } else {
      EXPECT_EQ(line.size(), columns) << line;
      EXPECT_THAT(line, ::testing::StartsWith("[")) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, NarrowTerminalTest, ::testing::Range(0, 16));

TEST(RenderBar, AtTheNarrowestWidthEveryPartStillShows) {
  EXPECT_EQ(render_bar(0, 100, 11, false), "[---] [0%] ");
  EXPECT_EQ(render_bar(100, 100, 11, false), "[#] [100%] ");
}

struct FractionCase {
  float fraction;
  std::uint64_t expected;
};

class PositionForFractionTest : public ::testing::TestWithParam<FractionCase> {};

TEST_P(PositionForFractionTest, ScalesCutsOffAndSaturates) {
  EXPECT_EQ(position_for_fraction(GetParam().fraction), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fractions, PositionForFractionTest,
    ::testing::Values(FractionCase{0.0f, 0}, FractionCase{0.5f, 50}, FractionCase{0.999f, 99},
                      FractionCase{1.0f, 100}, FractionCase{-0.5f, 0},
                      FractionCase{std::numeric_limits<float>::quiet_NaN(), 0},
                      FractionCase{std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<std::uint64_t>::max()},
                      FractionCase{1e30f, std::numeric_limits<std::uint64_t>::max()}));

TEST(TerminalSupportsBar, NeedsATerminalAndATermOtherThanDumb) {
  int leader = -1;
  int follower = -1;
  ASSERT_EQ(openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);

  EXPECT_TRUE(terminal_supports_bar(follower, "xterm-256color"));
  EXPECT_TRUE(terminal_supports_bar(follower, ""));
  EXPECT_FALSE(terminal_supports_bar(follower, "dumb"));
  EXPECT_FALSE(terminal_supports_bar(follower, nullptr));
  EXPECT_FALSE(terminal_supports_bar(pipe_ends[1], "xterm"));

  for (int fd : {leader, follower, pipe_ends[0], pipe_ends[1]}) close(fd);
}

std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, read);
  return text;
}

TEST(ProgressBar, HiddenBarWritesNothingAtAll) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    ProgressBar bar(100, file, false, true);
    bar.enable_steady_tick(std::chrono::milliseconds(10));
    bar.set_position(40);
    bar.println("a line");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bar.finish_and_clear();
    EXPECT_EQ(bar.position(), 100u);
  }
  EXPECT_EQ(contents(file), "");
  std::fclose(file);
}

TEST(ProgressBar, PrintsLinesAboveTheBarAndClearsItAtTheEnd) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ProgressBar bar(100, file, true, true);
  bar.set_position(0);
  bar.println("first");
  bar.set_position(50);
  bar.println("second");
  bar.finish_and_clear();
  const std::string text = contents(file);
  // Each line is written after the bar's line is erased, and the bar is drawn again below it.
  const std::string erase = "\r\x1b[K";
  EXPECT_THAT(text, HasSubstr(erase + "first\n" + erase + "["));
  EXPECT_THAT(text, HasSubstr(erase + "second\n" + erase + "["));
  EXPECT_LT(text.find("first"), text.find("second"));
  EXPECT_THAT(text, HasSubstr("[50%]"));
  EXPECT_EQ(text.substr(text.size() - erase.size()), erase);
  std::fclose(file);
}

TEST(ProgressBar, SteadyTickRedrawsWithoutUpdates) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ProgressBar bar(100, file, true, true);
  bar.set_position(30);
  const std::size_t before = contents(file).size();
  bar.enable_steady_tick(std::chrono::milliseconds(10));
  // However slowly the tick's thread is let run, a few redraws come in the end.
  for (int i = 0; i < 3000 && contents(file).size() <= before * 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bar.finish_and_clear();
  const std::string text = contents(file);
  EXPECT_GT(text.size(), before * 3) << "the tick did not redraw the bar";
  // The tick stops with the bar: the last thing written is the erase.
  EXPECT_EQ(text.substr(text.size() - 4), "\r\x1b[K");
  std::fclose(file);
}

// Everything written on the follower of `leader`, once the follower is closed.
std::string read_to_end(int leader) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(leader, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(got));
  return text;
}

std::size_t bar_lines(const std::vector<std::string>& screen) {
  return static_cast<std::size_t>(std::count_if(screen.begin(), screen.end(), [](const auto& line) {
    return line.find("%]") != std::string::npos;
  }));
}

struct ResizeCase {
  unsigned short from;
  unsigned short to;
};

class ResizeTest : public ::testing::TestWithParam<ResizeCase> {};

// The terminal rewraps the bar's line when it is made narrower, as most terminals do; the bar
// drawn after that replaces the whole of it.
TEST_P(ResizeTest, FollowsTheWidthAndLeavesNoBarBehind) {
  const auto [from, to] = GetParam();
  int leader = -1;
  int follower = -1;
  winsize size{};
  size.ws_col = from;
  size.ws_row = 24;
  ASSERT_EQ(openpty(&leader, &follower, nullptr, nullptr, &size), 0);
  std::FILE* stream = fdopen(follower, "w");
  {
    ProgressBar bar(100, stream, true, true);
    bar.println("Downloading");
    bar.set_position(30);
    size.ws_col = to;
    ASSERT_EQ(ioctl(follower, TIOCSWINSZ, &size), 0);
    bar.set_position(60);
    bar.println("Unpacking");
    bar.finish_and_clear();
  }
  std::fclose(stream);
  const std::string text = read_to_end(leader);
  close(leader);

  const std::size_t resized = text.find("[30%] ") + 6;
  ASSERT_NE(resized, std::string::npos + 6) << text;
  const std::vector<std::string> before =
      testing_support::rewrapped(testing_support::screen_lines(text.substr(0, resized), from), to);
  const std::size_t shown = text.find("[60%] ", resized) + 6;
  const std::vector<std::string> narrow =
      testing_support::screen_lines(text.substr(resized, shown - resized), to, before);
  EXPECT_EQ(bar_lines(narrow), 1u) << text;
  EXPECT_LE(testing_support::widest_bar_redraw(text.substr(resized)), to) << text;
  const std::vector<std::string> after =
      testing_support::screen_lines(text.substr(resized), to, before);
  EXPECT_EQ(after, (std::vector<std::string>{"Downloading", "Unpacking", ""})) << text;
}

INSTANTIATE_TEST_SUITE_P(Widths, ResizeTest,
                         ::testing::Values(ResizeCase{100, 40}, ResizeCase{100, 50},
                                           ResizeCase{80, 79}, ResizeCase{40, 100},
                                           ResizeCase{60, 12}));

// A bar drawn on a pseudo-terminal `columns` wide; what reached the terminal.
std::string draw_on_terminal(unsigned short columns, bool colour) {
  int leader = -1;
  int follower = -1;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  if (openpty(&leader, &follower, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  std::FILE* stream = fdopen(follower, "w");
  {
    ProgressBar bar(100, stream, true, colour);
    bar.set_position(10);
    bar.println("Downloading");
    bar.set_position(57);
    bar.finish_and_clear();
  }
  std::fclose(stream);
  const std::string text = read_to_end(leader);
  close(leader);
  return text;
}

struct TerminalCase {
  unsigned short columns;
  bool colour;
  bool bar_shown;
};

class TerminalTest : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalTest, DrawsWithinTheWidthInTheColoursAllowed) {
  const std::string screen = draw_on_terminal(GetParam().columns, GetParam().colour);
  EXPECT_THAT(screen, HasSubstr("Downloading\r\n")) << "the line above the bar always prints";
  EXPECT_EQ(screen.find("%]") != std::string::npos, GetParam().bar_shown) << screen;
  EXPECT_EQ(screen.find("\x1b[3") != std::string::npos, GetParam().colour && GetParam().bar_shown)
      << screen;
  EXPECT_LE(testing_support::widest_bar_redraw(screen), GetParam().columns) << screen;
}

INSTANTIATE_TEST_SUITE_P(
    Widths, TerminalTest,
    ::testing::Values(TerminalCase{1, true, false}, TerminalCase{10, true, false},
                      TerminalCase{11, true, true}, TerminalCase{12, false, true},
                      TerminalCase{40, false, true}, TerminalCase{80, true, true}));

// What reached a terminal 100 columns wide from a process whose bar redraws as fast as its tick
// can, until `signal` ended it; empty when the process did not end of that signal.
std::string interrupted_while_ticking(int signal) {
  int leader = -1;
  int follower = -1;
  winsize size{};
  size.ws_col = 100;
  size.ws_row = 24;
  if (openpty(&leader, &follower, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  const pid_t child = fork();
  if (child == 0) {
    close(leader);
    std::FILE* stream = fdopen(follower, "w");
    std::setvbuf(stream, nullptr, _IONBF, 0);  // as standard error is
    platform::files::remove_temporaries_on_interruption();
    ProgressBar bar(100, stream, true, false);
    bar.set_position(0);
    bar.enable_steady_tick(std::chrono::milliseconds(0));
    for (;;) pause();
  }
  close(follower);
  // The terminal is read all along, as a terminal emulator reads it, and the signal comes once
  // the bar is being redrawn.
  std::string text;
  bool sent = false;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(leader, buffer, sizeof buffer)) > 0) {
    text.append(buffer, std::size_t(got));
    if (!sent && text.find("%]") != std::string::npos) sent = kill(child, signal) == 0;
  }
  close(leader);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != signal) {
    ADD_FAILURE() << "the process did not end of its signal: " << status;
    return {};
  }
  return text;
}

// The signal's erase must be the last thing on the terminal: a redraw by the tick's thread that
// slipped in after it would leave the bar standing above the shell's prompt. The tick redraws
// without a pause, so that a redraw is under way whenever the signal comes.
TEST(ProgressBar, AnInterruptingSignalLeavesNoBarHoweverOftenTheTickRedraws) {
  for (int round = 0; round < 30; ++round) {
    const std::string text = interrupted_while_ticking(SIGTERM);
    ASSERT_THAT(text, HasSubstr("[0%] "));
    const std::vector<std::string> screen = testing_support::screen_lines(text, 100);
    ASSERT_EQ(screen.back(), "") << "round " << round << ": " << text.substr(text.size() - 300);
  }
}

}  // namespace
}  // namespace ui::cli
