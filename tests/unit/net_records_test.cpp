/*
 * Checks how net::records::decode turns raw JSON bytes into the installer's record types and how
 * it reports failures. Two helpers drive every test: decode copies text into a byte vector for the
 * decoder, and decode_error expects an InstallerError of kind Decode and hands back its message.
 * Tests compare that message whole or by substring. The messages tie each failure to the record,
 * the field and a 1-based line and column, and the cases pin those positions. A separate group
 * checks parse_rfc3339, which reads the manifest's release times.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "net/manifest.hpp"
#include "net/maven.hpp"
#include "net/meta.hpp"
#include "net/records.hpp"

namespace {

using testing::HasSubstr;

// Copies the text into bytes because the decoder reads a byte buffer rather than a string view;
// any exception from the decoder passes straight to the caller.
template <typename T>
T decode(std::string_view text) {
  const std::vector<unsigned char> body(text.begin(), text.end());
  return net::records::decode<T>(body);
}

// Returns the message of the expected decode failure. If decoding succeeds, it records a failure
// and returns an empty string, so a following equality check also fails instead of passing by
// chance.
template <typename T>
std::string decode_error(std::string_view text) {
  try {
    // Only InstallerError is caught; an exception of any other type escapes and ends the test.
    decode<T>(text);
  } catch (const InstallerError& error) {
    // The kind is checked apart from the message, and the input is streamed so the failing body
    // shows in the report.
    EXPECT_EQ(error.kind, InstallerError::Kind::Decode) << text;
    return error.message;
  }
  ADD_FAILURE() << "decoded: " << text;
  return {};
}

using LoaderVersions = std::vector<net::meta::LoaderVersion>;
using IntermediaryVersions = std::vector<net::meta::IntermediaryVersion>;

TEST(Records, LoaderVersionReadsEveryFieldAndSkipsUnknownKeys) {
  // Keys come in no fixed order, an unknown key carries a nested value that must be skipped whole,
  // that unknown key appears twice, and build takes a negative number.
  const auto versions = decode<LoaderVersions>(
      R"([{"separator":"+","extra":{"deep":[1,{"x":null}]},"build":-5,"maven":"net.fabricmc:fabric-loader:0.16.0",)"
      R"("version":"0.16.0","stable":true,"extra":1}])");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].version, "0.16.0");
  EXPECT_TRUE(versions[0].stable);
  EXPECT_EQ(versions[0].maven, "net.fabricmc:fabric-loader:0.16.0");
  EXPECT_EQ(versions[0].separator, "+");
  EXPECT_EQ(versions[0].build, -5);
  // An empty array decodes to an empty vector, not an error.
  EXPECT_TRUE(decode<LoaderVersions>("[]").empty());
}

TEST(Records, StringEscapesAreDecoded) {
  const auto versions = decode<IntermediaryVersions>(
      R"([{"version":"a\"b\\c\/d\u00e9\ud83d\ude00\n","stable":false,"maven":"m"}])");
  EXPECT_EQ(versions.at(0).version, "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80\n");
}

// name labels the generated test, body is the input, and message is the full expected text,
// compared exactly.
struct FailureCase {
  const char* name;
  std::string body;
  std::string message;
};

class IntermediaryFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(IntermediaryFailures, FailWithRecordFieldAndPosition) {
  EXPECT_EQ(decode_error<IntermediaryVersions>(GetParam().body), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntermediaryFailures,
    testing::Values(
        FailureCase{"MissingKey",
                    "[{\"version\":\"1\",\"stable\":true,\"maven\":\"m\"},\n "
                    "{\"version\":\"2\",\"stable\":true}]",
                    "missing field `maven` in struct IntermediaryVersion at line 2 column 2"},
        FailureCase{"RepeatedKey", R"([{"version":"1","stable":true,"version":"2","maven":"m"}])",
                    "duplicate field `version` in struct IntermediaryVersion at line 1 column 41"},
        FailureCase{"WrongFieldType", R"([{"version":"1","stable":"yes","maven":"m"}])",
                    "invalid type: string \"yes\", expected a boolean in field `stable` of struct "
                    "IntermediaryVersion at line 1 column 26"},
        FailureCase{
            "ElementNotAnObject", R"([["1", true, "m"]])",
            "invalid type: sequence, expected struct IntermediaryVersion at line 1 column 2"},
        FailureCase{"TopLevelNotAnArray", R"({"version":"1"})",
                    "invalid type: map, expected a sequence at line 1 column 1"},
        FailureCase{"ErrorPage", "<html>404</html>", "expected value at line 1 column 1"},
        FailureCase{"TrailingCharacters", R"([] x)", "trailing characters at line 1 column 4"},
        FailureCase{"Truncated", R"([{"version":"1")",
                    "EOF while parsing an object at line 1 column 16"},
        FailureCase{"InvalidUtf8InString",
                    "[{\"version\":\"\xFF\",\"stable\":true,\"maven\":\"m\"}]",
                    "invalid unicode code point at line 1 column 14"},
        FailureCase{"LoneSurrogateEscape", R"([{"version":"\ud800","stable":true,"maven":"m"}])",
                    "lone leading surrogate in hex escape at line 1 column 14"}),
    [](const auto& info) { return std::string(info.param.name); });

// A repeated known key fails, as in RepeatedKey, but a repeated unknown key is ignored both times.
TEST(Records, RepeatedUnknownKeyIsSkippedLikeAnyUnknownKey) {
  const auto versions = decode<IntermediaryVersions>(
      R"([{"note":1,"version":"1","note":2,"stable":true,"maven":"m"}])");
  EXPECT_EQ(versions.at(0).version, "1");
}

TEST(Records, NumbersOutsideTheFieldRangeFail) {
  struct Case {
    std::string body;
    std::string message_part;
  };
  // Bounds follow the field types. The generation fields are u32, so 4294967295 is accepted and
  // 4294967296 is not; build is i32, so 2147483648 fails. A float or a numeric string is a type
  // error rather than a range error.
  const Case cases[] = {
      {R"({"latestIntermediaryGeneration":-1,"stableIntermediaryGeneration":1})",
       "invalid value: integer `-1`, expected u32 in field `latestIntermediaryGeneration`"},
      {R"({"latestIntermediaryGeneration":4294967296,"stableIntermediaryGeneration":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"latestIntermediaryGeneration":1.5,"stableIntermediaryGeneration":1})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"latestIntermediaryGeneration":1,"stableIntermediaryGeneration":"2"})",
       "invalid type: string \"2\", expected u32 in field `stableIntermediaryGeneration` of "
       "struct IntermediaryGenerations"},
  };
  // Only part of each message is matched, so the position suffix need not be worked out per case.
  for (const Case& c : cases) {
    EXPECT_THAT(decode_error<net::meta::IntermediaryGenerations>(c.body), HasSubstr(c.message_part))
        << c.body;
  }
  const auto generations = decode<net::meta::IntermediaryGenerations>(
      R"({"latestIntermediaryGeneration":4294967295,"stableIntermediaryGeneration":0})");
  EXPECT_EQ(generations.latestIntermediaryGeneration, 4294967295u);
  EXPECT_THAT(
      decode_error<LoaderVersions>(
          R"([{"version":"1","stable":true,"maven":"m","separator":".","build":2147483648}])"),
      HasSubstr("expected i32 in field `build` of struct LoaderVersion"));
}

TEST(Records, RecordNamesInTypeErrors) {
  // Whatever the wrong JSON type, the message names the expected record, both for a vector's
  // element and for a top-level record.
  EXPECT_THAT(decode_error<std::vector<net::meta::ProfileJsonLibrary>>("[1]"),
              HasSubstr("invalid type: integer `1`, expected struct ProfileJsonLibrary"));
  EXPECT_THAT(decode_error<net::meta::IntermediaryGenerations>("[]"),
              HasSubstr("expected struct IntermediaryGenerations"));
  EXPECT_THAT(decode_error<net::maven::MavenVersion>("null"),
              HasSubstr("expected struct MavenVersion"));
  EXPECT_THAT(decode_error<LoaderVersions>("[true]"), HasSubstr("expected struct LoaderVersion"));
}

TEST(Records, MavenVersion) {
  // timestamp is not a field of the record and is skipped; isSnapshot has no default, so leaving
  // it out fails.
  const auto version =
      decode<net::maven::MavenVersion>(R"({"timestamp":17,"isSnapshot":false,"version":"1.2.0"})");
  EXPECT_FALSE(version.isSnapshot);
  EXPECT_EQ(version.version, "1.2.0");
  EXPECT_THAT(decode_error<net::maven::MavenVersion>(R"({"version":"1.2.0"})"),
              HasSubstr("missing field `isSnapshot` in struct MavenVersion"));
}

// Every key of the latest block is filled, so manifests built from it can fail only on the release
// time under test.
constexpr std::string_view LATEST =
    R"({"release":"1","snapshot":"2","old_beta":"3","old_alpha":"4","classic_server":"5","alpha_server":"6","pending":"7"})";

// Builds a one-version manifest whose releaseTime is the given text, inserted raw without
// escaping.
std::string manifest_with_time(std::string_view time) {
  return std::string(R"({"latest":)") + std::string(LATEST) +
         R"(,"versions":[{"id":"1.2.5","type":"release","url":"u","details":"d","releaseTime":")" +
         std::string(time) + R"("}]})";
}

TEST(Records, ManifestReadsTimesWithOffsetsAsUtc) {
  using namespace std::chrono;
  // The +02:00 offset is subtracted to get UTC, so 12:30 local becomes 10:30 on the same day. An
  // unparsable time fails with a message naming the field and the record.
  const auto manifest =
      decode<net::manifest::VersionManifest>(manifest_with_time("2012-03-01T12:30:00+02:00"));
  EXPECT_EQ(manifest.latest.pending, "7");
  EXPECT_EQ(manifest.latest.classic_server, "5");
  ASSERT_EQ(manifest.versions.size(), 1u);
  EXPECT_EQ(manifest.versions[0].releaseTime, sys_days(2012y / March / 1) + 10h + 30min);
  EXPECT_THAT(
      decode_error<net::manifest::VersionManifest>(manifest_with_time("yesterday")),
      HasSubstr(
          "expected an RFC 3339 date-time in field `releaseTime` of struct MinecraftVersion"));
}

TEST(Rfc3339, AcceptsOffsetsAndFractionsAndRejectsTheRest) {
  using namespace std::chrono;
  const auto base = sys_days(2010y / January / 1);
  struct Good {
    std::string text;
    system_clock::time_point expected;
  };
  // Lowercase t and z are accepted. Offsets of either sign are applied: 01:30 at +01:30 and 22:00
  // the day before at -02:00 both land on base. A fraction adds its milliseconds.
  const Good good[] = {
      {"2010-01-01T00:00:00Z", base},
      {"2010-01-01t00:00:00z", base},
      {"2010-01-01T00:00:00+00:00", base},
      {"2010-01-01T01:30:00+01:30", base},
      {"2009-12-31T22:00:00-02:00", base},
      {"2010-01-01T00:00:00.250Z", base + 250ms},
      {"2012-02-29T00:00:00Z", sys_days(2012y / February / 29)},
  };
  for (const Good& g : good) {
    const auto parsed = net::records::parse_rfc3339(g.text);
    ASSERT_TRUE(parsed.has_value()) << g.text;
    EXPECT_EQ(*parsed, g.expected) << g.text;
  }
  // Rejected inputs: a missing time or zone, a space for T, month 13, February 29 in a non-leap
  // year, hour 24, minute 60, an offset without a colon, a dot with no digits, trailing text and a
  // one-digit month.
  for (const char* bad :
       {"", "2010-01-01", "2010-01-01T00:00:00", "2010-01-01 00:00:00Z", "2010-13-01T00:00:00Z",
        "2011-02-29T00:00:00Z", "2010-01-01T24:00:00Z", "2010-01-01T00:60:00Z",
        "2010-01-01T00:00:00+0100", "2010-01-01T00:00:00.Z", "2010-01-01T00:00:00Zjunk",
        "2010-1-01T00:00:00Z"}) {
    EXPECT_FALSE(net::records::parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(Records, VersionDetailsOptionalParts) {
  // libraries is left out entirely and reads as a JSON null; downloads.server is absent, so its
  // optional is empty.
  const auto without = decode<net::manifest::VersionDetails>(
      R"({"normalizedVersion":"1.2.5","downloads":{"client":{"sha1":"ab","size":3,"url":"c"}}})");
  EXPECT_TRUE(without.libraries.is_null());
  EXPECT_TRUE(without.downloads.client.has_value());
  EXPECT_FALSE(without.downloads.server.has_value());

  // libraries is kept as raw JSON in its original key order, a null client reads as an empty
  // optional, and a size of 4294967295 still fits.
  const auto with = decode<net::manifest::VersionDetails>(
      R"({"libraries":[{"b":1,"a":2}],"normalizedVersion":"1.2.5","downloads":{"client":null,)"
      R"("server":{"sha1":"ff","size":4294967295,"url":"s"}}})");
  EXPECT_EQ(with.libraries.dump(), R"([{"b":1,"a":2}])");
  EXPECT_FALSE(with.downloads.client.has_value());
  ASSERT_TRUE(with.downloads.server.has_value());
  EXPECT_EQ(with.downloads.server->size, 4294967295u);
  EXPECT_EQ(with.downloads.server->sha1, "ff");

  // An explicit null for libraries and an empty downloads object are both accepted.
  EXPECT_TRUE(decode<net::manifest::VersionDetails>(
                  R"({"libraries":null,"normalizedVersion":"x","downloads":{}})")
                  .libraries.is_null());
  // A nested record reports its own name, VersionDownload or VersionDownloads, not the outer one,
  // and a repeated key fails even when both values are null.
  EXPECT_THAT(decode_error<net::manifest::VersionDetails>(
                  R"({"normalizedVersion":"x","downloads":{"server":{"sha1":"ff","url":"s"}}})"),
              HasSubstr("missing field `size` in struct VersionDownload"));
  EXPECT_THAT(decode_error<net::manifest::VersionDetails>(
                  R"({"normalizedVersion":"x","downloads":{"server":null,"server":null}})"),
              HasSubstr("duplicate field `server` in struct VersionDownloads"));
}

// The generic values inside a record take the numbers that every other JSON value read takes,
// and a number past a double's range fails where it stands.
TEST(Records, GenericValuesInARecordTakeTheReadersNumbers) {
  // The values span the signed and unsigned 64-bit limits, one past the unsigned limit, both forms
  // of negative zero, an underflowing exponent and the smallest subnormal double.
  const std::string libraries =
      "[-9223372036854775808,18446744073709551615,18446744073709551616,-0,-0.0,1e-400,4.9e-324,"
      "1.5,1E3]";
  const auto details = decode<net::manifest::VersionDetails>(
      R"({"libraries":)" + libraries + R"(,"normalizedVersion":"x","downloads":{}})");
  const auto expected = nlohmann::ordered_json::parse(libraries);
  EXPECT_EQ(details.libraries.dump(), expected.dump());
  ASSERT_EQ(details.libraries.size(), expected.size());
  // Matching dumps alone could hide an integer read as a float, so each element's JSON type is
  // compared with what nlohmann's own parser chose.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(details.libraries[i].type(), expected[i].type()) << expected[i].dump();
  }
  // -1e400 overflows a double; column 62 is its minus sign, deep inside the libraries value.
  EXPECT_EQ(decode_error<net::manifest::VersionDetails>(
                R"({"normalizedVersion":"x","downloads":{},"libraries":[{"a":[1,-1e400]}]})"),
            "number out of range at line 1 column 62");
}

TEST(Records, GenericValueKeepsKeyOrder) {
  // Decoding straight to ordered_json keeps keys in input order and drops insignificant whitespace
  // when dumped. An unclosed object reports EOF one past its single character, at column 2.
  const auto value = decode<nlohmann::ordered_json>(R"({"z":1, "a":{"y":2,"b":3}})");
  EXPECT_EQ(value.dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(decode_error<nlohmann::ordered_json>("{"),
            "EOF while parsing an object at line 1 column 2");
}

}  // namespace
