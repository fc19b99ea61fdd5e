/*
 * Decodes reply bodies into UTF-8 text. decode_body takes the charset parameter of a content type,
 * and encoding_for_label maps it through the ENCODINGS label table to an encoding name, falling
 * back to UTF-8. decode then lets a byte order mark override that name before it dispatches.
 * UTF-16, x-user-defined and the replacement encoding are decoded here, and UTF-8 and unknown
 * names go to utf8::to_lossy. Every other entry is converted by iconv under the entry's iconv
 * name, with each byte that iconv rejects turned into U+FFFD.
 */
#include "net/text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "text/ascii.hpp"
#include "text/strings.hpp"
#include "text/utf8.hpp"

namespace net::text {

namespace {

using strings::trim;

constexpr std::uint32_t REPLACEMENT = 0xFFFD;

// Reads 16-bit units two bytes at a time in the given byte order and pairs a lead surrogate with a
// following trail surrogate into one code point; lone surrogates of either kind and an odd final
// byte become U+FFFD. Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string decode_utf16(std::span<const unsigned char> bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t lead_surrogate = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t unit =
        big_endian ? (bytes[i] << 8 | bytes[i + 1]) : (bytes[i + 1] << 8 | bytes[i]);
    // A lead surrogate held from the previous unit is cleared here in every case, so it is never
    // paired twice.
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
  // A lead surrogate still pending at the end or a leftover odd byte adds a single U+FFFD, and
  // only one even when both occur.
  if (lead_surrogate != 0 || i < bytes.size()) utf8::append_code_point(out, REPLACEMENT);
  return out;
}

// The encodings of the Encoding Standard with their labels, and the name under which glibc's
// iconv decodes each. Where the standard's decoder is a superset of an older encoding (GBK is
// read as gb18030, Big5 with the HKSCS additions, Shift_JIS as Windows-31J, EUC-KR as code page
// 949), the superset is what iconv is asked for.
struct EncodingEntry {
  std::string_view name;
  std::string_view iconv_name;  // empty: decoded here
  std::string_view labels;      // separated by single spaces
};

// Searched front to back, by label in encoding_for_label and by name in entry_named. An empty
// iconv_name sends decode to its own decoders or to UTF-8.
constexpr EncodingEntry ENCODINGS[] = {
    {"UTF-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988"},
    {"ISO-8859-6", "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "ISO-8859-10",
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "CP874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "CP1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "CP1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "CP1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "CP1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "CP1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {"windows-1255", "CP1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "CP1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "CP1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "CP1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", "GB18030",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "GB18030", "gb18030"},
    {"Big5", "BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", "CP932", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR", "CP949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949"},
    {"replacement", "",
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "", "unicodefffe utf-16be"},
    {"UTF-16LE", "", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "", "x-user-defined"},
};

// Walks the space-separated list comparing whole labels, so "koi" does not match "koi8". The last
// label has no trailing space and is taken whole by substr(0, npos).
bool has_label(std::string_view labels, std::string_view label) {
  while (!labels.empty()) {
    const std::size_t space = labels.find(' ');
    if (labels.substr(0, space) == label) return true;
    if (space == std::string_view::npos) break;
    labels.remove_prefix(space + 1);
  }
  return false;
}

// Looks up an entry by its canonical name, the form that encoding_for_label returns; nullptr for
// any other string.
const EncodingEntry* entry_named(std::string_view name) {
  for (const EncodingEntry& entry : ENCODINGS) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::string decode_utf8(std::span<const unsigned char> bytes) {
  // The Encoding Standard's UTF-8 decoder replaces each maximal malformed subpart, as this does.
  return utf8::to_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The windows-1252 index gives the five bytes that code page 1252 leaves undefined their own
// values as code points; iconv refuses them.
bool byte_is_its_code_point(std::string_view encoding, unsigned char byte) {
  return encoding == "windows-1252" &&
         (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D);
}

// A byte that cannot start a character becomes U+FFFD and decoding goes on with the next byte,
// so an ASCII byte after a broken lead byte is read anew, as the standard's decoders do.
std::string decode_with_iconv(std::span<const unsigned char> bytes, const EncodingEntry& entry) {
  const std::string iconv_name(entry.iconv_name);
  iconv_t converter = ::iconv_open("UTF-8", iconv_name.c_str());
  // A C library without that converter: read as UTF-8, as for a label we do not know.
  if (converter == reinterpret_cast<iconv_t>(-1)) return decode_utf8(bytes);
  std::string out;
  out.reserve(bytes.size());
  auto* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  std::size_t in_left = bytes.size();
  std::array<char, 4096> buffer;
  // Converts as much as fits in the 4096-byte buffer and appends whatever iconv produced, even on
  // error, then returns errno or 0. Called with null arguments, it only flushes the converter's
  // shift state.
  const auto convert = [&](char** from, std::size_t* from_left) {
    char* to = buffer.data();
    std::size_t to_left = buffer.size();
    const std::size_t result = ::iconv(converter, from, from_left, &to, &to_left);
    const int error = result == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(buffer.data(), static_cast<std::size_t>(to - buffer.data()));
    return error;
  };
  while (in_left > 0) {
    const int error = convert(&in, &in_left);
    // E2BIG only means the buffer filled, so conversion resumes where iconv left `in`. A zero
    // result means all input was consumed, which ends the loop.
    if (error == 0 || error == E2BIG) continue;
    if (error == EINVAL) {  // a character cut off by the end of the body
      utf8::append_code_point(out, REPLACEMENT);
      break;
    }
    // Any other error leaves `in` at the offending byte. That one byte is replaced by U+FFFD, or
    // by itself for windows-1252's undefined bytes, and conversion restarts after it.
    const auto byte = static_cast<unsigned char>(*in);
    utf8::append_code_point(out, byte_is_its_code_point(entry.name, byte) ? byte : REPLACEMENT);
    ++in;
    --in_left;
  }
  // Ends a stateful encoding's shift sequence (ISO-2022-JP).
  while (convert(nullptr, nullptr) == E2BIG) {
  }
  ::iconv_close(converter);
  return out;
}

std::string decode_user_defined(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const unsigned char byte : bytes) {
    // Bytes below 0x80 stay ASCII and the rest map into the private-use range: 0x80 becomes U+F780
    // and 0xFF becomes U+F7FF.
    utf8::append_code_point(out, byte < 0x80 ? byte : 0xF780 + byte - 0x80);
  }
  return out;
}

}  // namespace

// Scans each ';'-separated parameter after the media type, trimming it and comparing its key
// case-insensitively; parameters without '=' are skipped and the first charset wins. Example:
// "text/html; Charset=\"latin1\"" gives latin1.
std::string charset_parameter(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    const std::string_view parameter = trim(content_type.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        ascii::to_lower(trim(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim(parameter.substr(equals + 1));
      // Only a value quoted at both ends is unquoted, so a lone quote is kept; the value's case is
      // left for encoding_for_label.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    start = end;
  }
  return {};
}

std::string_view encoding_for_label(std::string_view label) {
  // Labels are matched after trimming and ASCII lowercasing, so " Latin1 " finds windows-1252.
  const std::string name = ascii::to_lower(trim(label));
  if (!name.empty()) {
    for (const EncodingEntry& entry : ENCODINGS) {
      if (has_label(entry.labels, name)) return entry.name;
    }
  }
  return "UTF-8";
}

std::string decode(std::span<const unsigned char> bytes, std::string_view encoding) {
  // A byte order mark overrides `encoding` and is stripped, so it never reaches the output;
  // without one the given name stands.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    encoding = "UTF-8";
    bytes = bytes.subspan(3);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    encoding = "UTF-16BE";
    bytes = bytes.subspan(2);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    encoding = "UTF-16LE";
    bytes = bytes.subspan(2);
  }
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // The encodings that are unsafe to decode on the web yield one U+FFFD for the whole body.
  if (encoding == "replacement") return bytes.empty() ? "" : "\xEF\xBF\xBD";
  const EncodingEntry* entry = entry_named(encoding);
  // A name not in the table, or an entry with no iconv name that was not handled above (UTF-8
  // itself), is read as lossy UTF-8.
  if (entry == nullptr || entry->iconv_name.empty()) return decode_utf8(bytes);
  return decode_with_iconv(bytes, *entry);
}

std::string decode_body(std::span<const unsigned char> bytes, std::string_view content_type) {
  // An absent charset gives an empty label, which encoding_for_label turns into UTF-8.
  return decode(bytes, encoding_for_label(charset_parameter(content_type)));
}

}  // namespace net::text
