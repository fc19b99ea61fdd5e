/*
 * Runs the meta, manifest and maven queries against the fixture world of WorldSuite. That world
 * serves recorded replies per host and path and logs every request. Each test calls a fetch
 * function and checks one or more of three things: the parsed result, the exact order of requests,
 * or the InstallerError message. Tests often first override one route with an error status or a
 * crafted body. error_of reduces a failing call to its message and requested() renders the log,
 * which keeps these expectations short. The locale is fixed to English so messages compare word
 * for word.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "net/http.hpp"
#include "net/manifest.hpp"
#include "net/maven.hpp"
#include "net/meta.hpp"
#include "support/files.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

using testing_support::read_file;

namespace fs = std::filesystem;
using net::meta::LaunchSide;
using net::meta::LoaderType;
using nlohmann::ordered_json;
using testing::ElementsAre;
using testing::EndsWith;
using testing::Eq;
using testing::HasSubstr;
using testing::StartsWith;

// Host of the meta service as the world names it; it prefixes every expected "host path" entry.
constexpr const char* META = world::META;

// Returns the message of the InstallerError that work throws. If work returns normally, it records
// a failure and yields an empty string, so the caller's comparison fails as well. Exceptions of
// other types are not caught here and fail the test on their own.
std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const InstallerError& error) {
    return error.message;
  }
  ADD_FAILURE() << "no InstallerError";
  return {};
}

class Queries : public testing_support::WorldSuite {
 protected:
  void SetUp() override {
    WorldSuite::SetUp();
    // Error messages are localized; every literal message expected below is the English text.
    i18n::set_current_locale("en");
  }

  // "host path" of every request, in order.
  static std::vector<std::string> requested() {
    std::vector<std::string> out;
    for (const auto& request : world_->requests()) out.push_back(request.host + " " + request.path);
    return out;
  }

  // Looks up an id in the manifest fetched without a generation. That adds a manifest request to
  // the log, so tests that check request order clear the log after calling this.
  static net::manifest::MinecraftVersion game_version(std::string_view id) {
    for (auto& version : net::manifest::fetch_versions(std::nullopt).versions) {
      if (version.id == id) return version;
    }
    ADD_FAILURE() << "no game version " << id;
    return {};
  }
};

TEST_F(Queries, LoaderVersionsAskFabricThenQuiltOnTheGenerationPath) {
  struct Case {
    net::meta::Generation generation;
    std::string prefix;
  };
  // The log is cleared for each case so only this fetch's requests are compared. The fabric list
  // is always asked before the quilt list, and both use the same prefix.
  for (const Case& c : {Case{std::nullopt, "/v3/versions/"}, Case{3, "/v3/versions/gen3/"}}) {
    world_->clear_requests();
    const auto versions = net::meta::fetch_loader_versions(c.generation);
    EXPECT_THAT(requested(), ElementsAre(std::string(META) + " " + c.prefix + "fabric-loader",
                                         std::string(META) + " " + c.prefix + "quilt-loader"));
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions.at(LoaderType::Fabric).at(0).version, "0.16.0");
    EXPECT_EQ(versions.at(LoaderType::Quilt).at(0).version, "0.27.0-beta.1");
    EXPECT_EQ(versions.at(LoaderType::Fabric).at(1).version, "0.16.0-beta.1");
    // stable is taken from the reply as sent, so an entry whose version text reads as a beta can
    // still be marked stable here.
    EXPECT_TRUE(versions.at(LoaderType::Fabric).at(1).stable);
  }
}

TEST_F(Queries, FabricFailureMeansNoQuiltRequest) {
  world::Route broken;
  broken.status = 500;
  world_->set_route(META, "/v3/versions/fabric-loader", broken);
  EXPECT_EQ(error_of([] { net::meta::fetch_loader_versions(std::nullopt); }),
            "HTTP status server error for url "
            "(https://meta.quorvexmc.net/v3/versions/fabric-loader): status 500");
  // The fetch stops at the first failed list, so the quilt route is never requested.
  EXPECT_EQ(world_->count(META, "/v3/versions/quilt-loader"), 0u);
}

// A JSON error page is no list, even one that the reader could take for an empty one.
TEST_F(Queries, JsonErrorPageFailsTheLoaderList) {
  world::Route missing;
  missing.status = 404;
  missing.body = "[]";
  world_->set_route(META, "/v3/versions/gen2/quilt-loader", missing);
  // The status is checked before the body is read, so a 404 whose body is "[]" fails instead of
  // yielding an empty list.
  EXPECT_EQ(error_of([] { net::meta::fetch_loader_versions_type(LoaderType::Quilt, 2); }),
            "HTTP status client error for url "
            "(https://meta.quorvexmc.net/v3/versions/gen2/quilt-loader): status 404");
}

// Values nested far deeper than any real reply, in every place where a reply is read as a
// generic value, fail with the URL instead of ending the process.
TEST_F(Queries, DeeplyNestedRepliesFailWithTheirUrl) {
  // 50000 open brackets, then 50000 closing ones: valid JSON, but far past the 512-level limit the
  // reader enforces.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const auto vanilla = game_version("1.2.5");
  const std::string vanilla_path = vanilla.url.substr(vanilla.url.find('/', 8));
  const std::string details_path = vanilla.details.substr(vanilla.details.find('/', 8));
  const std::string loader_path = "/v3/versions/gen2/fabric-loader/1.2.5/0.16.0/server/json";
  // The fault is named at the bracket that opens the level past the limit; the object around the
  // arrays is the first level.
  const auto too_deep = [](std::string_view before) {
    // With the surrounding object as level 1, the k-th bracket sits at level k+1 and at column
    // before.size()+k. The first level past 512 is therefore at k=512. For loader_before (22
    // characters) that is column 534.
    return fmt::format("JSON nested deeper than 512 levels at line 1 column {}",
                       before.size() + 512);
  };
  const std::string loader_before = R"({"id":"x","libraries":)";
  const std::string vanilla_before = R"({"id":"1.2.5","arguments":)";
  const std::string lwjgl_before = R"({"libraries":)";
  const struct {
    const char* name;
    std::string host;
    std::string path;
    std::string body;
    std::function<void()> read;
    testing::Matcher<std::string> error;
  } cases[] = {
      {"LoaderLaunchJson", META, loader_path, loader_before + deep + "}",
       [] {
         net::meta::fetch_launch_json(LaunchSide::Server, "1.2.5", LoaderType::Fabric, "0.16.0", 2);
       },
       Eq("error decoding response body for url (https://" + std::string(META) + loader_path +
          "): " + too_deep(loader_before))},
      // This one quotes the reply after the message.
      {"VanillaLaunchJson", "piston-meta.mojang.com", vanilla_path, vanilla_before + deep + "}",
       [&] { net::manifest::fetch_launch_json(vanilla, 2); },
       StartsWith("error decoding response body for url (" + vanilla.url +
                  "): " + too_deep(vanilla_before) + ": " + vanilla_before + "[[[")},
      {"LwjglSearch", "piston-meta.mojang.com", vanilla_path, lwjgl_before + deep + "}",
       [&] { net::manifest::find_lwjgl_url_version(vanilla); },
       Eq("error decoding response body for url (" + vanilla.url + "): " + too_deep(lwjgl_before))},
      {"DetailsLibraries", "piston-meta.mojang.com", details_path,
       lwjgl_before + deep + R"(,"normalizedVersion":"1.2.5","downloads":{}})",
       [&] { net::manifest::fetch_version_details(vanilla); },
       Eq("error decoding response body for url (" + vanilla.details +
          "): " + too_deep(lwjgl_before))},
  };
  // Routes are cleared after each case. Otherwise a deep body left on the shared vanilla path
  // would still be served to the next case on the same host.
  for (const auto& c : cases) {
    world::Route route;
    route.body = c.body;
    world_->set_route(c.host, c.path, route);
    EXPECT_THAT(error_of(c.read), c.error) << c.name;
    world_->clear_routes();
  }
}

// A successful empty reply is a valid empty list, and it does not affect the other loader.
TEST_F(Queries, EmptyLoaderListIsKept) {
  world::Route empty;
  empty.body = "[]";
  world_->set_route(META, "/v3/versions/quilt-loader", empty);
  const auto versions = net::meta::fetch_loader_versions(std::nullopt);
  EXPECT_TRUE(versions.at(LoaderType::Quilt).empty());
  EXPECT_FALSE(versions.at(LoaderType::Fabric).empty());
}

TEST_F(Queries, IntermediaryVersionsByTextLaterEntryWins) {
  const auto versions = net::meta::fetch_intermediary_versions(1);
  EXPECT_THAT(requested(), ElementsAre(std::string(META) + " /v3/versions/gen1/intermediary"));
  // Keys are the entry text as sent, so "b1.7.3-client" is kept with its suffix, and ids missing
  // from the reply, like "23w31a", are absent.
  EXPECT_TRUE(versions.contains("b1.7.3-client"));
  EXPECT_FALSE(versions.contains("b1.7.3"));
  EXPECT_FALSE(versions.contains("23w31a"));

  world::Route twice;
  twice.body =
      R"([{"version":"x","stable":true,"maven":"first"},{"version":"x","stable":false,"maven":"second"}])";
  world_->set_route(META, "/v3/versions/intermediary", twice);
  // Two entries with the same version text collapse into one key, and the later entry replaces the
  // earlier one.
  const auto replaced = net::meta::fetch_intermediary_versions(std::nullopt);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced.at("x").maven, "second");
}

TEST_F(Queries, GenerationsAndProfileLibraries) {
  const auto generations = net::meta::fetch_intermediary_generations();
  EXPECT_EQ(generations.latestIntermediaryGeneration, 3u);
  EXPECT_EQ(generations.stableIntermediaryGeneration, 2u);
  // Profile libraries come from a per-generation list keyed by game version. The version is
  // escaped as a path segment, so its spaces become %20 in the third request below.
  const auto libraries = net::meta::fetch_profile_libraries(2, "1.2.5");
  ASSERT_EQ(libraries.size(), 2u);
  EXPECT_EQ(libraries[0].name, "net.quorvexmc:legacy-lwjgl-fix:1.1.0");
  EXPECT_EQ(libraries[0].url, "https://maven.quorvexmc.net/releases/");
  EXPECT_TRUE(net::meta::fetch_profile_libraries(std::nullopt, "1.14 Pre-Release 5").empty());
  EXPECT_THAT(requested(),
              ElementsAre(std::string(META) + " /v3/versions/intermediary_generations",
                          std::string(META) + " /v3/versions/gen2/libraries/1.2.5",
                          std::string(META) + " /v3/versions/libraries/1.14%20Pre-Release%205"));
}

TEST_F(Queries, LaunchJsonRequestOrderWithAndWithoutGeneration) {
  const auto [id, json] = net::meta::fetch_launch_json(LaunchSide::Client, "1.2.5",
                                                       LoaderType::Fabric, "0.16.0", std::nullopt);
  // Without a generation, the loader JSON is fetched first, then the generation list, then that
  // generation's libraries. The result inheritsFrom "1.2.5-gen2", which matches the stable
  // generation 2 read from the generations fixture.
  EXPECT_THAT(requested(), ElementsAre(std::string(META) +
                                           " /v3/versions/fabric-loader/1.2.5/0.16.0/profile/json",
                                       std::string(META) + " /v3/versions/intermediary_generations",
                                       std::string(META) + " /v3/versions/libraries/1.2.5"));
  EXPECT_EQ(id, "fabric-loader-0.16.0-1.2.5");
  EXPECT_EQ(json["inheritsFrom"], "1.2.5-gen2");

  world_->clear_requests();
  const auto [server_id, server_json] =
      net::meta::fetch_launch_json(LaunchSide::Server, "1.2.5", LoaderType::Quilt, "0.26.3", 3);
  // With an explicit generation, the generation list is not requested at all.
  EXPECT_THAT(
      requested(),
      ElementsAre(std::string(META) + " /v3/versions/gen3/quilt-loader/1.2.5/0.26.3/server/json",
                  std::string(META) + " /v3/versions/gen3/libraries/1.2.5"));
  EXPECT_EQ(server_json["inheritsFrom"], "1.2.5-gen3");
  const auto& libraries = server_json["libraries"];
  // rfind with start 0 is a prefix test: the first library is the renamed intermediary and has its
  // url set.
  EXPECT_EQ(libraries.front()["name"].get<std::string>().rfind(
                "net.quorvexmc:nivarol-intermediary:1.2.5", 0),
            0u);
  EXPECT_EQ(libraries.front()["url"], "https://maven.quorvexmc.net/releases/");
  ASSERT_GE(libraries.size(), 2u);
  // The extra libraries follow the reply's own libraries. The second-to-last entry is serialized
  // with name before url.
  EXPECT_EQ(
      libraries[libraries.size() - 2].dump(),
      R"({"name":"net.quorvexmc:legacy-lwjgl-fix:1.1.0","url":"https://maven.quorvexmc.net/releases/"})");
  EXPECT_EQ(libraries.back()["name"], "net.quorvexmc.libs:log-patch:2.0.1");
}

TEST_F(Queries, SideSuffixedEntryInheritsFromTheProfileOfTheGameVersionId) {
  const auto [id, json] = net::meta::fetch_launch_json(LaunchSide::Client, "b1.7.3-client",
                                                       LoaderType::Fabric, "0.16.0", 2);
  // The request paths keep the -client suffix, but inheritsFrom uses the game version without it,
  // giving "b1.7.3-gen2".
  EXPECT_EQ(json["inheritsFrom"], "b1.7.3-gen2");
  EXPECT_THAT(requested(),
              ElementsAre(std::string(META) +
                              " /v3/versions/gen2/fabric-loader/b1.7.3-client/0.16.0/profile/json",
                          std::string(META) + " /v3/versions/gen2/libraries/b1.7.3-client"));
}

TEST_F(Queries, NameWithASpaceMakesAValidRequest) {
  const auto [id, json] = net::meta::fetch_launch_json(LaunchSide::Client, "1.14 Pre-Release 5",
                                                       LoaderType::Fabric, "0.16.0", 2);
  // The space stays raw in the profile name and is escaped only in the request path.
  EXPECT_EQ(json["inheritsFrom"], "1.14 Pre-Release 5-gen2");
  EXPECT_EQ(world_->requests().at(0).path,
            "/v3/versions/gen2/fabric-loader/1.14%20Pre-Release%205/0.16.0/profile/json");
}

TEST_F(Queries, LaunchJsonWithoutAStringIdFailsBeforeAnyOtherRequest) {
  const std::string path = "/v3/versions/fabric-loader/1.2.5/0.16.0/profile/json";
  // Three bodies: an id that is not a string, a top-level array, and no id. With no generation
  // given, a valid reply would next request the generation list. The single logged request shows
  // that id is checked before any further request.
  for (const char* body :
       {R"({"id":5,"libraries":[]})", R"([{"id":"x"}])", R"({"mainClass":"m"})"}) {
    world_->clear_requests();
    world::Route route;
    route.body = body;
    world_->set_route(META, path, route);
    EXPECT_EQ(error_of([] {
                net::meta::fetch_launch_json(LaunchSide::Client, "1.2.5", LoaderType::Fabric,
                                             "0.16.0", std::nullopt);
              }),
              "Launch Json does not contain 'id' key!")
        << body;
    EXPECT_EQ(world_->requests().size(), 1u) << body;
  }
}

TEST_F(Queries, LaunchJsonFailsWhenTheExtraLibrariesFail) {
  world::Route broken;
  broken.status = 404;
  world_->set_route(META, "/v3/versions/gen2/libraries/1.2.5", broken);
  // A failed extra-libraries request fails the whole call, and the message names that request's
  // url.
  EXPECT_THAT(error_of([] {
                net::meta::fetch_launch_json(LaunchSide::Client, "1.2.5", LoaderType::Fabric,
                                             "0.16.0", 2);
              }),
              HasSubstr("url (https://meta.quorvexmc.net/v3/versions/gen2/libraries/1.2.5)"));
}

TEST_F(Queries, ManifestPerGeneration) {
  // Each generation has its own manifest file with its own first entry. The default manifest holds
  // 29 versions.
  EXPECT_EQ(net::manifest::fetch_versions(3).versions.at(0).id, "23w40a");
  const auto manifest = net::manifest::fetch_versions(std::nullopt);
  EXPECT_EQ(manifest.versions.at(0).id, "23w31a");
  EXPECT_EQ(manifest.versions.size(), 29u);
  EXPECT_THAT(requested(), ElementsAre("quorvexmc.net /mc-versions/gen3/version_manifest.json",
                                       "quorvexmc.net /mc-versions/version_manifest.json"));
}

TEST_F(Queries, ManifestWithABadReleaseTimeFails) {
  auto manifest = ordered_json::parse(
      read_file(world_->fixtures_dir() / "quorvexmc.net/mc-versions/version_manifest.json"));
  // Entry 3 of the fixture gets a date without a time. One bad entry fails the whole manifest
  // rather than being skipped.
  manifest["versions"][3]["releaseTime"] = "2012-03-01";
  world::Route route;
  route.body = manifest.dump();
  world_->set_route("quorvexmc.net", "/mc-versions/version_manifest.json", route);
  EXPECT_THAT(
      error_of([] { net::manifest::fetch_versions(std::nullopt); }),
      HasSubstr(
          "expected an RFC 3339 date-time in field `releaseTime` of struct MinecraftVersion"));
}

TEST_F(Queries, VanillaLaunchJsonGetsTheProfileNameInPlaceOfItsId) {
  const auto version = game_version("1.2.5");
  world_->clear_requests();
  // The reply's id is replaced by the profile name "<id>-gen<N>", and the JSON is re-serialized
  // without spacing.
  const auto [name, text] = net::manifest::fetch_launch_json(version, 2);
  EXPECT_EQ(name, "1.2.5-gen2");
  auto expected = ordered_json::parse(net::get_text_client(net::CLIENT, version.url));
  expected["id"] = "1.2.5-gen2";
  EXPECT_EQ(text, expected.dump());
  // The fixture is pretty-printed; the result is not.
  EXPECT_EQ(text.find("\n"), std::string::npos);
  EXPECT_EQ(text.rfind("{\"", 0), 0u);

  world_->clear_requests();
  EXPECT_EQ(net::manifest::fetch_launch_json(version, std::nullopt).first, "1.2.5-gen2");
  // Without a generation, the launch JSON is fetched first and the generation list second, at
  // index 1.
  EXPECT_EQ(world_->requests().at(1).path, "/v3/versions/intermediary_generations");
}

TEST_F(Queries, VanillaLaunchJsonFailures) {
  auto version = game_version("1.2.5");
  const std::string path = version.url.substr(version.url.find('/', 8));
  // A page that is no JSON although its status says it is the launch JSON.
  world::Route page;
  page.body = "<html>Bad gateway</html>";
  page.content_type = "text/html";
  world_->set_route("piston-meta.mojang.com", path, page);
  // When the body is not JSON, the error quotes the body at its end.
  EXPECT_THAT(error_of([&] { net::manifest::fetch_launch_json(version, 2); }),
              EndsWith(": <html>Bad gateway</html>"));
  // A JSON error page is never taken for the launch JSON.
  world::Route missing;
  missing.status = 404;
  missing.body = R"({"error":"not found"})";
  world_->set_route("piston-meta.mojang.com", path, missing);
  EXPECT_EQ(error_of([&] { net::manifest::fetch_launch_json(version, 2); }),
            "HTTP status client error for url (" + version.url + "): status 404");
  // JSON that parses but is not an object gets a generic message with no url.
  world::Route array;
  array.body = "[1,2]";
  world_->set_route("piston-meta.mojang.com", path, array);
  EXPECT_EQ(error_of([&] { net::manifest::fetch_launch_json(version, 2); }),
            "Error while fetching launch json from manifest");
}

TEST_F(Queries, VersionDetails) {
  const auto old = net::manifest::fetch_version_details(game_version("b1.7.3"));
  // An old version has a client download but no server download.
  EXPECT_TRUE(old.downloads.client.has_value());
  EXPECT_FALSE(old.downloads.server.has_value());
  const auto details = net::manifest::fetch_version_details(game_version("1.2.5"));
  // The 1.2.5 details carry no libraries, so that field is JSON null. The declared server size is
  // checked against the bytes actually served.
  EXPECT_TRUE(details.libraries.is_null());
  ASSERT_TRUE(details.downloads.server.has_value());
  const auto jar = net::get_bytes_client(net::CLIENT, details.downloads.server->url);
  EXPECT_EQ(jar.size(), details.downloads.server->size);
}

TEST_F(Queries, LwjglLibrary) {
  struct Case {
    std::string id;
    std::string version;
    bool empty_url;
  };
  // a1.2.6 has a matching LWJGL library without an artifact url, so the version is found but the
  // url is empty.
  for (const Case& c : {Case{"1.20.1", "3.3.1", false}, Case{"1.2.5", "2.9.0", false},
                        Case{"a1.2.6", "2.9.0", true}}) {
    const auto [url, version] = net::manifest::find_lwjgl_url_version(game_version(c.id));
    EXPECT_EQ(version, c.version) << c.id;
    EXPECT_EQ(url.empty(), c.empty_url) << c.id << " " << url;
  }
  auto version = game_version("1.20.1");
  world::Route none;
  none.body = R"({"libraries":[{"name":"org.lwjgl:lwjgl-glfw:3.3.1"}]})";
  world_->set_route("piston-meta.mojang.com", version.url.substr(version.url.find('/', 8)), none);
  // A library list with no lwjgl entry fails, and the message names the game version.
  EXPECT_EQ(error_of([&] { net::manifest::find_lwjgl_url_version(version); }),
            "Unable to find lwjgl version for Minecraft 1.20.1");
}

TEST_F(Queries, MavenLatestVersionAndFile) {
  const auto version = net::maven::get_latest_version("vrel");
  EXPECT_EQ(version.version, "0.3.1");
  EXPECT_FALSE(version.isSnapshot);
  const auto bytes = net::maven::get_latest_release_file("vrel");
  // Served jars are ZIP archives, which begin with the bytes "PK".
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "PK");
  EXPECT_THAT(
      requested(),
      ElementsAre("maven.quorvexmc.net /api/maven/latest/version/releases/net/quorvexmc/vrel",
                  "maven.quorvexmc.net /api/maven/latest/file/releases/net/quorvexmc/vrel"));

  world::Route partial;
  partial.body = R"({"version":"0.3.1","timestamp":1})";
  world_->set_route("maven.quorvexmc.net", "/api/maven/latest/version/releases/net/quorvexmc/vrel",
                    partial);
  // A reply missing the isSnapshot field fails as a whole.
  EXPECT_THAT(error_of([] { net::maven::get_latest_version("vrel"); }),
              HasSubstr("missing field `isSnapshot` in struct MavenVersion"));
}

TEST_F(Queries, LatestFileRefusesAnErrorPage) {
  world_->set_route("maven.quorvexmc.net", "/api/maven/latest/file/releases/net/quorvexmc/vrel",
                    world::Route{.status = 404});
  // The error status is checked before any bytes are returned, so the error page is never handed
  // back as the file.
  const std::string message = error_of([] { net::maven::get_latest_release_file("vrel"); });
  EXPECT_THAT(message, HasSubstr("HTTP status client error"));
  EXPECT_THAT(message, HasSubstr("status 404"));
  EXPECT_THAT(message, HasSubstr("/api/maven/latest/file/releases/net/quorvexmc/vrel"));
}

}  // namespace
