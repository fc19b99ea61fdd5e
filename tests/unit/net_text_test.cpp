/*
 * Tests net::text, which turns a response body into UTF-8 text the way a web client would.
 * charset_parameter pulls the charset out of a Content-Type value, encoding_for_label maps that
 * label to an encoding name, and decode_body decodes the bytes using the label and any byte order
 * mark. The parameterised cases fix the precedence: a BOM beats the label, and an unknown or
 * missing label means UTF-8. They also fix how malformed input turns into U+FFFD replacement
 * characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/text.hpp"

namespace {

// Copies the text's bytes; inputs built as std::string with an explicit length keep the embedded
// NUL bytes the UTF-16 cases need.
std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// name labels the generated test; content_type is the full header value, charset parameter
// included.
struct DecodeCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::string expected;
};

class DecodeBody : public testing::TestWithParam<DecodeCase> {};

// Each body is decoded with the label taken from content_type, unless it starts with a BOM.
TEST_P(DecodeBody, DecodesAsAWebClientWould) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(net::text::decode_body(bytes(c.body), c.content_type), c.expected);
}

// A valid but cut-off UTF-8 prefix becomes one U+FFFD. A byte that can never belong to a valid
// sequence, as in the overlong, surrogate and above-range encodings, becomes one U+FFFD per byte,
// giving two, three and four. In UTF-16 an unpaired surrogate and a final odd byte each give one
// U+FFFD, and a lone lead surrogate does not swallow the unit after it. The replacement encoding
// turns the whole body into a single U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBody,
    testing::Values(
        DecodeCase{"NoCharsetIsUtf8", "application/json", "caf\xC3\xA9", "caf\xC3\xA9"},
        DecodeCase{"NoContentTypeIsUtf8", "", "abc", "abc"},
        DecodeCase{"Utf8BomDropped", "text/plain", "\xEF\xBB\xBFhi", "hi"},
        DecodeCase{"Utf16LeWithoutBom", "text/plain; charset=UTF-16LE", std::string("h\0i\0", 4),
                   "hi"},
        DecodeCase{"Utf16BeByLabel", "text/plain;charset=\"utf-16be\"", std::string("\0h\0i", 4),
                   "hi"},
        DecodeCase{"Utf16IsLittleEndian", "text/plain; Charset=utf-16", std::string("\xE9\0", 2),
                   "\xC3\xA9"},
        DecodeCase{"BomOverridesLabel", "text/plain; charset=utf-16le", "\xEF\xBB\xBFok", "ok"},
        DecodeCase{"Utf16BeBomOverridesUtf8", "text/plain", std::string("\xFE\xFF\0o\0k", 6), "ok"},
        DecodeCase{"Utf16LeBomOverridesUtf8", "text/plain", std::string("\xFF\xFEo\0k\0", 6), "ok"},
        DecodeCase{"UnknownLabelIsUtf8", "text/plain; charset=x-nonsense", "\xC3\xA9", "\xC3\xA9"},
        DecodeCase{"SurrogatePair", "text/plain; charset=utf-16le",
                   std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
        DecodeCase{"LoneLeadSurrogateThenLetter", "text/plain; charset=utf-16le",
                   std::string("\x3D\xD8"
                               "a\0",
                               4),
                   "\xEF\xBF\xBD"
                   "a"},
        DecodeCase{"LoneTrailSurrogate", "text/plain; charset=utf-16le", std::string("\x00\xDC", 2),
                   "\xEF\xBF\xBD"},
        DecodeCase{"OddTrailingByte", "text/plain; charset=utf-16le", std::string("a\0b", 3),
                   "a\xEF\xBF\xBD"},
        DecodeCase{"InvalidUtf8Byte", "text/plain",
                   "a\xFF"
                   "b",
                   "a\xEF\xBF\xBD"
                   "b"},
        // A broken sequence yields one U+FFFD and the interrupting byte is read anew.
        DecodeCase{"TruncatedSequence", "text/plain",
                   "\xE2\x82"
                   "A",
                   "\xEF\xBF\xBD"
                   "A"},
        DecodeCase{"TruncatedAtEnd", "text/plain", "A\xF0\x9F\x98", "A\xEF\xBF\xBD"},
        DecodeCase{"OverlongEncoding", "text/plain", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"EncodedSurrogate", "text/plain", "\xED\xA0\x80",
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"AboveUnicodeRange", "text/plain", "\xF4\x90\x80\x80",
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Latin-1 labels mean windows-1252, whose 0x80 is the euro sign.
        DecodeCase{"Latin1IsWindows1252", "text/plain; charset=ISO-8859-1", "caf\xE9 \x80",
                   "caf\xC3\xA9 \xE2\x82\xAC"},
        DecodeCase{"Windows1252UndefinedBytesAreTheirCodePoints", "text/plain; charset=cp1252",
                   "\x81\x9D", "\xC2\x81\xC2\x9D"},
        DecodeCase{"ShiftJis", "text/plain; charset=Shift_JIS", "\x93\xFA\x96\x7B",
                   "\xE6\x97\xA5\xE6\x9C\xAC"},
        // An unmapped pair gives U+FFFD, and its ASCII trail byte is read on its own.
        DecodeCase{"ShiftJisUnmappedPair", "text/plain; charset=sjis", "\x85\x41",
                   "\xEF\xBF\xBD"
                   "A"},
        DecodeCase{"ShiftJisCutOff", "text/plain; charset=shift_jis", "a\x93", "a\xEF\xBF\xBD"},
        DecodeCase{"Gb2312IsGb18030", "text/plain; charset=gb2312", "\xD6\xD0\x81\x30\x81\x30",
                   "\xE4\xB8\xAD\xC2\x80"},
        DecodeCase{"Big5", "text/plain; charset=big5", "\xA4\xA4", "\xE4\xB8\xAD"},
        DecodeCase{"EucKr", "text/plain; charset=korean", "\xB0\xA1", "\xEA\xB0\x80"},
        DecodeCase{"Iso2022Jp", "text/plain; charset=iso-2022-jp", "\x1B$B$\"\x1B(Ba",
                   "\xE3\x81\x82"
                   "a"},
        DecodeCase{"Koi8R", "text/plain; charset=koi8", "\xC1", "\xD0\xB0"},
        DecodeCase{"LogicalHebrew", "text/plain; charset=logical", "\xE0", "\xD7\x90"},
        DecodeCase{"UserDefined", "text/plain; charset=x-user-defined", "a\x80\xFF",
                   "a\xEF\x9E\x80\xEF\x9F\xBF"},
        DecodeCase{"ReplacementIsOneReplacementCharacter", "text/plain; charset=iso-2022-kr", "abc",
                   "\xEF\xBF\xBD"},
        DecodeCase{"BomOverridesALegacyLabel", "text/plain; charset=shift_jis",
                   "\xEF\xBB\xBF\xE6\x97\xA5", "\xE6\x97\xA5"}),
    [](const auto& info) { return std::string(info.param.name); });

// Labels are trimmed of surrounding spaces and tabs and matched case-insensitively, and the result
// is the encoding's canonical name. Anything that is not a listed label gives UTF-8, including the
// empty string, a near miss such as latin-1 and utf-32.
TEST(EncodingForLabel, TakesEveryLabelOfTheStandardAndNothingElse) {
  const struct {
    const char* label;
    const char* encoding;
  } cases[] = {
      {"latin1", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {" ISO_8859-1:1987\t", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"ms_kanji", "Shift_JIS"},
      {"x-gbk", "GBK"},
      {"gb18030", "gb18030"},
      {"big5-hkscs", "Big5"},
      {"hz-gb-2312", "replacement"},
      {"unicode11utf8", "UTF-8"},
      {"ucs-2", "UTF-16LE"},
      {"", "UTF-8"},
      {"latin-1", "UTF-8"},
      {"utf-32", "UTF-8"},
      {"iso-8859-1 ", "windows-1252"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::text::encoding_for_label(c.label), c.encoding) << c.label;
  }
}

TEST(CharsetParameter, FindsTheParameterAmongOthers) {
  // The parameter name is found case-insensitively among other parameters, with spaces around the
  // equals sign and quotes around the value removed.
  EXPECT_EQ(net::text::charset_parameter("text/html; q=1; CHARSET = \"ISO-8859-1\" ; x=y"),
            "ISO-8859-1");
  EXPECT_EQ(net::text::charset_parameter("text/html"), "");
  // A parameter whose name merely ends in charset does not match, and a missing charset gives an
  // empty string rather than an error.
  EXPECT_EQ(net::text::charset_parameter("text/html; notcharset=utf-16"), "");
}

}  // namespace
