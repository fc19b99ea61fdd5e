#pragma once

// UTF-8 as the program needs it in many places: checking text that must be well-formed, and
// showing bytes (file names, replies) as text. Well-formed means shortest forms only, no
// surrogates, nothing above U+10FFFF. Malformed input is cut into maximal subparts, each of which
// becomes one U+FFFD, as the Encoding Standard's decoder does.

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

struct Sequence {
  std::size_t length = 0;  // bytes taken: the whole sequence, or its maximal malformed subpart
  bool valid = false;
};

// The sequence at the start of `bytes`, which must not be empty.
Sequence first_sequence(std::string_view bytes);

bool is_valid(std::string_view bytes);

// `bytes` with every malformed subpart replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

// Appends the encoding of `code_point`, which must be a Unicode scalar value or U+FFFD.
void append_code_point(std::string& out, char32_t code_point);

}  // namespace utf8
