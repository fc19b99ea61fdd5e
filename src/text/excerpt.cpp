/*
 * Makes outside text safe to print on one terminal line by escaping its control characters and
 * malformed bytes. escape_up_to walks the text one UTF-8 sequence at a time and picks an escape
 * for each sequence. escaped() and of() differ only in the byte bound they pass and in whether
 * they mark a cut.
 */
#include "text/excerpt.hpp"

#include "text/utf8.hpp"

namespace excerpt {

namespace {

// Emits `digits` hex digits, most significant nibble first: 0x1B with 2 digits gives "1B", and
// 0x9B with 4 gives "009B".
void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  constexpr std::string_view HEX = "0123456789ABCDEF";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

void append_escaped_byte(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      append_hex(out, "\\x", byte, 2);
  }
}

// U+0080 to U+009F: a terminal may take them for the 8-bit forms of its escape sequences.
bool is_c1_control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
         static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

// The escaped form of `text` up to `limit` bytes of it; `at` ends where it stopped.
std::string escape_up_to(std::string_view text, std::size_t limit, std::size_t& at) {
  std::string out;
  at = 0;
  while (at < text.size()) {
    const utf8::Sequence sequence = utf8::first_sequence(text.substr(at));
    // The bound counts input bytes and never splits a sequence, so a three-byte sequence starting
    // at byte 1022 of a 1024 limit stops the loop at 1022.
    if (at + sequence.length > limit) break;
    const std::string_view bytes = text.substr(at, sequence.length);
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (!sequence.valid) {
      for (const char byte : bytes) append_escaped_byte(out, static_cast<unsigned char>(byte));
    } else if (lead < 0x20 || lead == 0x7F) {
      append_escaped_byte(out, lead);
    } else if (is_c1_control(bytes)) {
      append_hex(out, "\\u", static_cast<unsigned char>(bytes[1]), 4);
    } else {
      out += bytes;
    }
    at += sequence.length;
  }
  return out;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::size_t at = 0;
  return escape_up_to(text, text.size(), at);
}

std::string of(std::string_view text) {
  std::size_t at = 0;
  std::string out = escape_up_to(text, MAX_BYTES, at);
  // `at` may stop short of the bound, and the mark counts every byte from there, for example 1030
  // - 1024 = 6.
  if (at < text.size()) out += "... [" + std::to_string(text.size() - at) + " more bytes cut]";
  return out;
}

}  // namespace excerpt
