// The bound on a download's body, at the cap that holds where the metadata records no size.
// The transfers that reach it are tried against the local world elsewhere; half a GiB through
// TLS and onto the disk would cost a test far more than these few lines of arithmetic.

#include "net/download_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace {

using testing::HasSubstr;

constexpr auto URL = "https://libraries.minecraft.net/org/x/lib/1/lib-1.jar";
constexpr std::size_t BLOCK = 1024 * 1024;

std::optional<std::string> error_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const InstallerError& error) {
    return error.message;
  }
  return std::nullopt;
}

TEST(DownloadCheck, ABodyWithoutARecordedSizeStopsAtTheCap) {
  const std::vector<unsigned char> block(BLOCK);
  net::DownloadCheck check(URL, {});
  for (std::uint64_t sent = 0; sent < net::MAX_DOWNLOAD_SIZE; sent += BLOCK) check.block(block);

  const auto error = error_of([&] { check.block(std::span(block).first(1)); });
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr(URL));
  EXPECT_THAT(*error, HasSubstr("512 MiB"));
}

TEST(DownloadCheck, AnAnnouncedLengthPastTheBoundFailsBeforeTheBody) {
  struct Case {
    net::ExpectedFile expected;
    std::uint64_t announced;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{}, net::MAX_DOWNLOAD_SIZE, false},
      {{}, net::MAX_DOWNLOAD_SIZE + 1, true},
      // A recorded size takes the cap's place, also when it is above the cap.
      {{.size = 10}, 10, false},
      {{.size = 10}, 11, true},
      {{.size = net::MAX_DOWNLOAD_SIZE * 2}, net::MAX_DOWNLOAD_SIZE * 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    const net::DownloadCheck check(URL, c.expected);
    const auto error = error_of([&] { check.announced(c.announced); });
    EXPECT_EQ(error.has_value(), c.refused) << error.value_or("");
    if (error) {
      EXPECT_THAT(*error, HasSubstr(URL));
    }
  }
}

}  // namespace
