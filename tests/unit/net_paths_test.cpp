/*
 * Checks the pure string builders behind request paths and names, with no network. It covers
 * escaping of single path segments, versioned paths with an optional generation segment, the four
 * launch JSON path templates, and removal of a side suffix from a vanilla entry. It also checks
 * the three names per loader type and the stability tests on loader versions and game version
 * types. Every test is a table or a list of direct expectations.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/http.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace {

using net::meta::LaunchSide;
using net::meta::LoaderType;

// Letters, digits, '.', '-' and '+' are kept. Space, '/', '?', '#', '%', '\\' and each UTF-8 byte
// become uppercase percent escapes. A segment made only of dots is fully encoded, so "." and ".."
// cannot step up the path, while dots inside "../../etc" stay because its slashes are already
// escaped.
TEST(PathSegment, KeepsOrdinaryNamesAndEncodesWhatCouldChangeThePath) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"1.20.1", "1.20.1"},
      {"0.16.0+build.5", "0.16.0+build.5"},
      {"0.16.0-beta.1", "0.16.0-beta.1"},
      {"b1.7.3", "b1.7.3"},
      {"3D Shareware v1.34", "3D%20Shareware%20v1.34"},
      {"../../etc", "..%2F..%2Fetc"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"a\\b", "a%5Cb"},
  };
  for (const Case& c : cases) EXPECT_EQ(net::path_segment(c.value), c.expected) << c.value;
}

// Generation 0 still yields a gen0 segment, so an absent generation and generation 0 give
// different paths.
TEST(VersionsPath, GenerationSegment) {
  EXPECT_EQ(net::meta::versions_path(std::nullopt), "/v3/versions/");
  EXPECT_EQ(net::meta::versions_path(0), "/v3/versions/gen0/");
  EXPECT_EQ(net::meta::versions_path(12), "/v3/versions/gen12/");
}

TEST(ManifestPath, GenerationSegment) {
  EXPECT_EQ(net::manifest::manifest_path(std::nullopt), "/mc-versions/version_manifest.json");
  EXPECT_EQ(net::manifest::manifest_path(3), "/mc-versions/gen3/version_manifest.json");
}

// Client maps to profile and server to server. Any generation segment goes right after
// /v3/versions/ and before the loader artifact name.
TEST(LaunchJsonPath, AllFourTemplates) {
  struct Case {
    LaunchSide side;
    LoaderType loader;
    net::meta::Generation generation;
    std::string expected;
  };
  const Case cases[] = {
      {LaunchSide::Client, LoaderType::Fabric, std::nullopt,
       "/v3/versions/fabric-loader/1.2.5/0.16.0/profile/json"},
      {LaunchSide::Server, LoaderType::Fabric, std::nullopt,
       "/v3/versions/fabric-loader/1.2.5/0.16.0/server/json"},
      {LaunchSide::Client, LoaderType::Quilt, 2,
       "/v3/versions/gen2/quilt-loader/1.2.5/0.16.0/profile/json"},
      {LaunchSide::Server, LoaderType::Quilt, 0,
       "/v3/versions/gen0/quilt-loader/1.2.5/0.16.0/server/json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::meta::launch_json_path(c.side, "1.2.5", c.loader, "0.16.0", c.generation),
              c.expected);
  }
  // Each version is escaped as one segment. The slash in "1/.." is encoded while its dots stay,
  // since that segment is not made only of dots.
  EXPECT_EQ(net::meta::launch_json_path(LaunchSide::Client, "a b/c", LoaderType::Fabric, "1/..",
                                        std::nullopt),
            "/v3/versions/fabric-loader/a%20b%2Fc/1%2F../profile/json");
}

// One trailing -client or -server is cut, so "x-client-server" loses only -server. An entry that
// is nothing but the suffix stays whole.
TEST(VanillaGameVersion, DropsOnlyTheSideSuffix) {
  struct Case {
    std::string entry;
    std::string expected;
  };
  const Case cases[] = {
      {"1.2.5", "1.2.5"},         {"b1.8.1-client", "b1.8.1"},     {"a0.1.0-server", "a0.1.0"},
      {"1.14-pre1", "1.14-pre1"}, {"x-client-server", "x-client"}, {"-client", "-client"},
      {"client", "client"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(net::meta::vanilla_game_version(c.entry), c.expected) << c.entry;
}

TEST(LoaderNames, AllNames) {
  EXPECT_EQ(net::meta::path_name(LoaderType::Fabric), "fabric");
  EXPECT_EQ(net::meta::path_name(LoaderType::Quilt), "quilt");
  EXPECT_EQ(net::meta::artifact_name(LoaderType::Fabric), "fabric-loader");
  EXPECT_EQ(net::meta::artifact_name(LoaderType::Quilt), "quilt-loader");
  EXPECT_EQ(net::meta::display_name(LoaderType::Fabric), "Fabric");
  EXPECT_EQ(net::meta::display_name(LoaderType::Quilt), "Quilt");
}

// A beta suffix makes a loader version unstable, while build metadata and an empty string do not.
// The lowercase types release, snapshot and pending are current. Everything else here counts as
// historical, including "Release", so the check is case-sensitive.
TEST(Stability, LoaderVersionAndHistoricalType) {
  EXPECT_FALSE(net::meta::LoaderVersion::is_stable("0.16.0-beta.1"));
  EXPECT_TRUE(net::meta::LoaderVersion::is_stable("0.16.0+build.5"));
  EXPECT_TRUE(net::meta::LoaderVersion::is_stable(""));
  for (const char* type : {"release", "snapshot", "pending"}) {
    EXPECT_FALSE(net::manifest::MinecraftVersion::is_historical(type)) << type;
  }
  for (const char* type : {"Release", "old_beta", "old_alpha", ""}) {
    EXPECT_TRUE(net::manifest::MinecraftVersion::is_historical(type)) << type;
  }
}

}  // namespace
