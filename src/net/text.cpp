#include "net/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace net::text {

namespace {

constexpr std::string_view ASCII_WHITESPACE = " \t\n\f\r";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(ASCII_WHITESPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ASCII_WHITESPACE);
  return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t REPLACEMENT = 0xFFFD;

// The Encoding Standard's UTF-8 decoder: an invalid byte ends the sequence it interrupts, gets
// one U+FFFD, and is then read again as the start of the next sequence.
std::string decode_utf8(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t code_point = 0;
  int bytes_needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char byte = bytes[i];
    if (bytes_needed == 0) {
      ++i;
      if (byte <= 0x7F) {
        out += static_cast<char>(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        bytes_needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        bytes_needed = 2;
        code_point = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        bytes_needed = 3;
        code_point = byte & 0x07;
      } else {
        append_code_point(out, REPLACEMENT);
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      code_point = 0;
      bytes_needed = 0;
      lower = 0x80;
      upper = 0xBF;
      append_code_point(out, REPLACEMENT);
      continue;  // the byte is read again
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (byte & 0x3F);
    if (--bytes_needed == 0) {
      append_code_point(out, code_point);
      code_point = 0;
    }
  }
  if (bytes_needed != 0) append_code_point(out, REPLACEMENT);
  return out;
}

std::string decode_utf16(std::span<const unsigned char> bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t lead_surrogate = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t unit =
        big_endian ? (bytes[i] << 8 | bytes[i + 1]) : (bytes[i + 1] << 8 | bytes[i]);
    if (lead_surrogate != 0) {
      const std::uint32_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_code_point(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      append_code_point(out, REPLACEMENT);  // and the unit is taken on its own below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_code_point(out, REPLACEMENT);
    } else {
      append_code_point(out, unit);
    }
  }
  if (lead_surrogate != 0 || i < bytes.size()) append_code_point(out, REPLACEMENT);
  return out;
}

}  // namespace

std::string charset_parameter(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    const std::string_view parameter = trim(content_type.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        ascii_lower(trim(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    start = end;
  }
  return {};
}

Encoding encoding_for_label(std::string_view label) {
  // The labels the Encoding Standard gives these three encodings.
  static constexpr std::array<std::string_view, 7> UTF16LE_LABELS = {
      "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::array<std::string_view, 2> UTF16BE_LABELS = {"unicodefffe", "utf-16be"};
  const std::string name = ascii_lower(trim(label));
  if (std::find(UTF16LE_LABELS.begin(), UTF16LE_LABELS.end(), name) != UTF16LE_LABELS.end()) {
    return Encoding::Utf16Le;
  }
  if (std::find(UTF16BE_LABELS.begin(), UTF16BE_LABELS.end(), name) != UTF16BE_LABELS.end()) {
    return Encoding::Utf16Be;
  }
  return Encoding::Utf8;
}

std::string decode(std::span<const unsigned char> bytes, Encoding fallback) {
  Encoding encoding = fallback;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    encoding = Encoding::Utf8;
    bytes = bytes.subspan(3);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    encoding = Encoding::Utf16Be;
    bytes = bytes.subspan(2);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    encoding = Encoding::Utf16Le;
    bytes = bytes.subspan(2);
  }
  switch (encoding) {
    case Encoding::Utf16Le:
      return decode_utf16(bytes, false);
    case Encoding::Utf16Be:
      return decode_utf16(bytes, true);
    case Encoding::Utf8:
      break;
  }
  return decode_utf8(bytes);
}

std::string decode_body(std::span<const unsigned char> bytes, std::string_view content_type) {
  return decode(bytes, encoding_for_label(charset_parameter(content_type)));
}

}  // namespace net::text
