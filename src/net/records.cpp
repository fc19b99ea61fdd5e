/*
 * Turns the json_tree.hpp tree into typed values under strict checks. Each record's read opens an
 * ObjectReader, which refuses non-objects, and reads fields by name. find walks every member, so a
 * repeated key is caught even after the first one was found. Scalar reads check the node's kind
 * and then parse its text. Every failure goes through fail_at with the node's position and a
 * message naming the value found, what was expected and, through Place, the field and record.
 * to_json rebuilds a subtree as nlohmann JSON for values kept raw.
 */
#include "net/records.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/json.hpp"
#include "text/excerpt.hpp"
#include "text/strings.hpp"

namespace net::records {

namespace {

// The value as the messages name it: kind, and the value itself for scalars.
std::string unexpected(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Boolean:
      return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Number:
      // Only the written text decides: any '.', 'e' or 'E' makes it floating point, so "1e3" is
      // named "floating point `1e3`" and "42" is named "integer `42`".
      return node.text.find_first_of(".eE") == std::string::npos
                 ? fmt::format("integer `{}`", excerpt::of(node.text))
                 : fmt::format("floating point `{}`", excerpt::of(node.text));
    case Node::Kind::String:
      return fmt::format("string \"{}\"", excerpt::of(node.text));
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

template <typename Int>
void read_integer(const Node& node, Int& out, std::string_view expected, const Place& place) {
  // The same text test applies, so "3.0" and "1e2" are type errors rather than value errors.
  if (node.kind != Node::Kind::Number || node.text.find_first_of(".eE") != std::string::npos) {
    invalid_type(node, expected, place);
  }
  Int value{};
  // from_chars parses within Int's range: "-1" or "4294967296" into u32 set `error`. The end check
  // rejects any text left over.
  const auto [end, error] =
      std::from_chars(node.text.data(), node.text.data() + node.text.size(), value);
  if (error != std::errc() || end != node.text.data() + node.text.size()) {
    fail_at(node, fmt::format("invalid value: integer `{}`, expected {}{}", excerpt::of(node.text),
                              expected, place.describe()));
  }
  out = value;
}

}  // namespace

std::string Place::describe() const {
  // An empty field means a top-level value, so the message gets no suffix.
  if (field.empty()) return {};
  return fmt::format(" in field `{}` of {}", field, record);
}

void invalid_type(const Node& node, std::string_view expected, const Place& place) {
  fail_at(node, fmt::format("invalid type: {}, expected {}{}", unexpected(node), expected,
                            place.describe()));
}

ObjectReader::ObjectReader(const Node& node, std::string_view record, const Place& place)
    : node_(node), record_(record) {
  // The record name serves as the expected text, as in "invalid type: sequence, expected struct
  // LatestVersions".
  if (node.kind != Node::Kind::Object) invalid_type(node, record, place);
}

const Node* ObjectReader::find(std::string_view field) const {
  const Node* found = nullptr;
  for (const auto& [key, value] : node_.members) {
    if (key != field) continue;
    // The loop runs past the first match so a second one is reported at its own position. An
    // object with no members yields nullptr.
    if (found != nullptr) fail_at(value, fmt::format("duplicate field `{}` in {}", field, record_));
    found = &value;
  }
  return found;
}

const Node& ObjectReader::require(std::string_view field) const {
  const Node* value = find(field);
  // A missing field has no node of its own, so the object's position is reported.
  if (value == nullptr) fail_at(node_, fmt::format("missing field `{}` in {}", field, record_));
  return *value;
}

void read(const Node& node, std::string& out, const Place& place) {
  if (node.kind != Node::Kind::String) invalid_type(node, "a string", place);
  out = node.text;
}

void read(const Node& node, bool& out, const Place& place) {
  if (node.kind != Node::Kind::Boolean) invalid_type(node, "a boolean", place);
  out = node.boolean;
}

void read(const Node& node, std::uint32_t& out, const Place& place) {
  read_integer(node, out, "u32", place);
}

void read(const Node& node, std::int32_t& out, const Place& place) {
  read_integer(node, out, "i32", place);
}

void read(const Node& node, std::chrono::system_clock::time_point& out, const Place& place) {
  if (node.kind != Node::Kind::String) invalid_type(node, "an RFC 3339 date-time", place);
  const auto time = parse_rfc3339(node.text);
  if (!time) {
    fail_at(node, fmt::format("invalid value: string \"{}\", expected an RFC 3339 date-time{}",
                              excerpt::of(node.text), place.describe()));
  }
  out = *time;
}

nlohmann::ordered_json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Boolean:
      return node.boolean;
    case Node::Kind::Number:
      // The number is rebuilt from its written text rather than a converted value, and the node's
      // position is passed along.
      return json::number(node.text, json::Position{node.line, node.column});
    case Node::Kind::String:
      return node.text;
    case Node::Kind::Array: {
      auto array = nlohmann::ordered_json::array();
      for (const Node& item : node.items) array.push_back(to_json(item));
      return array;
    }
    case Node::Kind::Object: {
      auto object = nlohmann::ordered_json::object();
      // operator[] on an existing key assigns in place, so a repeated key keeps its first position
      // and takes the last value.
      for (const auto& [key, value] : node.members) object[key] = to_json(value);
      return object;
    }
  }
  return nullptr;
}

template <>
nlohmann::ordered_json decode<nlohmann::ordered_json>(std::span<const unsigned char> body) {
  // Raw JSON bodies skip parse_document and the Node tree entirely.
  return json::parse(strings::text_of(body));
}

}  // namespace net::records
