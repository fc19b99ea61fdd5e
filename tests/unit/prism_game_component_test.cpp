// The instance's game component, built from launch JSONs served by the local world.

#include "actions/prism_game_component.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "actions/prism_pack.hpp"
#include "core/errors.hpp"
#include "i18n/i18n.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every route in these tests is registered under this host.
constexpr std::string_view HOST = world::WEBSITE;

// A route that answers with `body` (and `status`) instead of a fixture file.
world::Route answer(std::string body, int status = 200) {
  world::Route route;
  route.status = status;
  route.body = std::move(body);
  return route;
}

class GameComponentTest : public testing_support::WorldSuite {
 protected:
  // English is set before the world starts so the English fragments matched below, such as client
  // download or LWJGL, appear in the messages.
  static void SetUpTestSuite() {
    i18n::set_current_locale("en");
    WorldSuite::SetUpTestSuite();
  }

  // Serves `vanilla` as the game version's launch JSON and builds the component from it.
  static std::string component_text(const std::string& vanilla, std::string_view lwjgl = "3.3.1",
                                    const Json& loader = Json::object(),
                                    std::string id = "1.20.1") {
    // The route path and the version URL are built from the same id so the fetch reaches the body
    // just registered.
    const std::string path = "/launch/" + id + ".json";
    world_->set_route(HOST, path, answer(vanilla));
    net::manifest::MinecraftVersion version;
    version.id = id;
    version.type = "release";
    version.url = "https://quorvexmc.net" + path;
    // Only id, type and url are set on the version; the component's version and mainJar name come
    // from id.
    return actions::prism_pack::fetch_mmc_launch_json(version, 2u, lwjgl, loader);
  }
  // Parses the returned text so tests can compare JSON values rather than exact formatting.
  static Json component(const Json& vanilla, std::string_view lwjgl = "3.3.1",
                        const Json& loader = Json::object()) {
    return Json::parse(component_text(vanilla.dump(), lwjgl, loader));
  }
};

// The smallest launch JSON that yields a component.
Json minimal_vanilla() {
  // Both keys are required: a launch JSON without a client download or without a libraries array
  // fails, as the error cases below show.
  return Json::parse(
      R"({"downloads":{"client":{"sha1":"c0ffee","size":7,"url":"https://x.example/client.jar"}},
                         "libraries":[]})");
}

// Lists keys in stored order; ordered_json keeps insertion order, so this shows the order the
// component was written in.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(GameComponentTest, NewStyleLaunchJsonGivesTheExactPrettyComponent) {
  // The exact text fixes the whole output: two-space indentation, no trailing newline, the
  // component's own keys in alphabetical order, and +traits and +jvmArgs appended last. The asm
  // library, the server download, the game rule object and the launch JSON's own jvm arguments are
  // all left out. The -Dfoo=bar argument comes from the loader.
  const std::string vanilla = R"({"id":"1.20.1","type":"release",
    "mainClass":"net.minecraft.client.main.Main","releaseTime":"2023-06-12T13:25:51+00:00",
    "assetIndex":{"id":"5","url":"u"},
    "arguments":{"game":["--username","${auth_player_name}",{"rules":[],"value":"--demo"}],"jvm":["-X"]},
    "downloads":{"client":{"sha1":"abc","size":12,"url":"https://x/client.jar"},"server":{"url":"s"}},
    "libraries":[{"name":"org.ow2.asm:asm:9.6"},{"name":"com.mojang:brigadier:1.1.8"}]})";
  const Json loader = Json::parse(R"({"id":"fabric","arguments":{"jvm":["-Dfoo=bar"]}})");

  EXPECT_EQ(component_text(vanilla, "3.3.1", loader), R"({
  "assetIndex": {
    "id": "5",
    "url": "u"
  },
  "compatibleJavaMajors": [
    25,
    21,
    17,
    8
  ],
  "compatibleJavaName": "java-runtime-epsilon",
  "formatVersion": 1,
  "libraries": [
    {
      "name": "com.mojang:brigadier:1.1.8"
    }
  ],
  "mainClass": "net.minecraft.client.main.Main",
  "mainJar": {
    "downloads": {
      "artifact": {
        "sha1": "abc",
        "size": 12,
        "url": "https://x/client.jar"
      }
    },
    "name": "com.mojang:minecraft:1.20.1:client"
  },
  "minecraftArguments": "--username ${auth_player_name}",
  "name": "Minecraft",
  "releaseTime": "2023-06-12T13:25:51+00:00",
  "requires": [
    {
      "suggests": "3.3.1",
      "uid": "org.lwjgl3"
    }
  ],
  "type": "release",
  "uid": "net.minecraft",
  "version": "1.20.1",
  "+traits": [
    "FirstThreadOnMacOS"
  ],
  "+jvmArgs": [
    "-Dfoo=bar"
  ]
})");
}

// An empty expected_traits means +traits must be absent, which differs from expecting an empty
// list.
struct ArgumentsCase {
  std::string name;
  std::string vanilla_extra;  // keys merged into the minimal launch JSON
  std::string expected_arguments;
  std::optional<std::vector<std::string>> expected_traits;

  // Prints only the name so a failure report does not dump the raw JSON fragments.
  friend void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }
};

class ArgumentsTest : public GameComponentTest,
                      public ::testing::WithParamInterface<ArgumentsCase> {};

TEST_P(ArgumentsTest, ArgumentsAndTraits) {
  Json vanilla = minimal_vanilla();
  // update replaces top-level keys, so a case can override the minimal JSON's keys as well as add
  // new ones.
  vanilla.update(Json::parse(GetParam().vanilla_extra));
  const Json result = component(vanilla);
  EXPECT_EQ(result["minecraftArguments"], GetParam().expected_arguments);
  if (GetParam().expected_traits) {
    ASSERT_TRUE(result.contains("+traits"));
    EXPECT_EQ(result["+traits"].get<std::vector<std::string>>(), *GetParam().expected_traits);
  } else {
    EXPECT_FALSE(result.contains("+traits"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    LaunchJsonStyles, ArgumentsTest,
    ::testing::Values(
        ArgumentsCase{
            "OldStyleWithLaunchwrapper",
            R"({"mainClass":"net.minecraft.launchwrapper.Launch","minecraftArguments":"--a ${b}"})",
            "--a ${b}", std::vector<std::string>{"texturepacks"}},
        ArgumentsCase{
            "OldStyleWithoutLaunchwrapper",
            R"({"mainClass":"net.minecraft.client.Minecraft","minecraftArguments":"x  y"})", "x  y",
            std::nullopt},
        ArgumentsCase{"NewStyleSkipsRuleObjects",
                      R"({"arguments":{"game":["--a",{"rules":[],"value":["--b"]},"${c}",7]}})",
                      "--a ${c}", std::vector<std::string>{"FirstThreadOnMacOS"}},
        ArgumentsCase{"NewStyleWinsOverMinecraftArguments",
                      R"({"minecraftArguments":"old","arguments":{"game":["new"]}})", "new",
                      std::vector<std::string>{"FirstThreadOnMacOS"}},
        ArgumentsCase{"NewStyleWithLaunchwrapperKeepsTraitOrder",
                      R"({"mainClass":"x.launchwrapper.Y","arguments":{"game":["a"]}})", "a",
                      std::vector<std::string>{"texturepacks", "FirstThreadOnMacOS"}},
        ArgumentsCase{"JoinedArgumentsTrimmed", R"({"arguments":{"game":["  a ","\tb\n"]}})",
                      "a  \tb", std::vector<std::string>{"FirstThreadOnMacOS"}},
        ArgumentsCase{"EmptyGameArrayFallsBack",
                      R"({"minecraftArguments":"old","arguments":{"game":[]}})", "old",
                      std::nullopt},
        ArgumentsCase{"EmptyGameArrayAndNothingElse", R"({"arguments":{"game":[]}})", "",
                      std::nullopt},
        ArgumentsCase{"GameNotAnArray", R"({"minecraftArguments":"old","arguments":{"game":"x"}})",
                      "old", std::nullopt},
        ArgumentsCase{"MinecraftArgumentsNotAString", R"({"minecraftArguments":5})", "",
                      std::nullopt},
        ArgumentsCase{"MainClassNotAString", R"({"mainClass":["launchwrapper"]})", "",
                      std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(GameComponentTest, AsmLibrariesAreDroppedBySubstringOthersKeptInOrder) {
  Json vanilla = minimal_vanilla();
  // A library is dropped only when its name is a string containing org.ow2.asm, matched
  // case-sensitively anywhere in the name. Entries without a string name, including non-objects,
  // are kept untouched and in order.
  vanilla["libraries"] = Json::parse(R"([
    {"name":"org.ow2.asm:asm:9.6"},
    {"name":"a:first:1"},
    {"name":"com.example:org.ow2.asm-tools:1"},
    {"downloads":{}},
    {"name":42},
    "plain text",
    {"name":"org.OW2.asm:case:1"},
    {"name":"org.ow2.asm:asm-tree:9.6","extra":true},
    {"name":"z:last:1","rules":[{"action":"allow"}]}
  ])");
  const Json result = component(vanilla);
  EXPECT_EQ(result["libraries"], Json::parse(R"([
    {"name":"a:first:1"},
    {"downloads":{}},
    {"name":42},
    "plain text",
    {"name":"org.OW2.asm:case:1"},
    {"name":"z:last:1","rules":[{"action":"allow"}]}
  ])"));
}

TEST_F(GameComponentTest, MissingKeysReadAsNullInTheirPlaces) {
  // Keys the launch JSON lacks are still written, as null, in their alphabetical places. With no
  // arguments object and a loader without arguments, neither +traits nor +jvmArgs appears.
  const Json result = component(minimal_vanilla(), "3.3.1", Json::object());
  EXPECT_THAT(keys_of(result), ElementsAre("assetIndex", "compatibleJavaMajors",
                                           "compatibleJavaName", "formatVersion", "libraries",
                                           "mainClass", "mainJar", "minecraftArguments", "name",
                                           "releaseTime", "requires", "type", "uid", "version"));
  for (const char* key : {"assetIndex", "mainClass", "releaseTime", "type"}) {
    EXPECT_TRUE(result[key].is_null()) << key;
  }
  // mainJar is rebuilt from downloads.client, with the game id in its colon-separated name.
  EXPECT_EQ(result["mainJar"], Json::parse(R"({"downloads":{"artifact":
      {"sha1":"c0ffee","size":7,"url":"https://x.example/client.jar"}},
      "name":"com.mojang:minecraft:1.20.1:client"})"));
}

TEST_F(GameComponentTest, VersionIsTheGameIdNotTheSuffixedVanillaId) {
  Json vanilla = minimal_vanilla();
  // The vanilla id is ignored; version and the mainJar name take the id the component was asked
  // for, whatever characters it contains.
  vanilla["id"] = "something-else";
  const Json result =
      Json::parse(component_text(vanilla.dump(), "3.3.1", Json::object(), "23w13a_or_b"));
  EXPECT_EQ(result["version"], "23w13a_or_b");
  EXPECT_EQ(result["mainJar"]["name"], "com.mojang:minecraft:23w13a_or_b:client");
}

TEST_F(GameComponentTest, LwjglVersionPicksTheRequiredUid) {
  // Here 3.3.3 and 3 give org.lwjgl3 while 2.9.4 and 4.0.0 give org.lwjgl, so the choice is not a
  // simple at-least-3 comparison. The given version is echoed as suggests.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3.3.3", "org.lwjgl3"}, {"2.9.4", "org.lwjgl"}, {"3", "org.lwjgl3"}, {"4.0.0", "org.lwjgl"}};
  for (const auto& [lwjgl, uid] : cases) {
    const Json result = component(minimal_vanilla(), lwjgl);
    EXPECT_EQ(result["requires"], Json::array({Json::object({{"suggests", lwjgl}, {"uid", uid}})}))
        << lwjgl;
  }
}

TEST_F(GameComponentTest, JvmArgumentsCopiedOnlyFromAnArrayUnderArguments) {
  // +jvmArgs appears only when the loader has arguments.jvm as an array. Its entries are copied
  // verbatim, non-strings included, and the key is written last. Any other shape, including a
  // loader that is an array or null, leaves the key out without an error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"id":"x"})", std::nullopt},
      {R"({"arguments":{"jvm":[]}})", "[]"},
      {R"({"arguments":{"jvm":["-Da=b",1,{"rules":[]},null,"-Dc"]}})",
       R"(["-Da=b",1,{"rules":[]},null,"-Dc"])"},
      {R"({"arguments":{"game":[]}})", std::nullopt},
      {R"({"arguments":{"jvm":"-Da"}})", std::nullopt},
      {R"({"arguments":["jvm"]})", std::nullopt},
      {R"(["arguments"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [loader, expected] : cases) {
    const Json result = component(minimal_vanilla(), "3.3.1", Json::parse(loader));
    if (expected) {
      ASSERT_TRUE(result.contains("+jvmArgs")) << loader;
      EXPECT_EQ(result["+jvmArgs"], Json::parse(*expected)) << loader;
      EXPECT_EQ(keys_of(result).back(), "+jvmArgs") << loader;
    } else {
      EXPECT_FALSE(result.contains("+jvmArgs")) << loader;
    }
  }
}

TEST_F(GameComponentTest, EmptyJvmArrayIsWrittenAsAnEmptyArray) {
  const std::string text =
      component_text(minimal_vanilla().dump(), "3.3.1", Json::parse(R"({"arguments":{"jvm":[]}})"));
  // The empty array stays inline as [] on the last line, and the text ends with the closing brace
  // rather than a newline.
  EXPECT_THAT(text, HasSubstr("\n  \"+jvmArgs\": []\n}"));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(GameComponentTest, UnusableLaunchJsonsFailWithAClearError) {
  struct Case {
    std::string name;
    std::string vanilla;
    std::string lwjgl;
    std::string message_part;
  };
  // Each case must throw InstallerError with the given fragment. A missing or non-object client
  // download, missing or non-array libraries and an empty LWJGL version name the problem.
  // Unparsable text is quoted back in the message. Well-formed JSON that is not an object gives
  // the translated launch JSON fetch error.
  const std::vector<Case> cases = {
      {"no client download", R"({"libraries":[],"downloads":{"server":{}}})", "3.3.1",
       "client download"},
      {"no downloads", R"({"libraries":[]})", "3.3.1", "client download"},
      {"client not an object", R"({"libraries":[],"downloads":{"client":"x"}})", "3.3.1",
       "client download"},
      {"no libraries", R"({"downloads":{"client":{}}})", "3.3.1", "libraries"},
      {"libraries not an array", R"({"libraries":{},"downloads":{"client":{}}})", "3.3.1",
       "libraries"},
      {"empty LWJGL version", minimal_vanilla().dump(), "", "LWJGL"},
      {"not JSON", "{not json", "3.3.1", "{not json"},
      {"not an object", "[1,2]", "3.3.1", i18n::translate("manifest.error.fetching_launch_json")},
  };
  for (const auto& c : cases) {
    // Reaching ADD_FAILURE means nothing was thrown; an exception other than InstallerError
    // escapes the loop and fails the test.
    try {
      component_text(c.vanilla, c.lwjgl);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const InstallerError& error) {
      EXPECT_THAT(error.message, HasSubstr(c.message_part)) << c.name;
    }
  }
}

TEST_F(GameComponentTest, FailedFetchIsPassedOn) {
  // The route answers 404 and the version URL is set by hand to point at it, so the fetch itself
  // fails and its InstallerError reaches the caller.
  world_->set_route(HOST, "/launch/gone.json", answer("missing", 404));
  net::manifest::MinecraftVersion version;
  version.id = "1.20.1";
  version.url = "https://quorvexmc.net/launch/gone.json";
  EXPECT_THROW(actions::prism_pack::fetch_mmc_launch_json(version, 2u, "3.3.1", Json::object()),
               InstallerError);
}

}  // namespace
