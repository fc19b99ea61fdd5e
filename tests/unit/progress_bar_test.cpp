#include "ui/cli/progress_bar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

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

TEST(RenderBar, KeepsOneCellOnATinyTerminal) {
  EXPECT_EQ(render_bar(0, 100, 3, false), "[-] [0%] ");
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
    ProgressBar bar(100, file, false);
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
  ProgressBar bar(100, file, true);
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
  ProgressBar bar(100, file, true);
  bar.set_position(30);
  const std::size_t before = contents(file).size();
  bar.enable_steady_tick(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bar.finish_and_clear();
  const std::string text = contents(file);
  EXPECT_GT(text.size(), before * 3) << "the tick did not redraw the bar";
  // The tick stops with the bar: the last thing written is the erase.
  EXPECT_EQ(text.substr(text.size() - 4), "\r\x1b[K");
  std::fclose(file);
}

}  // namespace
}  // namespace ui::cli
