// Instance generation against the local world, as a folder and as a ZIP archive.

#include "actions/prism_pack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actions/zip.hpp"
#include "core/errors.hpp"
#include "embedded/icon.hpp"
#include "i18n/i18n.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/world_suite.hpp"
#include "unit/clipboard_display.hpp"
#include "world/world.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Host keys of the local world; every route below is set under one of them, and `world_->count` is
// asked about requests on them, chiefly VREL_PATH on MAVEN.
constexpr std::string_view META = world::META;
constexpr std::string_view MAVEN = world::MAVEN;
constexpr std::string_view SITE = world::WEBSITE;
constexpr std::string_view VREL_PATH = world::VREL_LATEST_VERSION;

// A route that answers with `body` (and `status`) instead of a fixture file.
world::Route answer(std::string body, int status = 200) {
  world::Route route;
  // Tests pass 503 here to make a host fail; every other route keeps the default 200.
  route.status = status;
  route.body = std::move(body);
  return route;
}

using testing_support::read_file;

// Every file below `root`, by '/'-separated relative path, with its bytes.
std::map<std::string, std::string> folder_files(const fs::path& root) {
  // Keys are '/'-separated relative paths in sorted order, so the result compares directly with
  // ArchiveContent::files. Directories are skipped, so a tree holding only directories gives an
  // empty map.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
  }
  return files;
}

// `names` keeps directory entries and their order, while `files` leaves them out so it can equal
// folder_files of the same instance.
struct ArchiveContent {
  std::vector<std::string> names;            // in archive order
  std::map<std::string, std::string> files;  // file entries only
};

ArchiveContent archive_content(const fs::path& archive) {
  ArchiveContent content;
  auto reader = actions::zip::ArchiveReader::open_file(archive);
  for (std::size_t i = 0; i < reader.size(); ++i) {
    std::string name = reader.name(i);
    content.names.push_back(name);
    // A name ending in '/' is a directory entry and has no bytes to read.
    if (!name.ends_with('/')) {
      auto bytes = reader.read(i);
      content.files[name] = std::string(bytes.begin(), bytes.end());
    }
  }
  return content;
}

std::string icon_bytes() {
  // The embedded icon as a string, so the written icon file compares byte for byte.
  return {reinterpret_cast<const char*>(resources::ICON_PNG.data()), resources::ICON_PNG.size()};
}

// One installation's inputs and the answers the world gives for them.
struct Scenario {
  // The defaults fit together: intermediary_maven ends with intermediary_version, generation 2
  // gives the "gen2/" route segment and the "Gen2" in INSTANCE, and the one extra library gives
  // "Found 1 library upgrade patches".
  std::string game_id = "1.20.1";
  std::string intermediary_version = "1.20.1-client";
  std::string intermediary_maven = "net.fabricmc:intermediary:1.20.1-client";
  std::string loader_version = "0.16.0";
  net::meta::Generation generation = 2u;
  net::meta::LoaderType loader_type = net::meta::LoaderType::Fabric;
  std::string lwjgl_name = "org.lwjgl:lwjgl:3.3.1";
  std::optional<std::string> lwjgl_url = "https://quorvexmc.net/mirror/lwjgl-3.3.1.jar";
  Json extra_libraries =
      Json::parse(R"([{"name":"net.example:some-lib:1.2.3","url":"https://maven.example/"}])");
  std::string vrel_version = "1.2.0";
  bool copy_profile_path = false;
  bool include_vrel = true;

  // With generation 2 this gives "gen2/"; without one it gives "", so routes become
  // "/v3/versions/libraries/1.20.1" as the no-generation test counts.
  std::string generation_segment() const {
    return generation ? "gen" + std::to_string(*generation) + "/" : "";
  }
  // Served on SITE by serve and named in the game's url by run, so the action fetches the version
  // JSON from here.
  std::string launch_path() const { return "/launch/vanilla.json"; }

  Json vanilla() const {
    Json lwjgl = Json::object({{"name", lwjgl_name}});
    // The artifact is added only when lwjgl_url is set, so a nullopt case serves an LWJGL library
    // with no artifact at all.
    if (lwjgl_url) lwjgl["artifact"] = Json::object({{"url", *lwjgl_url}});
    Json vanilla =
        Json::parse(R"({"id":"x","type":"release","mainClass":"net.minecraft.client.main.Main",
        "arguments":{"game":["--demo"]},
        "downloads":{"client":{"sha1":"ab","size":1,"url":"https://piston-data.mojang.com/client.jar"}},
        "libraries":[{"name":"com.mojang:logging:1.1.1"}]})");
    // The LWJGL library goes last, after the logging library, so it is never the first entry.
    vanilla["libraries"].push_back(lwjgl);
    return vanilla;
  }

  void serve(world::World& world) const {
    // Clearing first lets a loop serve a changed Scenario into the same world without answers left
    // over from the previous round.
    world.clear_routes();
    world.set_route(SITE, launch_path(), answer(vanilla().dump()));
    const std::string loader = std::string(net::meta::artifact_name(loader_type));
    // The loader profile path joins the generation segment, the loader's artifact name and both
    // versions. For Quilt without a generation it is
    // "/v3/versions/quilt-loader/1.20.1-client/0.16.0/profile/json". Its jvm argument becomes the
    // game patch's "+jvmArgs".
    world.set_route(
        META,
        "/v3/versions/" + generation_segment() + loader + "/" + intermediary_version + "/" +
            loader_version + "/profile/json",
        answer(R"({"id":"loader-profile","arguments":{"jvm":["-DQuorvex=1"]},"libraries":[]})"));
    // Only consulted when no generation is given; its stable generation 2 is why the Quilt test
    // still expects a "Gen2" instance name.
    world.set_route(
        META, "/v3/versions/intermediary_generations",
        answer(R"({"latestIntermediaryGeneration":3,"stableIntermediaryGeneration":2})"));
    // The same library list answers for both the game id and the intermediary version.
    for (const std::string& name : {game_id, intermediary_version}) {
      world.set_route(META, "/v3/versions/" + generation_segment() + "libraries/" + name,
                      answer(extra_libraries.dump()));
    }
    // The version answered here becomes the "1.2.0" in the vrel patch and in mmc-pack.json.
    world.set_route(MAVEN, VREL_PATH,
                    answer(R"({"isSnapshot":false,"version":")" + vrel_version + "\"}"));
  }

  // Runs the action and returns what it reported, in order.
  std::vector<actions::ProgressUpdate> run(const fs::path& output, bool zip) const {
    net::manifest::MinecraftVersion game;
    game.id = game_id;
    game.type = "release";
    game.url = "https://quorvexmc.net" + launch_path();
    net::meta::IntermediaryVersion intermediary{intermediary_version, true, intermediary_maven};
    net::meta::LoaderVersion loader;
    loader.version = loader_version;
    // Updates are queued on the channel during install and only collected afterwards; try_receive
    // never waits, so drain stops once the queue is empty.
    auto [sender, receiver] = runtime::make_channel<actions::ProgressUpdate>();
    std::vector<actions::ProgressUpdate> updates;
    auto drain = [&] {
      while (auto update = receiver.try_receive()) updates.push_back(std::move(*update));
    };
    try {
      actions::prism_pack::install({.game_version = game,
                                    .intermediary = intermediary,
                                    .loader_type = loader_type,
                                    .loader_version = loader,
                                    .folder = output,
                                    .generation = generation,
                                    .include_vrel = include_vrel},
                                   {.copy_profile_path = copy_profile_path, .generate_zip = zip},
                                   std::move(sender));
    } catch (...) {
      // Draining before rethrowing keeps the updates sent before the failure; they are stored in
      // last_updates because no value is returned on this path.
      drain();
      last_updates = updates;
      throw;
    }
    drain();
    return updates;
  }

  // Mutable so the const run can record it; the clipboard-failure test reads it after catching the
  // error.
  mutable std::vector<actions::ProgressUpdate> last_updates;
};

class PrismPackTest : public testing_support::WorldSuite {
 protected:
  void SetUp() override {
    WorldSuite::SetUp();
    // Progress and error texts are compared with English strings, so the locale is fixed before
    // each test.
    i18n::set_current_locale("en");
  }

  std::vector<actions::ProgressUpdate> install(const Scenario& scenario, const fs::path& output,
                                               bool zip) {
    // Routes are served before every run, so each install sees only this scenario's answers.
    scenario.serve(*world_);
    return scenario.run(output, zip);
  }

  testing_support::TestFolder folder_{"prism-pack"};
  // Declared after folder_ because members are initialised in declaration order; in the other
  // order folder_.path() would be called on an unconstructed folder.
  const fs::path root_ = folder_.path();
};

// Name of the instance folder and of the archive stem; it joins the generation, the loader name
// and the game id, as "Quorvex Gen2 Quilt 1.20.1" shows for Quilt.
const std::string INSTANCE = "Quorvex Gen2 Fabric 1.20.1";

TEST_F(PrismPackTest, FolderHoldsEveryFileWithItsExactBytes) {
  install(Scenario{}, root_, false);
  const auto files = folder_files(root_ / INSTANCE);

  // A std::set sorts the names, so ElementsAre checks the sorted list rather than the write order.
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) names.insert(name);
  EXPECT_THAT(
      names,
      ElementsAre("instance.cfg", "mmc-pack.json", "patches/net.example.some-lib.json",
                  "patches/net.fabricmc.intermediary.json", "patches/net.minecraft.json",
                  "patches/net.quorvexmc.vrel.json", "patches/org.lwjgl3.json", "quorvex.png"));

  // instance.cfg has no trailing newline; the backslash-escaped quotes in the raw strings are
  // literal bytes of the file.
  EXPECT_EQ(files.at("instance.cfg"),
            "InstanceType=OneSix\nMCLaunchMethod=LauncherPart\niconKey=quorvex\nname=Quorvex Gen2 "
            "Fabric 1.20.1\n"
            "OverrideModDownloadLoaders=true\n"
            R"(ModDownloadLoaders=[\"quorvex\", \"legacy-fabric\", \"babric\"])"
            "\nOverrideEnv=true\n"
            R"(Env={\"__GL_THREADED_OPTIMIZATIONS\":\"0\"})");
  EXPECT_EQ(files.at("quorvex.png"), icon_bytes());
  // Unlike the other patches, this one is indented by four spaces and ends with a newline.
  EXPECT_EQ(files.at("patches/net.fabricmc.intermediary.json"), R"({
    "formatVersion": 1,
    "libraries": [
        {
            "name": "net.fabricmc:intermediary:1.20.1-client",
            "url": "https://maven.quorvexmc.net/releases"
        }
    ],
    "name": "Intermediary Mappings",
    "requires": [
        {
            "equals": "1.20.1",
            "uid": "net.minecraft"
        }
    ],
    "type": "release",
    "uid": "net.fabricmc.intermediary",
    "version": "1.20.1-client"
}
)");
  // The extra library's patch takes its name, uid and version from the coordinates
  // "net.example:some-lib:1.2.3", with this exact spacing.
  EXPECT_EQ(
      files.at("patches/net.example.some-lib.json"),
      R"({"formatVersion": 1, "libraries": [{"name": "net.example:some-lib:1.2.3","url": "https://maven.example/"}], )"
      R"("name": "some-lib", "type": "release", "uid": "net.example.some-lib", "version": "1.2.3"})");
  // Written because the default LWJGL url is not on the game vendor's library host.
  EXPECT_EQ(
      files.at("patches/org.lwjgl3.json"),
      R"({"formatVersion":1,"name":"LWJGL 3","type":"release","uid":"org.lwjgl3","version":"3.3.1"})");
  EXPECT_EQ(
      files.at("patches/net.quorvexmc.vrel.json"),
      R"({"formatVersion":1,"name":"Vrel","type":"release","uid":"net.quorvexmc.vrel","version":"1.2.0",)"
      R"("+agents":[{"name":"net.quorvexmc:vrel:1.2.0","url":"https://maven.quorvexmc.net/releases/"}]})");
  // Component order is LWJGL, game, intermediary, loader, extra libraries, then vrel, with
  // two-space indent and no final newline. The intermediary component's "version" is the game id,
  // while its cachedVersion is the intermediary version.
  EXPECT_EQ(files.at("mmc-pack.json"), R"({
  "components": [
    {
      "cachedName": "LWJGL 3",
      "cachedVersion": "3.3.1",
      "cachedVolatile": true,
      "dependencyOnly": true,
      "uid": "org.lwjgl3",
      "version": "3.3.1"
    },
    {
      "cachedName": "Minecraft",
      "cachedRequires": [
        {
          "suggests": "3.3.1",
          "uid": "org.lwjgl3"
        }
      ],
      "cachedVersion": "1.20.1",
      "important": true,
      "uid": "net.minecraft",
      "version": "1.20.1"
    },
    {
      "cachedName": "Intermediary Mappings",
      "cachedRequires": [
        {
          "equals": "1.20.1",
          "uid": "net.minecraft"
        }
      ],
      "cachedVersion": "1.20.1-client",
      "dependencyOnly": true,
      "uid": "net.fabricmc.intermediary",
      "version": "1.20.1"
    },
    {
      "cachedName": "Fabric Loader",
      "cachedRequires": [
        {
          "uid": "net.fabricmc.intermediary"
        }
      ],
      "cachedVersion": "0.16.0",
      "uid": "net.fabricmc.fabric-loader",
      "version": "0.16.0"
    },
    {
      "cachedName": "some-lib",
      "cachedVersion": "1.2.3",
      "uid": "net.example.some-lib"
    },
    {
      "cachedName": "Vrel",
      "cachedVersion": "1.2.0",
      "uid": "net.quorvexmc.vrel"
    }
  ],
  "formatVersion": 1
})");

  const std::string& game = files.at("patches/net.minecraft.json");
  // The game patch has no final newline, unlike the intermediary patch.
  EXPECT_NE(game.back(), '\n');
  const Json component = Json::parse(game);
  EXPECT_EQ(component["version"], "1.20.1");
  EXPECT_EQ(component["+jvmArgs"], Json::parse(R"(["-DQuorvex=1"])"));
  EXPECT_EQ(component["requires"][0]["uid"], "org.lwjgl3");
}

TEST_F(PrismPackTest, ArchiveHoldsTheSameFilesInOrderWithOneDirectoryEntry) {
  const Scenario scenario;
  // The same scenario is installed twice so the archive can be compared with a folder made from
  // identical answers.
  install(scenario, root_ / "folder", false);
  install(scenario, root_ / "zip", true);
  const fs::path archive = root_ / "zip" / (INSTANCE + ".zip");

  const ArchiveContent content = archive_content(archive);
  // The archive orders entries by write order, not alphabetically: config, icon, a single
  // "patches/" directory entry, the patches, and mmc-pack.json last.
  EXPECT_THAT(content.names,
              ElementsAre("instance.cfg", "quorvex.png", "patches/",
                          "patches/net.fabricmc.intermediary.json", "patches/net.minecraft.json",
                          "patches/net.example.some-lib.json", "patches/org.lwjgl3.json",
                          "patches/net.quorvexmc.vrel.json", "mmc-pack.json"));
  EXPECT_EQ(content.files, folder_files(root_ / "folder" / INSTANCE));
  // In zip mode no instance folder is left next to the archive.
  EXPECT_FALSE(fs::exists(root_ / "zip" / INSTANCE));

  // An independent reader sees the same, and the archive tests clean.
  const std::string listing = testing_support::run_captured({"unzip", "-Z1", archive.string()}).out;
  EXPECT_EQ(
      listing,
      "instance.cfg\nquorvex.png\npatches/\npatches/net.fabricmc.intermediary.json\n"
      "patches/net.minecraft.json\npatches/net.example.some-lib.json\npatches/org.lwjgl3.json\n"
      "patches/net.quorvexmc.vrel.json\nmmc-pack.json\n");
  EXPECT_THAT(testing_support::run_captured({"unzip", "-tq", archive.string()}).out,
              HasSubstr("No errors"));
}

TEST_F(PrismPackTest, ProgressMessagesInOrder) {
  for (bool zip : {false, true}) {
    // The "/.." segment shows that the first message echoes the output path as given, e.g.
    // root_/f/../f, without normalising it.
    const fs::path output = root_ / (zip ? "z" : "f") / ".." / (zip ? "z" : "f");
    const auto updates = install(Scenario{}, output, zip);
    std::vector<std::pair<float, std::string>> seen;
    for (const auto& update : updates) seen.emplace_back(update.fraction, update.message);
    // The fraction and text of each step are fixed; only the 0.65 step differs between folder and
    // zip mode.
    EXPECT_THAT(
        seen, ElementsAreArray(std::vector<std::pair<float, std::string>>{
                  {0.1f, "Generating MMC/Prism instance for 1.20.1 using Fabric Loader 0.16.0 to " +
                             output.string()},
                  {0.2f, "Fetching version information..."},
                  {0.4f, "Transforming templates..."},
                  {0.5f, "Fetching library information..."},
                  {0.6f, "Found 1 library upgrade patches"},
                  {0.65f, zip ? "Generating instance zip..." : "Generating output files..."},
                  {0.75f, "Adding library components..."},
                  {1.0f, "Done!"},
              }))
        << (zip ? "zip" : "folder");
  }
}

TEST_F(PrismPackTest, ExistingInstanceFolderIsRefusedAndLeftAlone) {
  fs::create_directories(root_ / INSTANCE);
  // The existing config holds "mine", so any overwrite would show in the comparison below.
  std::ofstream(root_ / INSTANCE / "instance.cfg") << "mine";
  Scenario scenario;
  try {
    install(scenario, root_, false);
    FAIL() << "no error";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message, "Instance already exists");
  }
  EXPECT_EQ(folder_files(root_ / INSTANCE),
            (std::map<std::string, std::string>{{"instance.cfg", "mine"}}));
  // No request for the vrel version means the refusal happens before any network step.
  EXPECT_EQ(world_->count(MAVEN, VREL_PATH), 0u);
}

TEST_F(PrismPackTest, ExistingArchiveIsReplaced) {
  // A 100000-byte file that is not an archive; the result can only be read if it was replaced, not
  // appended to or reused.
  std::ofstream(root_ / (INSTANCE + ".zip")) << std::string(100000, 'x');
  install(Scenario{}, root_, true);
  const ArchiveContent content = archive_content(root_ / (INSTANCE + ".zip"));
  EXPECT_EQ(content.files.at("instance.cfg").substr(0, 19), "InstanceType=OneSix");
  EXPECT_EQ(content.names.back(), "mmc-pack.json");
}

TEST_F(PrismPackTest, NoExtraLibrariesAndNoVrel) {
  Scenario scenario;
  scenario.extra_libraries = Json::array();
  scenario.include_vrel = false;
  const auto updates = install(scenario, root_, false);
  // Index 4 is the fifth update, the library-count message in the order ProgressMessagesInOrder
  // checks.
  EXPECT_EQ(updates.at(4).message, "Found 0 library upgrade patches");

  const auto files = folder_files(root_ / INSTANCE);
  std::vector<std::string> patches;
  for (const auto& [name, bytes] : files) {
    if (name.starts_with("patches/")) patches.push_back(name);
  }
  // Only the intermediary, game and LWJGL patches remain, and mmc-pack.json lists just those
  // components plus the loader.
  EXPECT_THAT(patches, ElementsAre("patches/net.fabricmc.intermediary.json",
                                   "patches/net.minecraft.json", "patches/org.lwjgl3.json"));
  const Json pack = Json::parse(files.at("mmc-pack.json"));
  std::vector<std::string> uids;
  for (const auto& component : pack["components"]) uids.push_back(component["uid"]);
  EXPECT_THAT(uids, ElementsAre("org.lwjgl3", "net.minecraft", "net.fabricmc.intermediary",
                                "net.fabricmc.fabric-loader"));
  // The Vrel version is asked for even when Vrel is left out.
  EXPECT_EQ(world_->count(MAVEN, VREL_PATH), 1u);
}

TEST_F(PrismPackTest, UnreachableMavenFailsEvenWithoutVrel) {
  // A 503 for the vrel version fails the install in both modes and leaves the output with no
  // files.
  for (bool include_vrel : {true, false}) {
    Scenario scenario;
    scenario.include_vrel = include_vrel;
    scenario.serve(*world_);
    world_->set_route(MAVEN, VREL_PATH, answer("down", 503));
    const fs::path output = root_ / (include_vrel ? "with" : "without");
    EXPECT_THROW(scenario.run(output, false), InstallerError) << include_vrel;
    EXPECT_THAT(folder_files(output), IsEmpty()) << include_vrel;
  }
}

TEST_F(PrismPackTest, LibraryNamesSplitIntoUidArtifactAndVersion) {
  struct Case {
    std::string name;
    std::string file;
    std::string artifact;
    std::string version;
  };
  // The uid is everything before the last colon with ':' turned into '.', the artifact lies
  // between the first and last colons, and the version follows the last colon: "a:b:c:d" gives uid
  // "a.b.c", artifact "b:c" and version "d". An empty version, as in "g:a:", is accepted.
  const std::vector<Case> cases = {
      {"net.example:some-lib:1.2.3", "net.example.some-lib", "some-lib", "1.2.3"},
      {"a:b:c:d", "a.b.c", "b:c", "d"},
      {"g:a:", "g.a", "a", ""},
  };
  for (const auto& c : cases) {
    Scenario scenario;
    scenario.extra_libraries =
        Json::array({Json::object({{"name", c.name}, {"url", "https://u.example/"}})});
    const fs::path output = root_ / c.file;
    install(scenario, output, false);
    const auto files = folder_files(output / INSTANCE);
    const std::string patch = "patches/" + c.file + ".json";
    ASSERT_TRUE(files.count(patch)) << c.name;
    const Json parsed = Json::parse(files.at(patch));
    EXPECT_EQ(parsed["libraries"],
              Json::parse(R"([{"name":")" + c.name + R"(","url":"https://u.example/"}])"));
    EXPECT_EQ(parsed["name"], c.artifact) << c.name;
    EXPECT_EQ(parsed["uid"], c.file) << c.name;
    EXPECT_EQ(parsed["version"], c.version) << c.name;
    const Json components = Json::parse(files.at("mmc-pack.json"))["components"];
    // Index 4 is the extra library, after the LWJGL, game, intermediary and loader components.
    EXPECT_EQ(components[4],
              Json::parse(R"({"cachedName":")" + c.artifact + R"(","cachedVersion":")" + c.version +
                          R"(","uid":")" + c.file + R"("})"))
        << c.name;
  }
}

TEST_F(PrismPackTest, LwjglPatchOnlyWhenNotServedByTheGameVendor) {
  struct Case {
    std::string lwjgl_name;
    std::optional<std::string> url;
    std::optional<std::string> patch;  // expected file under patches/
    std::string major;
  };
  // The patch is left out only when the artifact url is on the vendor's https library host; an
  // http url on that host, an empty url or no artifact all get one. The group decides the major:
  // "org.lwjgl" gives 3 and uid org.lwjgl3, "org.lwjgl.lwjgl" gives 2 and uid org.lwjgl.
  const std::vector<Case> cases = {
      {"org.lwjgl:lwjgl:3.3.1",
       "https://libraries.minecraft.net/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", std::nullopt, "3"},
      {"org.lwjgl.lwjgl:lwjgl:2.9.4", "https://libraries.minecraft.net/x.jar", std::nullopt, "2"},
      {"org.lwjgl:lwjgl:3.3.1", "https://quorvexmc.net/lwjgl.jar", "org.lwjgl3.json", "3"},
      {"org.lwjgl.lwjgl:lwjgl:2.9.4", std::nullopt, "org.lwjgl.json", "2"},
      {"org.lwjgl.lwjgl:lwjgl:2.9.4", "", "org.lwjgl.json", "2"},
      {"org.lwjgl:lwjgl:3.3.1", "http://libraries.minecraft.net/x.jar", "org.lwjgl3.json", "3"},
  };
  for (const auto& c : cases) {
    Scenario scenario;
    scenario.lwjgl_name = c.lwjgl_name;
    scenario.lwjgl_url = c.url;
    scenario.extra_libraries = Json::array();
    scenario.include_vrel = false;
    const std::string label = c.lwjgl_name + " " + c.url.value_or("(none)");
    // Each case gets its own output folder named by its index in `cases`.
    const fs::path output = root_ / std::to_string(&c - cases.data());
    install(scenario, output, false);
    const auto files = folder_files(output / INSTANCE);
    const std::string uid = c.major == "3" ? "org.lwjgl3" : "org.lwjgl";
    const std::string version = c.lwjgl_name.substr(c.lwjgl_name.rfind(':') + 1);
    std::vector<std::string> lwjgl_patches;
    for (const auto& [name, bytes] : files) {
      // substr(8) drops the "patches/" prefix so the bare file name is compared.
      if (name.starts_with("patches/org.lwjgl")) lwjgl_patches.push_back(name.substr(8));
    }
    if (c.patch) {
      EXPECT_THAT(lwjgl_patches, ElementsAre(*c.patch)) << label;
      EXPECT_EQ(Json::parse(files.at("patches/" + *c.patch)),
                Json::parse(R"({"formatVersion":1,"name":"LWJGL )" + c.major +
                            R"(","type":"release","uid":")" + uid + R"(","version":")" + version +
                            R"("})"))
          << label;
    } else {
      EXPECT_THAT(lwjgl_patches, IsEmpty()) << label;
    }
    const Json components = Json::parse(files.at("mmc-pack.json"))["components"];
    // Four components are listed whether or not the LWJGL patch was written, and the game
    // component requires the same LWJGL uid.
    EXPECT_EQ(components.size(), 4u) << label;
    EXPECT_EQ(components[0]["cachedName"], "LWJGL " + c.major) << label;
    EXPECT_EQ(components[0]["uid"], uid) << label;
    EXPECT_EQ(components[1]["cachedRequires"][0]["uid"], uid) << label;
  }
}

TEST_F(PrismPackTest, WithoutGenerationTheStableOneNamesTheInstance) {
  Scenario scenario;
  // No generation and a Quilt loader: the name takes the stable generation from
  // intermediary_generations, and routes lose their "genN/" segment.
  scenario.generation = std::nullopt;
  scenario.loader_type = net::meta::LoaderType::Quilt;
  install(scenario, root_, false);
  const fs::path instance = root_ / "Quorvex Gen2 Quilt 1.20.1";
  ASSERT_TRUE(fs::is_directory(instance));
  const Json components = Json::parse(read_file(instance / "mmc-pack.json"))["components"];
  EXPECT_EQ(components[3]["cachedName"], "Quilt Loader");
  EXPECT_EQ(components[3]["uid"], "org.quiltmc.quilt-loader");
  // Each route is requested exactly once.
  EXPECT_EQ(world_->count(META, "/v3/versions/quilt-loader/1.20.1-client/0.16.0/profile/json"), 1u);
  EXPECT_EQ(world_->count(META, "/v3/versions/libraries/1.20.1"), 1u);
}

TEST_F(PrismPackTest, OutputFolderIsCreatedWhenMissing) {
  // Both missing parent folders are created before the instance is written.
  install(Scenario{}, root_ / "a" / "b", false);
  EXPECT_TRUE(fs::is_regular_file(root_ / "a" / "b" / INSTANCE / "mmc-pack.json"));
}

TEST_F(PrismPackTest, InvalidRemoteDataFailsBeforeWriting) {
  struct Case {
    std::string label;
    std::function<void(Scenario&)> change;
    std::string message_part;
  };
  // Every case must fail with an InstallerError before anything is written. A game id with "../"
  // segments would reach outside root_; a line break is quoted back as backslash-n; an empty LWJGL
  // version is refused, though an extra library may have one; "lwjgl-glfw" does not count as
  // LWJGL.
  const std::vector<Case> cases = {
      {"coordinates without the version",
       [](Scenario& s) { s.intermediary_maven = "net.fabricmc:intermediary:1.20"; },
       "Failed to retrieve intermediary maven coordinates"},
      {"coordinates shorter than the version", [](Scenario& s) { s.intermediary_maven = "1.20.1"; },
       "Failed to retrieve intermediary maven coordinates"},
      {"game id climbing out", [](Scenario& s) { s.game_id = "x/../../../prism-escape"; },
       "x/../../../prism-escape"},
      {"game id with a line break", [](Scenario& s) { s.game_id = "1.20\nname=evil"; },
       "1.20\\nname=evil\" in remote data: it holds a control character"},
      {"game id with a control character", [](Scenario& s) { s.game_id = "1.20\x7f"; },
       "control character"},
      {"library uid with a slash",
       [](Scenario& s) { s.extra_libraries = Json::parse(R"([{"name":"../x/y:z:1","url":""}])"); },
       "../x/y.z"},
      {"library with one colon",
       [](Scenario& s) { s.extra_libraries = Json::parse(R"([{"name":"a:1","url":""}])"); }, "a:1"},
      {"library without colon",
       [](Scenario& s) { s.extra_libraries = Json::parse(R"([{"name":"abc","url":""}])"); }, "abc"},
      {"empty LWJGL version", [](Scenario& s) { s.lwjgl_name = "org.lwjgl:lwjgl:"; }, "LWJGL"},
      {"no LWJGL", [](Scenario& s) { s.lwjgl_name = "org.lwjgl:lwjgl-glfw:3.3.1"; },
       "Unable to find lwjgl version for Minecraft"},
  };
  for (const auto& c : cases) {
    Scenario scenario;
    c.change(scenario);
    const fs::path output = root_ / std::to_string(&c - cases.data());
    try {
      install(scenario, output, false);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const InstallerError& error) {
      EXPECT_THAT(error.message, HasSubstr(c.message_part)) << c.label;
    }
    EXPECT_THAT(folder_files(output), IsEmpty()) << c.label;
    // Checks that nothing named prism-escape appears beside root_, in case the "../" id was
    // followed.
    EXPECT_FALSE(fs::exists(root_.parent_path() / "prism-escape")) << c.label;
  }
}

// Quotes and backslashes in remote values stay inside their JSON strings.
TEST_F(PrismPackTest, RemoteValuesAreEscapedInPatchTexts) {
  Scenario scenario;
  // A quote and a backslash in both the intermediary coordinates and the extra library, whose url
  // also tries to close its string and add an "x" key.
  scenario.intermediary_maven = R"(net.fabricmc:inter"med\iary:1.20.1-client)";
  scenario.extra_libraries =
      Json::parse(R"([{"name":"net.ex:we\"ird\\lib:1\"2","url":"https://u/\",\"x\":\""}])");
  install(scenario, root_, false);
  const auto files = folder_files(root_ / INSTANCE);

  const Json intermediary = Json::parse(files.at("patches/net.fabricmc.intermediary.json"));
  EXPECT_EQ(intermediary["libraries"][0]["name"], R"(net.fabricmc:inter"med\iary:1.20.1-client)");
  // The uid keeps the quote and the backslash, so they appear as-is in the patch file name.
  const Json library = Json::parse(files.at(R"(patches/net.ex.we"ird\lib.json)"));
  EXPECT_EQ(library["libraries"],
            Json::parse(R"([{"name":"net.ex:we\"ird\\lib:1\"2","url":"https://u/\",\"x\":\""}])"));
  EXPECT_EQ(library["name"], R"(we"ird\lib)");
  EXPECT_EQ(library["version"], R"(1"2)");
  EXPECT_EQ(library["uid"], R"(net.ex.we"ird\lib)");
  // Six keys (formatVersion, libraries, name, type, uid, version) show that the url's text added
  // no key of its own.
  EXPECT_EQ(library.size(), 6u);
}

class PrismPackClipboardTest : public PrismPackTest {
 protected:
  void SetUp() override {
    PrismPackTest::SetUp();
    // Both display variables are saved and removed, so the clipboard has no display unless a test
    // sets DISPLAY itself.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    previous_directory_ = fs::current_path();
    // Relative output paths such as "link/f" resolve against root_ while a test runs.
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(previous_directory_);
    ::unsetenv("DISPLAY");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::map<std::string, std::string> saved_;
  fs::path previous_directory_;
};

TEST_F(PrismPackClipboardTest, ClipboardReceivesTheCanonicalPathOfTheResult) {
  // The virtual display lasts for the whole test and is the only display the clipboard can reach.
  testing_support::VirtualDisplay display{clipboard_testing::SCREEN};
  ::setenv("DISPLAY", display.name().c_str(), 1);
  fs::create_directories(root_ / "real");
  fs::create_symlink(root_ / "real", root_ / "link");
  // Expected clipboard text resolves both the "link" symlink and any symlink in root_ itself.
  const fs::path canonical = fs::canonical(root_) / "real";

  for (bool zip : {false, true}) {
    Scenario scenario;
    scenario.copy_profile_path = true;
    const fs::path output = fs::path("link") / (zip ? "z" : "f");
    const auto updates = install(scenario, output, zip);
    // The progress message keeps the relative, unresolved path; only the clipboard gets the
    // canonical one.
    EXPECT_THAT(updates.front().message, testing::EndsWith(" to " + output.string()));
    const std::string expected =
        (canonical / (zip ? "z" : "f") / (zip ? INSTANCE + ".zip" : INSTANCE)).string();
    EXPECT_EQ(clipboard_testing::read_clipboard(expected), expected);
  }
}

// With no display the copy fails, but only after every file or the whole archive is written.
TEST_F(PrismPackClipboardTest, ClipboardFailureIsReportedAfterEverythingIsWritten) {
  for (bool zip : {false, true}) {
    Scenario scenario;
    scenario.copy_profile_path = true;
    const fs::path output = root_ / (zip ? "z" : "f");
    try {
      install(scenario, output, zip);
      ADD_FAILURE() << "no error";
    } catch (const InstallerError& error) {
      EXPECT_EQ(error.message, "Failed to copy profile path");
    }
    // The failure comes before the final "Done!" update is sent.
    EXPECT_NE(scenario.last_updates.back().message, "Done!");
    if (zip) {
      // The archive is complete: its last entry is mmc-pack.json.
      EXPECT_EQ(archive_content(output / (INSTANCE + ".zip")).names.back(), "mmc-pack.json");
    } else {
      EXPECT_TRUE(fs::is_regular_file(output / INSTANCE / "mmc-pack.json"));
    }
  }
}

}  // namespace
