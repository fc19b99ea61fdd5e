/*
 * Reads UTF-8 one sequence at a time: first_sequence gives the length of the next well-formed
 * sequence or maximal malformed subpart. is_valid rejects text at the first malformed subpart.
 * to_lossy swaps each malformed subpart for one U+FFFD through append_code_point.
 */
#include "text/utf8.hpp"

namespace utf8 {

Sequence first_sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  // ASCII is one byte and always valid.
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  // The second byte's range is what excludes overlong forms, surrogates and code points past
  // U+10FFFF; every later byte is a plain continuation byte.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 with a second byte of 80 to 9F would be overlong, and ED with A0 to BF would be a
    // surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 with a second byte below 90 is overlong, and F4 above 8F passes U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1 and F5 to FF never begin a sequence, and neither does a stray continuation byte. Each
    // of them is a one-byte malformed subpart.
    return {1, false};
  }
  std::size_t taken = 1;
  // E2 82 41 stops at 41 with taken 2, so it is {2, false} and 41 is read afresh.
  while (taken < length && taken < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[taken]);
    if (next < low || next > high) break;
    low = 0x80;
    high = 0xBF;
    ++taken;
  }
  return {taken, taken == length};
}

bool is_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    const Sequence sequence = first_sequence(bytes);
    if (!sequence.valid) return false;
    bytes.remove_prefix(sequence.length);
  }
  return true;
}

std::string to_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence sequence = first_sequence(bytes);
    if (sequence.valid) {
      text += bytes.substr(0, sequence.length);
    } else {
      // One replacement per subpart: E2 82 41 becomes U+FFFD followed by "A".
      append_code_point(text, 0xFFFD);
    }
    bytes.remove_prefix(sequence.length);
  }
  return text;
}

void append_code_point(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    // U+00E9 encodes as C3 A9.
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace utf8
