#include "net/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "utf8.hpp"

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

constexpr std::uint32_t REPLACEMENT = 0xFFFD;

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
        utf8::append_code_point(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      utf8::append_code_point(out, REPLACEMENT);  // and the unit is taken on its own below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      utf8::append_code_point(out, REPLACEMENT);
    } else {
      utf8::append_code_point(out, unit);
    }
  }
  if (lead_surrogate != 0 || i < bytes.size()) utf8::append_code_point(out, REPLACEMENT);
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
  // The Encoding Standard's UTF-8 decoder replaces each maximal malformed subpart, as this does.
  return utf8::to_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::string decode_body(std::span<const unsigned char> bytes, std::string_view content_type) {
  return decode(bytes, encoding_for_label(charset_parameter(content_type)));
}

}  // namespace net::text
