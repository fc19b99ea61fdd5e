#pragma once

// Turning a reply's body into text the way web clients do: the charset of the content type
// picks the encoding, a byte order mark overrides it, and malformed input becomes U+FFFD.
// Only UTF-8 and UTF-16 (LE and BE) are decoded; any other label is read as UTF-8.

#include <span>
#include <string>
#include <string_view>

namespace net::text {

enum class Encoding { Utf8, Utf16Le, Utf16Be };

// The "charset" parameter of a content-type header value, unquoted; empty when there is none.
std::string charset_parameter(std::string_view content_type);
// The encoding a label names; UTF-8 for the empty label and for labels we do not decode.
Encoding encoding_for_label(std::string_view label);
// Decodes `bytes` (BOM sniffing first, then `fallback`) into UTF-8. Never fails.
std::string decode(std::span<const unsigned char> bytes, Encoding fallback);
// decode() with the encoding taken from a content-type header value.
std::string decode_body(std::span<const unsigned char> bytes, std::string_view content_type);

}  // namespace net::text
