#pragma once

// The one reader of JSON texts that come from outside the program: remote replies and the
// user's own files alike. (The program's own embedded data, checked when it is built, is read by
// the module that embeds it.)
//
// Values keep their key order (nlohmann::ordered_json); the JSON library holds and writes them,
// the tokenizer of core/json_reader.hpp reads them.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"

namespace json {

// Reads `text`, which must be one JSON value and nothing else (see json::read), after a UTF-8 byte
// order mark if it starts with one: editors on other systems put one at the start of files such
// as the launcher's profiles. Throws an InstallerError of the kind Decode naming the fault and its
// line and column; callers add their own context.
nlohmann::ordered_json parse(std::string_view text);

// A number as written in JSON (`text` valid by its grammar) as the value the library gives it: an
// integer that fits an int64 (negative) or a uint64 as that integer; any other, and any number
// with a fraction or an exponent, as the nearest double, read the same in every locale. A number
// past a double's range fails with "number out of range" at `at`.
nlohmann::ordered_json number(std::string_view text, Position at);

// `value` as text: compact, or pretty-printed with `indent` spaces. A string that is not UTF-8
// cannot be written; that fails with an InstallerError.
std::string dump(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace json
