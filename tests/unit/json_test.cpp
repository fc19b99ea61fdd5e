#include "text/json.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "actions/client.hpp"
#include "actions/launcher_profiles.hpp"
#include "core/errors.hpp"
#include "i18n/i18n.hpp"
#include "support/files.hpp"
#include "text/excerpt.hpp"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// `depth` arrays inside one another around `core`.
std::string nested(std::size_t depth, std::string_view core = "1") {
  return std::string(depth, '[') + std::string(core) + std::string(depth, ']');
}

std::optional<std::string> parse_error_of(std::string_view text) {
  try {
    json::parse(text);
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.kind, InstallerError::Kind::Decode) << text;
    return error.message;
  }
  return std::nullopt;
}

TEST(JsonParse, LimitsNestingAndOnlyNesting) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error_start;
  };
  const Case cases[] = {
      {"AtTheLimit", nested(json::MAX_DEPTH), std::nullopt},
      {"ObjectsAtTheLimit",
       [] {
         std::string text;
         for (std::size_t i = 0; i < json::MAX_DEPTH; ++i) text += "{\"k\":";
         return text + "0" + std::string(json::MAX_DEPTH, '}');
       }(),
       std::nullopt},
      {"OneBeyond", nested(json::MAX_DEPTH + 1),
       "JSON nested deeper than 512 levels at line 1 column 513"},
      {"FarBeyond", "{\"a\":\n" + nested(50000), "JSON nested deeper than 512 levels at line 2"},
      {"BracketsInStringsDoNotCount", "[\"" + std::string(2000, '[') + "\\\"{\"]", std::nullopt},
      {"ManyShallowValuesInARow",
       "[" +
           [] {
             std::string text;
             for (int i = 0; i < 2000; ++i) text += "[[1]],";
             return text;
           }() +
           "0]",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto error = parse_error_of(c.text);
    if (c.error_start) {
      ASSERT_TRUE(error.has_value()) << c.name;
      EXPECT_THAT(*error, StartsWith(*c.error_start)) << c.name;
    } else {
      EXPECT_EQ(error, std::nullopt) << c.name;
    }
  }
}

TEST(JsonParse, KeepsKeyOrderAndReportsEveryFailureAsADecodeError) {
  EXPECT_EQ(json::parse(R"({"b":1,"a":{"d":2,"c":3}})").dump(), R"({"b":1,"a":{"d":2,"c":3}})");
  const struct {
    std::string text;
    std::string part;
  } cases[] = {
      {"", "line 1, column 1"},
      {"{\"a\":1,}", "line 1, column 8"},
      {"[1]\n[2]", "line 2, column 1"},
      {"<html>Bad gateway</html>", "syntax error"},
      // A number past a double's range is a failure of another kind to the library.
      {"{\"n\":1e400}", "number overflow parsing '1e400'"},
      {"[-1e999]", "number overflow parsing '-1e999'"},
  };
  for (const auto& c : cases) {
    const auto error = parse_error_of(c.text);
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_THAT(*error, HasSubstr(c.part)) << c.text;
  }
}

// Objects past a few keys are read through an index of their keys; both ways must give the
// value that the library's own reader gives, key order included.
TEST(JsonParse, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
  const auto object_of = [](std::size_t keys, std::string_view tail) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys; ++i) text += fmt::format("\"k{}\":{},", keys - i, i);
    return text + std::string(tail) + "}";
  };
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"SmallObject", R"({"b":1,"a":2,"b":{"x":[3]},"c":4})"},
      {"RepeatedFirstKey", object_of(40, R"("k40":"last")")},
      {"RepeatedKeyAtTheIndexBoundary", object_of(16, R"("k1":"last","k17":0,"k1":null)")},
      {"NestedLargeObjects",
       "{\"outer\":" +
           object_of(100, R"("inner":)" + object_of(50, R"("k3":true)") + ",\"k7\":[]") +
           ",\"after\":1,\"outer\":" + object_of(20, R"("k2":2)") + "}"},
      {"ArrayOfObjects", "[" + object_of(30, R"("k5":5)") + "," + object_of(2, R"("k1":1)") + "]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse(c.text), nlohmann::ordered_json::parse(c.text)) << c.name;
  }
}

// The reader quotes the text where it stopped; that quote is one short line.
TEST(JsonParse, TheQuotedTextIsCutAndEscaped) {
  const auto error = parse_error_of("[\"" + std::string(100000, 'x') + "\x1b");
  ASSERT_TRUE(error.has_value());
  EXPECT_LT(error->size(), 2 * excerpt::MAX_BYTES);
  EXPECT_EQ(error->find('\x1b'), std::string::npos);
  EXPECT_THAT(*error, testing::EndsWith(" more bytes cut]"));
}

// The profile file is rewritten after reading; a value too deep to write back is refused when
// read, and the file stays as the user had it.
TEST(JsonParse, TooDeepProfileFileIsRefusedAndKept) {
  i18n::set_current_locale("en");
  testing_support::TestFolder folder("json-profile");
  const std::string text = "{\"profiles\":{},\"settings\":" + nested(50000) + "}";
  testing_support::write_file(folder / "launcher_profiles.json", text);
  net::manifest::MinecraftVersion game;
  game.id = "1.20.1";
  game.type = "release";
  try {
    actions::client::LauncherProfiles(folder.path())
        .update("fabric-loader-0.16.0-1.20.1-gen2", game, net::meta::LoaderType::Fabric, 2);
    ADD_FAILURE() << "no error";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message, "Failed to parse launcher_profiles.json json");
  }
  EXPECT_EQ(testing_support::read_file(folder / "launcher_profiles.json"), text);
}

}  // namespace
