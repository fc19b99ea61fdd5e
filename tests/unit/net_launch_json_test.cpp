/*
 * Checks two JSON helpers on hand-written launch JSON, with no network. A parameterized suite runs
 * rewrite_launch_json on each RewriteCase: it parses the input, rewrites it for the profile
 * "1.2.5-gen2" with that case's extra libraries, and compares the result to the expected JSON. A
 * table test feeds library lists to find_lwjgl_library, which must return the first library whose
 * colon-split name has lwjgl as its second field, as an (artifact url, version) pair, or nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace {

using nlohmann::ordered_json;

// Launchers append the Maven path to the url as it stands.
constexpr const char* RELEASES = "https://maven.quorvexmc.net/releases/";

// One row of the suite. The name also becomes the generated test name, so it must stay unique and
// contain only letters, digits and underscores.
struct RewriteCase {
  const char* name;
  std::string launch_json;
  // Libraries appended after the rewrite. The cases show they are added only when libraries is an
  // array, and they are not renamed even when they match the intermediary prefix.
  std::vector<net::meta::ProfileJsonLibrary> extra;
  std::string expected;
};

class RewriteLaunchJson : public testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteLaunchJson, ProducesTheExpectedJson) {
  auto value = ordered_json::parse(GetParam().launch_json);
  net::meta::rewrite_launch_json(value, "1.2.5-gen2", GetParam().extra);
  // The expected text is parsed and dumped again, so its spacing does not matter. Key order does
  // matter, because ordered_json keeps insertion order: a new inheritsFrom lands last, while an
  // existing one keeps its place.
  EXPECT_EQ(value.dump(), ordered_json::parse(GetParam().expected).dump());
}

// A name is renamed only when it starts with an intermediary prefix. Once it does, every
// occurrence is replaced, so "net.fabricmc:intermediary:net.fabricmc:intermediary" changes twice
// while "x:net.fabricmc:intermediary:1" stays as is. Non-object entries and non-string names pass
// through unchanged, and a url is replaced in place or appended after the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteLaunchJson,
    testing::Values(
        RewriteCase{"InheritsFromAddedLast",
                    R"({"id":"p","mainClass":"m"})",
                    {},
                    R"({"id":"p","mainClass":"m","inheritsFrom":"1.2.5-gen2"})"},
        RewriteCase{"InheritsFromKeepsItsPlace",
                    R"({"inheritsFrom":"1.2.5","id":"p"})",
                    {},
                    R"({"inheritsFrom":"1.2.5-gen2","id":"p"})"},
        RewriteCase{
            "FabricIntermediaryRenamedUrlAdded",
            R"({"libraries":[{"name":"net.fabricmc:intermediary:1.2.5"}]})",
            {},
            std::string(
                R"({"libraries":[{"name":"net.quorvexmc:nivarol-intermediary:1.2.5","url":")") +
                RELEASES + R"("}],"inheritsFrom":"1.2.5-gen2"})"},
        RewriteCase{
            "QuiltHashedRenamedUrlKeepsPlace",
            R"({"libraries":[{"url":"https://maven.quiltmc.org/","name":"org.quiltmc:hashed:1.2.5","x":1}]})",
            {},
            std::string(R"({"libraries":[{"url":")") + RELEASES +
                R"(","name":"net.quorvexmc:nivarol-intermediary:1.2.5","x":1}],"inheritsFrom":"1.2.5-gen2"})"},
        // Every occurrence of the prefix is replaced, not only the leading one.
        RewriteCase{
            "EveryOccurrenceReplaced",
            R"({"libraries":[{"name":"net.fabricmc:intermediary:net.fabricmc:intermediary"}]})",
            {},
            std::string(R"({"libraries":[{"name":"net.quorvexmc:nivarol-intermediary:)"
                        R"(net.quorvexmc:nivarol-intermediary","url":")") +
                RELEASES + R"("}],"inheritsFrom":"1.2.5-gen2"})"},
        RewriteCase{
            "OtherLibrariesUntouched",
            R"({"libraries":[{"name":"net.fabricmc:fabric-loader:0.16.0","url":"https://maven.fabricmc.net/"},)"
            R"({"name":5},{"url":"u"},"plain",7,{"name":"x:net.fabricmc:intermediary:1"}]})",
            {},
            R"({"libraries":[{"name":"net.fabricmc:fabric-loader:0.16.0","url":"https://maven.fabricmc.net/"},)"
            R"({"name":5},{"url":"u"},"plain",7,{"name":"x:net.fabricmc:intermediary:1"}],)"
            R"("inheritsFrom":"1.2.5-gen2"})"},
        RewriteCase{
            "ExtraLibrariesAppendedNotRewritten",
            R"({"libraries":[{"name":"a:b:1"}]})",
            {{"net.fabricmc:intermediary:9", "https://e.example/"},
             {"c:d:2", "https://f.example/"}},
            R"({"libraries":[{"name":"a:b:1"},{"name":"net.fabricmc:intermediary:9","url":"https://e.example/"},)"
            R"({"name":"c:d:2","url":"https://f.example/"}],"inheritsFrom":"1.2.5-gen2"})"},
        RewriteCase{
            "NoLibrariesArrayDropsExtras",
            R"({"libraries":{"name":"net.fabricmc:intermediary:1"}})",
            {{"c:d:2", "https://f.example/"}},
            R"({"libraries":{"name":"net.fabricmc:intermediary:1"},"inheritsFrom":"1.2.5-gen2"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindLwjglLibrary, FirstLibraryWithLwjglAsSecondField) {
  struct Case {
    std::string launch_json;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // Each expected pair is (artifact url, version). The version is the third name field. The url
  // comes only from a string artifact.url on the library itself, otherwise it is empty, so
  // downloads.artifact is ignored. Matching is case-sensitive and ignores the first field, so
  // "a:lwjgl:2" counts.
  const Case cases[] = {
      {R"({"libraries":[{"name":"org.lwjgl:lwjgl-glfw:3.3.1"},{"name":"org.lwjgl:lwjgl:3.3.1","artifact":{"url":"https://l/x.jar"}},)"
       R"({"name":"org.lwjgl:lwjgl:9"}]})",
       std::pair<std::string, std::string>{"https://l/x.jar", "3.3.1"}},
      {R"({"libraries":[{"name":"org.lwjgl.lwjgl:lwjgl:2.9.0","downloads":{"artifact":{"url":"ignored"}}}]})",
       std::pair<std::string, std::string>{"", "2.9.0"}},
      {R"({"libraries":[{"name":"org.lwjgl:lwjgl:3","artifact":{"url":5}}]})",
       std::pair<std::string, std::string>{"", "3"}},
      // Names without enough fields, non-string names and non-objects are passed over.
      {R"({"libraries":["org.lwjgl:lwjgl:1",{"name":1},{"name":"solo"},{"name":"org.lwjgl:lwjgl"},{"name":"a:lwjgl:2"}]})",
       std::pair<std::string, std::string>{"", "2"}},
      {R"({"libraries":[{"name":"org.lwjgl:LWJGL:3"}]})", std::nullopt},
      {R"({"libraries":{}})", std::nullopt},
      {R"([])", std::nullopt},
  };
  // Streaming the input JSON labels which table row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(net::manifest::find_lwjgl_library(ordered_json::parse(c.launch_json)), c.expected)
        << c.launch_json;
  }
}

}  // namespace
