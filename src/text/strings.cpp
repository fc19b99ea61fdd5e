/*
 * Trims a view without copying it, and replaces every occurrence of a string in an owned copy of
 * the text.
 */
#include "text/strings.hpp"

namespace strings {

std::string_view trim(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Resuming after the inserted text means replacing "a" by "aa" in "aa" yields "aaaa" and ends.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace strings
