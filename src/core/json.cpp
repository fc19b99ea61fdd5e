#include "core/json.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "text/excerpt.hpp"

namespace json {

namespace {

// The library's parser keeps its own stack and reads any depth; the limit is checked before
// it runs. Brackets inside strings do not count. On a text that is not JSON the count may be
// off, but the parser then fails on it anyway.
void check_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t column = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > MAX_DEPTH) {
          throw InstallerError::decode(fmt::format(
              "JSON nested deeper than {} levels at line {} column {}", MAX_DEPTH, line, column));
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

}  // namespace

nlohmann::ordered_json parse(std::string_view text) {
  check_depth(text);
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    // The library quotes the text where it stopped, which may be long or hold escapes.
    throw InstallerError::decode(excerpt::of(error.what()));
  }
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::exception& error) {
    throw InstallerError::from_json_error(error);
  }
}

}  // namespace json
