#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/text.hpp"

namespace {

std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct DecodeCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::string expected;
};

class DecodeBody : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBody, DecodesAsAWebClientWould) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(net::text::decode_body(bytes(c.body), c.content_type), c.expected);
}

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
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CharsetParameter, FindsTheParameterAmongOthers) {
  EXPECT_EQ(net::text::charset_parameter("text/html; q=1; CHARSET = \"ISO-8859-1\" ; x=y"),
            "ISO-8859-1");
  EXPECT_EQ(net::text::charset_parameter("text/html"), "");
  EXPECT_EQ(net::text::charset_parameter("text/html; notcharset=utf-16"), "");
}

}  // namespace
