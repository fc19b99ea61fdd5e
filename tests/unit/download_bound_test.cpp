// A server installation with more libraries than transfers may run at once.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/server.hpp"
#include "i18n/i18n.hpp"
#include "net/http.hpp"
#include "runtime/channel.hpp"
#include "support/files.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto LIBRARY_HOST = "libraries.minecraft.net";
constexpr auto LAUNCH_JSON = "/v3/versions/gen2/fabric-loader/1.2.5/0.16.0/server/json";
constexpr auto EXTRA_LIBRARIES = "/v3/versions/gen2/libraries/1.2.5";
constexpr auto DELAY = std::chrono::milliseconds(1500);

class DownloadBound : public testing_support::WorldSuite {};

// Every library answers only after DELAY, so no download ends before the first request's
// arrival plus DELAY: every request that arrives before then is in flight at that moment.
TEST_F(DownloadBound, NoMoreTransfersAtOnceThanTheBound) {
  i18n::set_current_locale("en");
  const std::size_t count = net::MAX_TRANSFERS + 16;
  Json libraries = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    world::Route route;
    route.body = fmt::format("library {}", i);
    route.delay = DELAY;
    world_->set_route(LIBRARY_HOST, fmt::format("/org/bound/lib{0}/1/lib{0}-1.jar", i), route);
    libraries.push_back({{"name", fmt::format("org.bound:lib{}:1", i)},
                         {"url", "https://libraries.minecraft.net/"}});
  }
  world::Route launch;
  launch.body = Json{
      {"id", "fabric-loader-0.16.0-1.2.5"},
      {"mainClass", "net.minecraft.server.MinecraftServer"},
      {"libraries",
       libraries}}.dump();
  world_->set_route("meta.quorvexmc.net", LAUNCH_JSON, launch);
  world::Route extra;
  extra.body = "[]";
  world_->set_route("meta.quorvexmc.net", EXTRA_LIBRARIES, extra);

  testing_support::TestFolder folder("download-bound");
  auto [sender, receiver] = runtime::make_channel<actions::ProgressUpdate>();
  actions::server::install({"1.2.5",
                            "release",
                            "https://quorvexmc.net/v/1.2.5.json",
                            {},
                            "https://quorvexmc.net/d/1.2.5.json"},
                           {"1.2.5", true, "net.quorvexmc:nivarol-intermediary:1.2.5"},
                           net::meta::LoaderType::Fabric,
                           {"0.16.0", true, "net.fabricmc:fabric-loader:0.16.0", ".", 1},
                           folder / "server", 2, false, false, sender);

  std::vector<Clock::time_point> arrivals;
  for (const auto& request : world_->requests()) {
    if (request.host == LIBRARY_HOST) arrivals.push_back(request.arrived);
  }
  ASSERT_EQ(arrivals.size(), count);
  std::sort(arrivals.begin(), arrivals.end());
  const auto in_flight_at_once = static_cast<std::size_t>(
      std::count_if(arrivals.begin(), arrivals.end(),
                    [&](Clock::time_point arrival) { return arrival < arrivals.front() + DELAY; }));
  EXPECT_LE(in_flight_at_once, net::MAX_TRANSFERS);
  // The bound is used, not undercut: the first batch all runs at once.
  EXPECT_GE(in_flight_at_once, net::MAX_TRANSFERS / 2);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(testing_support::read_file(
                  folder / fmt::format("server/libraries/org/bound/lib{0}/1/lib{0}-1.jar", i)),
              fmt::format("library {}", i));
  }
}

}  // namespace
