// A server installation with more libraries than transfers may run at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "i18n/i18n.hpp"
#include "net/download_batch.hpp"
#include "runtime/task.hpp"
#include "support/files.hpp"
#include "support/library_batch.hpp"
#include "support/world_suite.hpp"

namespace {

using testing_support::BATCH_HOST;

constexpr std::size_t BYTES = 16;

class DownloadBound : public testing_support::WorldSuite {};

std::size_t in_flight(const std::vector<world::Request>& requests) {
  return std::count_if(requests.begin(), requests.end(), [](const world::Request& request) {
    return request.host == BATCH_HOST && !request.ended;
  });
}

TEST_F(DownloadBound, NoMoreTransfersAtOnceThanTheBound) {
  i18n::set_current_locale("en");
  const std::size_t count = net::MAX_TRANSFERS + 16;
  world::Route held;
  held.held = true;
  testing_support::serve_library_batch(*world_, count, BYTES, held);
  testing_support::TestFolder folder("download-bound");
  auto installing =
      runtime::spawn([&] { testing_support::install_library_batch(folder / "server"); });

  // Every reply waits for the test, so only the bound keeps more transfers from starting, and
  // the bound is used, not undercut.
  EXPECT_TRUE(world_->wait_for([](const std::vector<world::Request>& requests) {
    return in_flight(requests) >= net::MAX_TRANSFERS;
  }));
  for (std::size_t i = 0; i < count; ++i)
    world_->release(BATCH_HOST, testing_support::batch_library_path(i));
  installing.join();

  const auto requests = world_->requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const world::Request& request) { return request.host == BATCH_HOST; }),
            static_cast<long>(count));
  EXPECT_EQ(world_->most_in_flight(BATCH_HOST), net::MAX_TRANSFERS);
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
