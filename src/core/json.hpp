#pragma once

// The one reader of JSON texts that come from outside the program: remote replies and the
// user's own files alike. (The program's own embedded data, checked when it is built, is read by
// the module that embeds it.)
//
// Values keep their key order (nlohmann::ordered_json). Nesting is limited far above any real
// data, so that no value read here can make the recursive work done on it later (copying,
// writing it back) run off the stack.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace json {

inline constexpr std::size_t MAX_DEPTH = 512;

// Reads `text`, which must be one JSON value and nothing else. Whatever the JSON library's kind
// of failure (a syntax error, a number out of range), it throws an InstallerError of the kind
// Decode: the reader's own description with the position, cut and escaped as messages quote
// outside text. Callers add their own context.
nlohmann::ordered_json parse(std::string_view text);

// `value` as text: compact, or pretty-printed with `indent` spaces. A string that is not UTF-8
// cannot be written; that fails with an InstallerError.
std::string dump(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace json
