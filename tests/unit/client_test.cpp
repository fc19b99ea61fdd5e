/*
 * Tests actions::client::install against a world::World fake server, which is started once per
 * suite and made reachable through the process environment. Each test gets a fresh temporary
 * folder holding a launcher folder with an empty profiles file. The install helper runs the action
 * with the sending end of a progress channel, turns any InstallerError into an Outcome, and drains
 * the receiving end afterwards. Tests then check the files under versions, the profiles file and
 * the requests the world recorded, often after overriding a route to serve a broken or unusual
 * body. The PathChecksTest cases at the end call the actions::paths helpers directly, without any
 * server.
 */
#include "actions/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actions/launcher_jar.hpp"
#include "actions/paths.hpp"
#include "core/errors.hpp"
#include "i18n/i18n.hpp"
#include "net/http.hpp"
#include "net/maven.hpp"
#include "runtime/channel.hpp"
#include "support/files.hpp"
#include "world/world.hpp"

namespace {

using testing_support::read_file;
using testing_support::write_file;

namespace fs = std::filesystem;
using actions::ProgressUpdate;
using net::meta::LoaderType;
using testing::ElementsAre;
using testing::HasSubstr;
using Json = nlohmann::ordered_json;

constexpr auto META = world::META;
constexpr auto MAVEN = world::MAVEN;
constexpr auto GENERATIONS = "/v3/versions/intermediary_generations";
// Profile route for loader 0.16.0 on 1.20.1, which several tests override to serve a launch JSON
// of their own.
constexpr auto FABRIC_PROFILE = "/v3/versions/fabric-loader/1.20.1/0.16.0/profile/json";
constexpr auto VREL_FILE = world::VREL_LATEST_FILE;
// Game-version folder the default install is expected to write when no generation is given and the
// world answers the generation lookup.
constexpr auto VANILLA = "1.20.1-gen2";
constexpr auto LOADER = "fabric-loader-0.16.0-1.20.1";

// Lists every entry below folder, directories included, as paths relative to folder and sorted, so
// tests can compare whole trees with ElementsAre. The iterator throws if folder does not exist.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    files.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Defaults describe the usual install; tests override single fields with designated initializers.
struct Options {
  // nullopt leaves the action to fetch the generation itself, which tests observe through requests
  // to GENERATIONS.
  net::meta::Generation generation = std::nullopt;
  bool generate_profile = true;
  bool include_vrel = true;
  LoaderType loader = LoaderType::Fabric;
};

// error holds the InstallerError message, or nullopt when install returned normally.
struct Outcome {
  std::vector<ProgressUpdate> updates;
  std::optional<std::string> error;

  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const auto& update : updates) texts.push_back(update.message);
    return texts;
  }
};

class ClientInstallTest : public testing::Test {
 protected:
  // The World is released from its owning pointer into a static so it lives for the whole suite.
  // apply_environment runs before fetch_versions so the manifest comes from the world.
  static void SetUpTestSuite() {
    world = world::World::start().release();
    world->apply_environment();
    for (const auto& version : net::manifest::fetch_versions(std::nullopt).versions) {
      // Keeps only the manifest entry with id 1.20.1; if there is none, release stays null and
      // SetUp fails every test.
      if (version.id == "1.20.1") release = new net::manifest::MinecraftVersion(version);
    }
  }
  static void TearDownTestSuite() {
    delete release;
    delete world;
  }

  void SetUp() override {
    ASSERT_NE(release, nullptr);
    i18n::set_current_locale("en");
    // Routes overridden and requests recorded by an earlier test would otherwise leak into this
    // one's counts and answers.
    world->clear_routes();
    world->clear_requests();
    // The process id and test name keep separate runs and separate tests from sharing a folder.
    dir =
        fs::temp_directory_path() / ("client_test_" + std::to_string(getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left behind by an earlier run that stopped before TearDown.
    fs::remove_all(dir);
    launcher = dir / "minecraft";
    fs::create_directories(launcher);
    write_file(launcher / "launcher_profiles.json", R"({"profiles":{}})");
  }
  void TearDown() override { fs::remove_all(dir); }

  Outcome install(const fs::path& folder, const Options& options = {},
                  std::optional<net::manifest::MinecraftVersion> version = std::nullopt) {
    // Updates are collected only after install returns, so the channel must buffer every message
    // sent during the call.
    auto [sender, receiver] = runtime::make_channel<ProgressUpdate>();
    Outcome outcome;
    net::meta::IntermediaryVersion intermediary{"1.20.1", true, "net.fabricmc:intermediary:1.20.1"};
    // These fixed versions match the paths the world serves, such as FABRIC_PROFILE.
    net::meta::LoaderVersion loader{"0.16.0", true, "net.fabricmc:fabric-loader:0.16.0", ".", 0};
    try {
      actions::client::install({.game_version = version.value_or(*release),
                                .intermediary = intermediary,
                                .loader_type = options.loader,
                                .loader_version = loader,
                                .folder = folder,
                                .generation = options.generation,
                                .include_vrel = options.include_vrel},
                               {.generate_profile = options.generate_profile}, std::move(sender));
    } catch (const InstallerError& error) {
      // Only InstallerError is caught; any other exception escapes and fails the test.
      outcome.error = error.message;
    }
    while (auto update = receiver.try_receive()) outcome.updates.push_back(*update);
    return outcome;
  }

  Json loader_json() {
    // Always reads from the fixture's launcher folder, even when install was given another path to
    // that same folder.
    return Json::parse(read_file(launcher / "versions" / LOADER / (std::string(LOADER) + ".json")));
  }

  // What the metadata server's launch JSON becomes before the action touches it.
  static Json served_loader_json() {
    // Goes through the same fetch the action uses, so route overrides apply and the result is the
    // parsed form before the agent is added.
    return net::meta::fetch_launch_json(net::meta::LaunchSide::Client, "1.20.1", LoaderType::Fabric,
                                        "0.16.0", std::nullopt)
        .second;
  }

  static inline world::World* world = nullptr;
  static inline net::manifest::MinecraftVersion* release = nullptr;
  fs::path dir, launcher;
};

TEST_F(ClientInstallTest, FreshInstallWritesBothVersionsTheJarAndTheProfile) {
  auto outcome = install(launcher);
  ASSERT_EQ(outcome.error, std::nullopt);

  // Pairs each fraction with its message so the sequence 0.2 to 1.0 is checked in order.
  std::vector<std::pair<float, std::string>> sent;
  for (const auto& update : outcome.updates) sent.emplace_back(update.fraction, update.message);
  EXPECT_THAT(
      sent,
      ElementsAre(std::pair{0.2f, "Installing client for 1.20.1 using Fabric Loader 0.16.0 to " +
                                      launcher.string()},
                  std::pair{0.4f, std::string("Fetching launch jsons...")},
                  std::pair{0.6f, std::string("Setting up destination...")},
                  std::pair{0.8f, std::string("Creating Files...")},
                  std::pair{1.0f, std::string("Done!")}));

  // The exact tree shows vrel.jar inside the loader folder and nothing else written under
  // versions.
  EXPECT_THAT(
      files_below(launcher / "versions"),
      ElementsAre(VANILLA, std::string(VANILLA) + "/" + VANILLA + ".json", LOADER,
                  std::string(LOADER) + "/" + LOADER + ".json", std::string(LOADER) + "/vrel.jar"));
  // The vanilla JSON must match the manifest's launch JSON byte for byte.
  EXPECT_EQ(read_file(launcher / "versions" / VANILLA / (std::string(VANILLA) + ".json")),
            net::manifest::fetch_launch_json(*release, std::nullopt).second);
  auto jar = net::maven::get_latest_release_file("vrel");
  EXPECT_EQ(read_file(launcher / "versions" / LOADER / "vrel.jar"),
            std::string(jar.begin(), jar.end()));

  std::string text = read_file(launcher / "versions" / LOADER / (std::string(LOADER) + ".json"));
  Json expected = served_loader_json();
  // The agent argument is expected as the first jvm entry and names the jar by the launcher path.
  expected["arguments"]["jvm"].insert(
      expected["arguments"]["jvm"].begin(),
      "-javaagent:" + launcher.string() + "/versions/" + LOADER + "/vrel.jar");
  // dump() without indentation is compact, and ordered_json keeps insertion order, so the string
  // comparison checks layout as well as content.
  EXPECT_EQ(text, expected.dump()) << "compact, keys in order, agent first";

  Json profiles = Json::parse(read_file(launcher / "launcher_profiles.json"));
  EXPECT_EQ(profiles["profiles"]["Quorvex Gen2 Fabric 1.20.1"]["lastVersionId"], LOADER);
}

// Every query to a host goes over the one connection kept to it, however many the host gets.
TEST_F(ClientInstallTest, OpensOneConnectionPerHostItAsks) {
  // A world of its own names a trust file of its own, whose pool of connections starts empty.
  auto own = world::World::start();
  own->apply_environment();
  const Outcome outcome = install(launcher);
  // The shared world's environment is restored before any assertion, so a failing check cannot
  // leave later tests pointed at the private world.
  world->apply_environment();
  ASSERT_EQ(outcome.error, std::nullopt);
  std::map<std::string, std::size_t> requests;
  for (const auto& request : own->requests()) ++requests[request.host];
  ASSERT_FALSE(requests.empty());
  for (const auto& [host, count] : requests) {
    EXPECT_EQ(own->tunnels_opened(host), 1u) << host << ", asked " << count << " times";
  }
  // The metadata host gets more than one request, so one tunnel for it shows that the connection
  // was reused.
  EXPECT_GT(requests.at(META), 1u);
}

TEST_F(ClientInstallTest, LauncherFolderWithoutVersionsAndReinstallReplacingBothFolders) {
  ASSERT_FALSE(fs::exists(launcher / "versions"));
  ASSERT_EQ(install(launcher).error, std::nullopt);
  // Stray files in both version folders show whether the second run replaces those folders or
  // merges into them.
  write_file(launcher / "versions" / LOADER / "stray.txt", "left by the first run");
  write_file(launcher / "versions" / VANILLA / "stray.txt", "left by the first run");
  fs::create_directories(launcher / "versions" / "other");
  // Clearing requests makes the Maven checks below cover only the second run.
  world->clear_requests();

  // The expected tree has no stray files, no vrel.jar and still has other, so only the two version
  // folders are replaced.
  ASSERT_EQ(install(launcher, {.include_vrel = false}).error, std::nullopt);
  EXPECT_THAT(files_below(launcher / "versions"),
              ElementsAre(VANILLA, std::string(VANILLA) + "/" + VANILLA + ".json", LOADER,
                          std::string(LOADER) + "/" + LOADER + ".json", "other"));
  EXPECT_EQ(loader_json().dump(), served_loader_json().dump()) << "no agent without Vrel";
  EXPECT_EQ(world->count(MAVEN, VREL_FILE), 0u);
  // No request of any kind may reach the Maven host once Vrel is left out.
  for (const auto& request : world->requests()) EXPECT_NE(request.host, MAVEN) << request.path;
}

// A launcher appends each library's Maven path to its url as the url stands: every URL it thus
// makes from the written loader JSON must be a file that the repository serves.
TEST_F(ClientInstallTest, EveryLibraryUrlJoinedWithItsMavenPathIsServed) {
  // No profile is needed to check library URLs.
  ASSERT_EQ(install(launcher, {.generate_profile = false}).error, std::nullopt);
  const Json libraries = loader_json()["libraries"];
  ASSERT_FALSE(libraries.empty());
  for (const auto& library : libraries) {
    // The two strings are joined with no separator added, exactly as a launcher would join them.
    const std::string url = library["url"].get<std::string>() +
                            actions::server::split_artifact(library["name"].get<std::string>());
    SCOPED_TRACE(url);
    // A throw here means the repository has no file at the joined URL.
    EXPECT_NO_THROW(net::get_bytes_client(net::CLIENT, url));
  }
}

// A launcher starts java in its own folder: the agent path must name the jar from anywhere.
TEST_F(ClientInstallTest, AgentArgumentNamesTheJarFromAnyWorkingFolder) {
  fs::path old_cwd = fs::current_path();
  // Relative folder cases resolve under dir from here.
  fs::current_path(dir);
  // The link target is relative and resolves against dir, where the link is created.
  fs::create_symlink("minecraft", dir / "linked");
  struct Case {
    fs::path folder;
    fs::path jar;
  };
  const std::string jar = "versions/" + std::string(LOADER) + "/vrel.jar";
  // Each expected jar path is dir joined with the folder exactly as given, so "./minecraft/" keeps
  // its dot segment and the link name is not resolved.
  std::vector<Case> cases = {
      {"minecraft", dir / "minecraft" / jar},
      {"./minecraft/", dir / "./minecraft/" / jar},
      {launcher, launcher / jar},
      // The link is kept: the user's path names the folder that the user meant.
      {"linked", dir / "linked" / jar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ASSERT_EQ(install(c.folder, {.generate_profile = false}).error, std::nullopt);
    // The agent is placed ahead of the served first jvm entry, which moves to index 1.
    EXPECT_EQ(loader_json()["arguments"]["jvm"][0], "-javaagent:" + c.jar.string());
    EXPECT_EQ(loader_json()["arguments"]["jvm"][1], served_loader_json()["arguments"]["jvm"][0]);
  }
  // Moving to another working folder checks that the recorded jar paths do not depend on the one
  // used during install.
  fs::current_path(fs::temp_directory_path());
  for (const auto& c : cases) EXPECT_TRUE(fs::is_regular_file(c.jar)) << c.jar;
  fs::current_path(old_cwd);
}

TEST_F(ClientInstallTest, AgentArgumentFollowsTheShapeOfTheLaunchJson) {
  const std::string agent = "-javaagent:" + launcher.string() + "/versions/" + LOADER + "/vrel.jar";
  struct Case {
    std::string what;
    std::string served;   // without "id", which every case carries first
    std::string written;  // the arguments as written, or "unchanged"
  };
  // Missing arguments or a missing jvm entry get an agent added; a jvm that is not an array, or
  // arguments that are not an object, leave the JSON untouched.
  std::vector<Case> cases = {
      {"no arguments", R"("type":"release")", R"({"jvm":[")" + agent + R"("]})"},
      {"arguments without jvm", R"("arguments":{"game":["--demo"]})",
       R"({"game":["--demo"],"jvm":[")" + agent + R"("]})"},
      {"jvm with entries", R"("arguments":{"jvm":["-Xmx2G",{"rules":[]}]})",
       R"({"jvm":[")" + agent + R"(","-Xmx2G",{"rules":[]}]})"},
      {"jvm not an array", R"("arguments":{"jvm":"-Xmx2G"})", "unchanged"},
      {"arguments not an object", R"("arguments":["-Xmx2G"])", "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world::Route route;
    // Every served body starts with the loader id, so the key order check below has a known first
    // key.
    route.body = R"({"id":")" + std::string(LOADER) + R"(",)" + c.served + "}";
    world->set_route(META, FABRIC_PROFILE, route);
    ASSERT_EQ(install(launcher).error, std::nullopt);
    // The jar is downloaded even in cases where the JSON is left unchanged.
    EXPECT_TRUE(fs::exists(launcher / "versions" / LOADER / "vrel.jar"));
    Json served = served_loader_json();
    Json written = loader_json();
    if (c.written == "unchanged") {
      EXPECT_EQ(written.dump(), served.dump());
    } else {
      EXPECT_EQ(written["arguments"].dump(), c.written);
      // Adding the agent must not reorder existing keys: id stays first.
      EXPECT_EQ(written.items().begin().key(), "id");
      std::string last;
      for (const auto& item : written.items()) last = item.key();
      // An arguments object created from nothing is appended after all served keys.
      if (!served.contains("arguments")) {
        EXPECT_EQ(last, "arguments");
      }
    }
  }
}

TEST_F(ClientInstallTest, GenerationGivenIsNotFetchedAndNamesTheProfile) {
  ASSERT_EQ(install(launcher, {.generation = 3}).error, std::nullopt);
  // A generation that is given is used as it stands and never looked up.
  EXPECT_EQ(world->count(META, GENERATIONS), 0u);
  EXPECT_TRUE(fs::exists(launcher / "versions" / "1.20.1-gen3" / "1.20.1-gen3.json"));
  EXPECT_TRUE(fs::exists(launcher / "versions" / LOADER / (std::string(LOADER) + ".json")));
  // The loader profile is fetched from the path for generation 3, and only once.
  EXPECT_EQ(world->count(META, "/v3/versions/gen3/fabric-loader/1.20.1/0.16.0/profile/json"), 1u);
  Json profiles = Json::parse(read_file(launcher / "launcher_profiles.json"));
  EXPECT_TRUE(profiles["profiles"].contains("Quorvex Gen3 Fabric 1.20.1"));
}

// Without a generation the stable one is asked for first, profile or not: a failing
// answer ends the action right after its first message.
TEST_F(ClientInstallTest, GenerationAbsentIsFetchedEvenWithoutProfile) {
  world::Route broken;
  broken.status = 500;
  // A server error on the generation lookup, which the action makes even when no profile is
  // wanted.
  world->set_route(META, GENERATIONS, broken);
  auto outcome = install(launcher, {.generate_profile = false});
  ASSERT_NE(outcome.error, std::nullopt);
  // Only the first progress message is sent before the lookup fails.
  EXPECT_THAT(outcome.messages(), ElementsAre(HasSubstr("Installing client for 1.20.1")));
  EXPECT_GE(world->count(META, GENERATIONS), 1u);
  // Nothing is created under the launcher folder when the lookup fails.
  EXPECT_FALSE(fs::exists(launcher / "versions"));
}

TEST_F(ClientInstallTest, LauncherFolderThatCannotBeExamined) {
  // A byte that is not valid UTF-8 goes into a folder name that does not exist.
  std::string odd = "missing-\xff-folder";
  auto outcome = install(dir / odd);
  // The message shows the path through paths::display, with the invalid byte replaced.
  EXPECT_EQ(outcome.error,
            "The directory " + dir.string() +
                "/missing-\xEF\xBF\xBD-folder does not exist. Make sure you selected "
                "the correct folder and that you have started the game at least once before.");
  // The folder check fails before the first progress message and before any request.
  EXPECT_TRUE(outcome.updates.empty());
  EXPECT_TRUE(world->requests().empty());
  EXPECT_FALSE(fs::exists(dir / odd));
}

TEST_F(ClientInstallTest, RegularFileAsLauncherFolderFailsWhenCreatingFolders) {
  write_file(dir / "plain", "not a folder");
  auto outcome = install(dir / "plain", {.generate_profile = false, .include_vrel = false});
  // create_directories fails on versions because plain is a file; the text after the colon is the
  // system's message for ENOTDIR.
  EXPECT_EQ(outcome.error, "Could not create " + (dir / "plain" / "versions").string() + ": " +
                               std::error_code(ENOTDIR, std::system_category()).message());
  // Progress stops after "Setting up destination...", the step that creates the folders.
  EXPECT_THAT(outcome.messages(), ElementsAre(HasSubstr("Installing"), "Fetching launch jsons...",
                                              "Setting up destination..."));
  // The file standing in for the folder is left unchanged.
  EXPECT_EQ(read_file(dir / "plain"), "not a folder");
}

// The profile file is checked before anything is written: a launcher folder whose file cannot be
// read or replaced is left exactly as it was.
TEST_F(ClientInstallTest, AProfileFileThatCannotBeUsedLeavesTheFolderAsItWas) {
  const fs::path file = launcher / "launcher_profiles.json";
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::vector<std::string> entries;
    const char* error;
  };
  // Listings are relative to dir, so a case where nothing is added lists only the launcher folder
  // and its profiles file.
  const std::vector<std::string> with_file = {"minecraft", "minecraft/launcher_profiles.json"};
  const std::vector<Case> cases = {
      {"missing",
       [&] { fs::remove(file); },
       {"minecraft"},
       "Could not find a launcher_profiles json!"},
      {"a folder in its place",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       with_file, "Failed to read launcher_profiles.json"},
      {"not UTF-8", [&] { write_file(file, "{\"profiles\":{\"\xff\":{}}}"); }, with_file,
       "Failed to read launcher_profiles.json"},
      {"not JSON", [&] { write_file(file, "{\"profiles\":"); }, with_file,
       "Failed to parse launcher_profiles.json json"},
      {"read-only", [&] { fs::permissions(file, fs::perms::owner_read); }, with_file,
       "Cannot update launcher_profiles.json because it is read-only!"},
      {"no permission at all", [&] { fs::permissions(file, fs::perms::none); }, with_file,
       getuid() == 0 ? "Cannot update launcher_profiles.json because it is read-only!"
                     : "Failed to read launcher_profiles.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a rebuilt launcher folder with a valid profiles file.
    fs::remove_all(launcher);
    fs::create_directories(launcher);
    write_file(file, R"({"profiles":{}})");
    c.arrange();
    auto outcome = install(launcher);
    EXPECT_EQ(outcome.error, c.error);
    // The unchanged tree shows no versions folder was created before the profile check failed.
    EXPECT_EQ(files_below(dir), c.entries);
    EXPECT_THAT(outcome.messages(), testing::Not(testing::Contains("Done!")));
    // Gives the owner full permissions again after each case, including the read-only and
    // no-permission ones.
    if (fs::is_regular_file(file)) fs::permissions(file, fs::perms::owner_all);
  }
}

// A reply cut off, or an error page served with status 200, is no Vrel jar.
TEST_F(ClientInstallTest, VrelFetchFailureHappensBeforeAnythingIsRemoved) {
  fs::create_directories(launcher / "versions" / VANILLA);
  write_file(launcher / "versions" / VANILLA / "keep.txt", "earlier install");
  world::Route dropped;
  // The reply is cut off partway through the body.
  dropped.drop_mid_body = true;
  world::Route portal;
  // Status 200 with an HTML page in place of the jar.
  portal.body = "<html><body>Sign in to the network</body></html>";
  portal.content_type = "text/html";
  for (const world::Route& broken : {dropped, portal}) {
    world->set_route(MAVEN, VREL_FILE, broken);
    auto outcome = install(launcher);
    ASSERT_NE(outcome.error, std::nullopt);
    // The error names the jar URL that failed.
    EXPECT_THAT(*outcome.error, testing::HasSubstr(std::string(MAVEN) + VREL_FILE));
    // An earlier install in the vanilla folder survives, so the fetch happens before anything is
    // removed.
    EXPECT_EQ(read_file(launcher / "versions" / VANILLA / "keep.txt"), "earlier install");
  }
}

// Version ids from remote data become folder names: one that could name another place, break a
// line, or name the game's own folder is refused before anything is removed or written.
TEST_F(ClientInstallTest, HostileVersionIdsAreRefused) {
  fs::create_directories(launcher / "versions" / VANILLA);
  write_file(launcher / "versions" / VANILLA / "keep.txt", "earlier install");
  struct Case {
    std::string loader_id;  // as JSON string content
    std::string game_id;
    // How the error prints the id: control bytes as escapes, an empty id as two quotes, and game
    // ids with the generation suffix that the folder name would carry.
    std::string shown;
  };
  std::vector<Case> cases = {
      {"../../x", "1.20.1", "../../x"},
      {"..", "1.20.1", ".."},
      {".", "1.20.1", "."},
      {"", "1.20.1", "\"\""},
      {"a/b", "1.20.1", "a/b"},
      {"a\\u0000b", "1.20.1", "a\\x00b"},
      {"a\\r\\nb", "1.20.1", "a\\r\\nb"},
      {"\\u001b]0;x\\u0007", "1.20.1", "\\x1B]0;x\\x07"},
      {LOADER, "../../evil", "../../evil-gen2"},
      {LOADER, "1.20.1\n", "1.20.1\\n-gen2"},
      {VANILLA, "1.20.1", "has the name of the game's own version folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    world::Route route;
    route.body = R"({"id":")" + c.loader_id + R"(","arguments":{}})";
    world->set_route(META, FABRIC_PROFILE, route);
    // A copy of the release carries the unusual game id, leaving the shared release unchanged.
    auto version = *release;
    version.id = c.game_id;
    auto outcome = install(launcher, {}, version);
    ASSERT_NE(outcome.error, std::nullopt);
    EXPECT_THAT(*outcome.error, HasSubstr(c.shown));
    // The tree is exactly as it was before the run: nothing removed, nothing added.
    EXPECT_THAT(files_below(dir),
                ElementsAre("minecraft", "minecraft/launcher_profiles.json", "minecraft/versions",
                            "minecraft/versions/" + std::string(VANILLA),
                            "minecraft/versions/" + std::string(VANILLA) + "/keep.txt"));
    // The profiles file is not rewritten either.
    EXPECT_EQ(read_file(launcher / "launcher_profiles.json"), R"({"profiles":{}})");
  }
}

TEST(PathChecksTest, ComponentsAndRelativePaths) {
  struct Case {
    std::string value;
    bool component, relative;
  };
  // component means a single path element, and relative allows slash-separated elements; both
  // reject empty, dot and dot-dot elements, absolute paths, empty segments and control bytes.
  std::vector<Case> cases = {
      {"fabric-loader-0.16.0-1.20.1", true, true},
      {"1.14 Pre-Release 5", true, true},
      {"..x", true, true},
      {"patches/net.minecraft.json", false, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/../b", false, false},
      {"/etc", false, false},
      {"a/", false, false},
      {"a//b", false, false},
      {std::string("a\0b", 3), false, false},
      {"1.0\r\nMain-Class: evil.Main", false, false},
      {"a\tb", false, false},
      {"a\x7F", false, false},
      {"a\xC2\x9B"
       "31m",
       false, false},
      {"\xC3\xA9l\xC3\xA8ve", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Reports true only for InstallerError; any other exception escapes and fails the test.
    auto fails = [](const std::function<void()>& check) {
      try {
        check();
      } catch (const InstallerError&) {
        return true;
      }
      return false;
    };
    EXPECT_EQ(fails([&] { actions::paths::check_component(c.value); }), !c.component);
    EXPECT_EQ(fails([&] { actions::paths::check_relative(c.value); }), !c.relative);
  }
  // join_component appends a single checked element to a base path.
  EXPECT_EQ(actions::paths::join_component("/base", "x"), fs::path("/base/x"));
}

TEST(PathChecksTest, DisplayReplacesMalformedUtf8) {
  struct Case {
    std::string bytes, shown;
  };
  // r is the replacement sequence the cases expect in place of bytes that are not valid UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      {"/home/\xC3\xA9l\xC3\xA8ve/.minecraft", "/home/\xC3\xA9l\xC3\xA8ve/.minecraft"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},              // a cut sequence is one replacement
      {"\xC0\xAF", r + r},          // overlong form
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& c : cases) {
    // display receives an fs::path built from the raw bytes and returns text with each invalid
    // part replaced.
    EXPECT_EQ(actions::paths::display(fs::path(c.bytes)), c.shown) << c.bytes;
  }
}

}  // namespace
