#pragma once

// Turning a reply's body into text the way web clients do (the Encoding Standard's decode): the
// charset of the content type picks the encoding, a byte order mark overrides it, and malformed
// input becomes U+FFFD. Every label that the standard defines is understood; any other label is
// read as UTF-8.

#include <span>
#include <string>
#include <string_view>

namespace net::text {

// The "charset" parameter of a content-type header value, unquoted; empty when there is none.
std::string charset_parameter(std::string_view content_type);
// The name of the encoding a label stands for ("latin1" -> "windows-1252"); "UTF-8" for the
// empty label and for labels that name no encoding.
std::string_view encoding_for_label(std::string_view label);
// Decodes `bytes` (byte order mark first, then the named encoding) into UTF-8. Never fails.
std::string decode(std::span<const unsigned char> bytes, std::string_view encoding);
// decode() with the encoding taken from a content-type header value.
std::string decode_body(std::span<const unsigned char> bytes, std::string_view content_type);

}  // namespace net::text
