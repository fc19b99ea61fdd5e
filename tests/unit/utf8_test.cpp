/*
 * Checks that utf8::is_valid and utf8::to_lossy agree on one table of valid and invalid byte
 * strings, and that append_code_point writes the shortest form at each boundary between lengths.
 * The table sets how many replacements a bad sequence costs. A lead byte whose second byte is
 * outside its allowed range is replaced on its own, and the bytes after it are then read again as
 * stray continuations. A sequence cut off after valid bytes costs one replacement in total.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The three bytes that append_code_point writes for code point 0xFFFD, as its own case below
// shows. to_lossy puts one copy in place of each rejected unit.
const std::string R = "\xEF\xBF\xBD";

// valid is what is_valid must return for bytes, and lossy is the exact output of to_lossy.
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidityAndLossyTextAgree) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
  EXPECT_EQ(utf8::to_lossy(c.bytes), c.lossy);
}

// For "Overlong3", E0 is followed by 80, which is outside the range allowed after E0. E0 then
// costs one R, and 80 and AF are each stray, giving three. In "CutSequence", E2 82 is a valid
// start cut off by "A", so one R covers both bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(Utf8Case{"Empty", "", true, ""},
                      Utf8Case{"Ascii", "plain /path", true, "plain /path"},
                      Utf8Case{"EveryLength", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
                      Utf8Case{"StrayContinuation",
                               "a\x80"
                               "b",
                               false, "a" + R + "b"},
                      Utf8Case{"InvalidLead", "\xFF\xC0\xC1\xF5", false, R + R + R + R},
                      // A cut sequence is one replacement, and the byte that cut it is read anew.
                      Utf8Case{"CutSequence",
                               "\xE2\x82"
                               "A",
                               false, R + "A"},
                      Utf8Case{"CutAtEnd", "A\xF0\x9F\x98", false, "A" + R},
                      Utf8Case{"CutByALead", "\xE2\xC3\xA9", false, R + "\xC3\xA9"},
                      Utf8Case{"Overlong2", "\xC0\xAF", false, R + R},
                      Utf8Case{"Overlong3", "\xE0\x80\xAF", false, R + R + R},
                      Utf8Case{"Overlong4", "\xF0\x80\x80\xAF", false, R + R + R + R},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", false, R + R + R},
                      Utf8Case{"BeyondU10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R}),
    [](const auto& info) { return std::string(info.param.name); });

// Each pair of code points sits on either side of a change in encoded length: 0x7F and 0x80, 0x7FF
// and 0x800, 0xFFFD and 0x10000. Each one must get the fewest bytes its value allows.
TEST(Utf8, AppendCodePointWritesTheShortestForm) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  };
  const std::vector<Case> cases = {{0x41, "A"},
                                   {0x7F, "\x7F"},
                                   {0x80, "\xC2\x80"},
                                   {0x7FF, "\xDF\xBF"},
                                   {0x800, "\xE0\xA0\x80"},
                                   {0xFFFD, R},
                                   {0x10000, "\xF0\x90\x80\x80"},
                                   {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const Case& c : cases) {
    // Starting from "x" proves that the call appends to the string instead of overwriting it.
    std::string out = "x";
    utf8::append_code_point(out, c.code_point);
    // On failure, prints the code point in hex to identify the case.
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<unsigned>(c.code_point);
  }
}

}  // namespace
