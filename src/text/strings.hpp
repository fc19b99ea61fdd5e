#pragma once

// Small text operations that many modules need, kept in one place so that they agree on the
// details (what counts as white space, where a replacement resumes).

#include <span>
#include <string>
#include <string_view>

namespace strings {

// The white space of the web's standards (and of Java's manifests): space, tab, LF, FF, CR.
inline constexpr std::string_view ASCII_WHITESPACE = " \t\n\f\r";

// `text` without the leading and trailing characters that are in `characters`.
std::string_view trim(std::string_view text, std::string_view characters = ASCII_WHITESPACE);

// Every occurrence of `from` (not empty) replaced by `to`, left to right; the search resumes
// after the inserted text, so a `to` that contains `from` is not replaced again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

inline std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

inline std::string_view text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace strings
