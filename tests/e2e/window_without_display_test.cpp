// The window started where it cannot open: a script or a desktop launcher sees a failure, and
// standard error says why.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/world_suite.hpp"

namespace {

using ::testing::HasSubstr;

class WindowWithoutDisplay : public testing_support::WorldSuite {};

TEST_F(WindowWithoutDisplay, EndsWithStatusOneAndTheReasonOnStandardError) {
  const testing_support::Captured run = testing_support::run_captured(
      {QUORVEX_INSTALLER_BIN},
      {.cwd = {},
       .env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QUORVEX_INSTALLER_LOG", "error"}},
       .merge_stderr = false});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("X11: "));
}

}  // namespace
