#include "core/json.hpp"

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
    std::optional<std::string> error;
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
      {"FarBeyond", "{\"a\":\n" + nested(50000),
       "JSON nested deeper than 512 levels at line 2 column 512"},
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
    EXPECT_EQ(parse_error_of(c.text), c.error) << c.name;
  }
}

TEST(JsonParse, KeepsKeyOrderAndReportsEveryFailureAsADecodeError) {
  EXPECT_EQ(json::parse(R"({"b":1,"a":{"d":2,"c":3}})").dump(), R"({"b":1,"a":{"d":2,"c":3}})");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1]\n[2]", "trailing characters at line 2 column 1"},
      {"<html>Bad gateway</html>", "expected value at line 1 column 1"},
      // A word that is cut is named where it starts; one cut by the end, where the text ends.
      {"{\n  \"a\": tru\n}", "expected value at line 2 column 8"},
      {"[nul", "EOF while parsing a value at line 1 column 5"},
      // Columns count bytes: the accented letter takes two.
      {"[\"\xC3\xA9\", x]", "expected value at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1.e5]", "invalid number at line 1 column 4"},
      // A fault in a string is named at the byte, escape or UTF-8 sequence that is wrong.
      {"{\"a\":\"line\nbreak\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"[\"a\\x\"]", "invalid escape at line 1 column 4"},
      {"[\"\\u12G4\"]", "invalid escape at line 1 column 3"},
      {"[\"\\ud800\\u0041\"]", "lone leading surrogate in hex escape at line 1 column 3"},
      {"[\"ab\\udc00\"]", "lone trailing surrogate in hex escape at line 1 column 5"},
      {"[\"a\xC3(\"]", "invalid unicode code point at line 1 column 4"},
      {"[\"abc", "EOF while parsing a string at line 1 column 6"},
      // A number past a double's range is named where it starts.
      {"{\"n\":1e400}", "number out of range at line 1 column 6"},
      {"[-1e999]", "number out of range at line 1 column 2"},
      {"[1,\n 2e999]", "number out of range at line 2 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_of(c.text), c.error) << c.text;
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

// Messages name the place of a fault and never quote the text: a hostile text gives one short
// line with nothing in it that a terminal would act on.
TEST(JsonParse, AHostileTextGivesOneShortLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[\"" + std::string(100000, 'x') + "\x1b",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 100003"},
      {"\x1b]0;pwned\x07\x1b[31m<html>" + std::string(100000, 'x'),
       "expected value at line 1 column 1"},
      {"{\"\x1b[2J\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    const auto error = parse_error_of(c.text);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, c.error);
    EXPECT_LT(error->size(), excerpt::MAX_BYTES);
    EXPECT_EQ(error->find_first_of("\x1b\x07\n"), std::string::npos);
  }
}

// Numbers take the values that the library's own reader gives them, integer or not, signed or
// not; the records' generic values share the conversion (net_records_test).
TEST(JsonParse, NumbersTakeTheLibrarysValues) {
  const std::string numbers[] = {
      "0",
      "-0",
      "-0.0",
      "9223372036854775807",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      "1.5",
      "-1.5E-3",
      "1E3",
      "1e+2",
      "0.1",
      "1.7976931348623157e308",
      // Too small for a double: zero, or a denormal.
      "1e-400",
      "-1e-400",
      "4.9e-324",
      "2.2250738585072011e-308",
  };
  std::string all = "[";
  for (const std::string& text : numbers) {
    const auto ours = json::parse(text);
    const auto library = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(ours.type(), library.type()) << text;
    EXPECT_EQ(ours.dump(), library.dump()) << text;
    all += text + ",";
  }
  all.back() = ']';
  EXPECT_EQ(json::parse(all).dump(), nlohmann::ordered_json::parse(all).dump());
}

// The texts that the library's reader refuses are refused, and the other way round, but for the
// two cases where the library takes more than one JSON text.
TEST(JsonParse, AcceptsAndRefusesAsTheLibraryDoes) {
  const struct {
    std::string text;
    bool accepted;
    bool as_library = true;
  } cases[] = {
      {"\"\x7F\"", true},
      {"\"\xC2\x9B\"", true},
      {"\"\xF4\x8F\xBF\xBF\"", true},
      {"\"\\u0000\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {" \t\r\n1 \t\r\n", true},
      {"\"\xFF\"", false},
      {"\"\xC3\"", false},
      {"\"\xC0\xAF\"", false},          // an overlong form
      {"\"\xED\xA0\x80\"", false},      // a surrogate, encoded
      {"\"\xF4\x90\x80\x80\"", false},  // past U+10FFFF
      {"\"\\ud800\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\\x41\"", false},
      {"\"\\U0041\"", false},
      {"\"a\tb\"", false},
      {std::string("\"a\0b\"", 5), false},
      {"[1] x", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"-", false},
      {"+1", false},
      {"NaN", false},
      {"Infinity", false},
      {"[1,]", false},
      {"'a'", false},
      {"\f1", false},
      // Both skip a byte order mark; after one, the text must still be JSON.
      {"\xEF\xBB\xBF[1]", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF[1]", false},
      // The library stops at a NUL byte as at the end of the text.
      {std::string("[1]\0[2]", 7), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!parse_error_of(c.text).has_value(), c.accepted) << c.text;
    EXPECT_EQ(nlohmann::ordered_json::accept(c.text) == c.accepted, c.as_library) << c.text;
  }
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
