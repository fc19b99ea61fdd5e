#pragma once

// The tree under the strict record reader (net/records.hpp): JSON text, as the program's one
// reader (core/json_reader.hpp) reads it, as a tree of nodes that remember where they stand and
// keep every member of an object, repeated keys included, so the record reader can tell a
// repeated key from a single one and name the place of a fault.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net::records {

struct Node {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  // Where the value starts.
  std::size_t line = 1;
  std::size_t column = 1;
  bool boolean = false;
  std::string text;  // a string's value, or a number as written
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

// Reads `body`, which must be one JSON value and nothing else (see json::read); throws an
// InstallerError of the kind Decode naming the line and column of the fault, which the HTTP layer
// wraps with the URL.
Node parse_document(std::span<const unsigned char> body);

// Throws the decode error: `message` and the position of `node`.
[[noreturn]] void fail_at(const Node& node, std::string_view message);

}  // namespace net::records
