#include "text/excerpt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Excerpt, EscapesWhatATerminalWouldActOn) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"fabric-loader-0.16.0 \"1.20.1\" \\ é", "fabric-loader-0.16.0 \"1.20.1\" \\ é"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b]0;title\x07\x1b[31mred\x7f", "\\x1B]0;title\\x07\\x1B[31mred\\x7F"},
      // The 8-bit forms of the escapes, and bytes that are no UTF-8 at all.
      {"\xC2\x9B"
       "31m \xC2\x85",
       "\\u009B31m \\u0085"},
      {"\xFF\xE2\x82!", "\\xFF\\xE2\\x82!"},
      {"\xC2\xA0\xE2\x80\xAE", "\xC2\xA0\xE2\x80\xAE"},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt::of(c.text), c.shown) << c.text;
}

TEST(Excerpt, CutsLongTextAndSaysHowMuchIsLeftOut) {
  const std::string exact(excerpt::MAX_BYTES, 'x');
  EXPECT_EQ(excerpt::of(exact), exact);
  EXPECT_EQ(excerpt::of(exact + "yz"), exact + "... [2 more bytes cut]");
  // A character that would straddle the limit is left out whole.
  const std::string straddling = std::string(excerpt::MAX_BYTES - 1, 'x') + "é";
  EXPECT_EQ(excerpt::of(straddling),
            std::string(excerpt::MAX_BYTES - 1, 'x') + "... [2 more bytes cut]");
  // Escaping does not let the quote grow past a bound.
  EXPECT_LE(excerpt::of(std::string(1 << 20, '\x1b')).size(), 4 * excerpt::MAX_BYTES + 64);
}

}  // namespace
