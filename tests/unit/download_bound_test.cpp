// A server installation with more libraries than transfers may run at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "i18n/i18n.hpp"
#include "net/http.hpp"
#include "support/files.hpp"
#include "support/library_batch.hpp"
#include "support/world_suite.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::BATCH_HOST;

constexpr auto DELAY = std::chrono::milliseconds(1500);
constexpr std::size_t BYTES = 16;

class DownloadBound : public testing_support::WorldSuite {};

// Every library answers only after DELAY, so each request is still in flight for DELAY after
// it arrived: the most of those spans that overlap is never more than what really ran at once.
std::size_t most_surely_in_flight(const std::vector<Clock::time_point>& arrivals) {
  std::size_t most = 0;
  for (const Clock::time_point moment : arrivals) {
    const auto in_flight = std::count_if(arrivals.begin(), arrivals.end(), [&](auto arrival) {
      return arrival <= moment && moment < arrival + DELAY;
    });
    most = std::max(most, static_cast<std::size_t>(in_flight));
  }
  return most;
}

TEST_F(DownloadBound, NoMoreTransfersAtOnceThanTheBound) {
  i18n::set_current_locale("en");
  const std::size_t count = net::MAX_TRANSFERS + 16;
  testing_support::serve_library_batch(*world_, count, BYTES, DELAY);
  testing_support::TestFolder folder("download-bound");
  testing_support::install_library_batch(folder / "server");

  std::vector<Clock::time_point> arrivals;
  for (const auto& request : world_->requests()) {
    if (request.host == BATCH_HOST) arrivals.push_back(request.arrived);
  }
  ASSERT_EQ(arrivals.size(), count);
  const std::size_t in_flight_at_once = most_surely_in_flight(arrivals);
  EXPECT_LE(in_flight_at_once, net::MAX_TRANSFERS);
  // The bound is used, not undercut: the first batch runs at once.
  EXPECT_GE(in_flight_at_once, net::MAX_TRANSFERS / 2);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(testing_support::read_file(folder / "server/libraries" /
                                         testing_support::batch_library_path(i).substr(1)),
              testing_support::batch_library_body(i, BYTES))
        << i;
  }
}

// Each connection that the installer opens to an https URL is a tunnel through the world's
// proxy. The transfers of a batch take the connections that earlier ones left open, so a batch
// many times the bound opens hardly more tunnels than run at once: one per transfer of the first
// round, and one for each of the two queries before the batch.
TEST_F(DownloadBound, ABatchReusesItsConnections) {
  i18n::set_current_locale("en");
  const std::size_t count = 5 * net::MAX_TRANSFERS;
  testing_support::serve_library_batch(*world_, count, BYTES, std::chrono::milliseconds(50));
  testing_support::TestFolder folder("download-reuse");
  const std::size_t before = world_->tunnels_opened();
  testing_support::install_library_batch(folder / "server");

  EXPECT_LE(world_->tunnels_opened() - before, net::MAX_TRANSFERS + 2 + 4);
  EXPECT_EQ(world_->count(BATCH_HOST, testing_support::batch_library_path(count - 1)), 1u);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(testing_support::read_file(folder / "server/libraries" /
                                         testing_support::batch_library_path(i).substr(1)),
              testing_support::batch_library_body(i, BYTES))
        << i;
  }
}

}  // namespace
