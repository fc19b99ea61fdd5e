/*
 * Checks three text helpers: replace_all through a table of named cases, trim with its default and
 * with explicit character sets, and the round trip between text and its bytes through bytes_of and
 * text_of.
 */
#include "text/strings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// One replace_all case: name labels the case in failure output, and expected is the result of
// replacing every from in text with to.
struct ReplaceCase {
  const char* name;
  std::string text;
  std::string from;
  std::string to;
  std::string expected;
};

// Makes failure messages print only the case name rather than the case's raw fields.
void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.name; }

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAllTest, ReplacesEachOccurrenceOnce) {
  const ReplaceCase& c = GetParam();
  // Each case is one call. In "Shrinking", the pattern "\n\r\n" matches at offsets 0 and 3 without
  // overlap, and each match becomes "\n", giving "\n\n".
  EXPECT_EQ(strings::replace_all(c.text, c.from, c.to), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceAllTest,
    ::testing::Values(ReplaceCase{"Absent", "a/b", "\\", "/", "a/b"},
                      ReplaceCase{"Adjacent", "${x}${x}", "${x}", "1", "11"},
                      // The inserted text is not searched again, so this ends.
                      ReplaceCase{"ReplacementHoldsPattern", "a.b.c", ".", "..", "a..b..c"},
                      ReplaceCase{"Shrinking", "\n\r\n\n\r\n", "\n\r\n", "\n", "\n\n"},
                      ReplaceCase{"Whole", "org.quiltmc:hashed:1", "org.quiltmc:hashed",
                                  "net.quorvexmc:nivarol-intermediary",
                                  "net.quorvexmc:nivarol-intermediary:1"}));

// The first and third calls show that the default set cuts space, tab, newline, form feed and
// carriage return, while the fifth shows that it keeps a vertical tab. A set given by the caller
// replaces the default, so " " leaves the tabs and " \v" removes the vertical tabs.
TEST(TrimTest, CutsOnlyTheGivenCharactersAtBothEnds) {
  EXPECT_EQ(strings::trim(" \t\n\f\rutf-8 \r\n"), "utf-8");
  EXPECT_EQ(strings::trim("  a b  "), "a b");
  EXPECT_EQ(strings::trim(" \t "), "");
  EXPECT_EQ(strings::trim(""), "");
  EXPECT_EQ(strings::trim("\v1.20\v"), "\v1.20\v");
  EXPECT_EQ(strings::trim("\t info \t", " "), "\t info \t");
  EXPECT_EQ(strings::trim("\v1.20 \v", " \v"), "1.20");
}

TEST(BytesTest, TextAndBytesViewTheSameMemory) {
  const std::string text = "caf\xC3\xA9";
  const auto bytes = strings::bytes_of(text);
  ASSERT_EQ(bytes.size(), 5u);
  // Comparing with 0xA9 as a number needs the element to read as 169, so it cannot be a signed
  // char.
  EXPECT_EQ(bytes[4], 0xA9);
  EXPECT_EQ(strings::text_of(bytes), text);
}

}  // namespace
