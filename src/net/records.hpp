#pragma once

// The strict reader of the remote services' JSON records: keys a record does not name are
// skipped; a missing key, a key of the record given twice in one object, or a value of the
// wrong type (a number out of the field's range included) fails with a message naming the
// record ("struct LoaderVersion"), the field and the line and column where it stands.
//
// A record type gets its mapping beside its own definition: an overload
//   void read(const net::records::Node&, Record&, const net::records::Place&);
// in the record's namespace, which names the record and reads each field with field() or
// optional_field(). decode<T> then works for the record and for arrays of it.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/json_tree.hpp"
#include "net/rfc3339.hpp"

namespace net::records {

// Where a value sits, for messages: the field of a record, or nothing for a top-level value.
struct Place {
  std::string_view record;
  std::string_view field;

  std::string describe() const;
};

[[noreturn]] void invalid_type(const Node& node, std::string_view expected, const Place& place);

// The members of one record's object, looked up by field with the strict rules.
class ObjectReader {
 public:
  // `record` is the name messages give it ("struct LoaderVersion"); fails unless `node` is an
  // object.
  ObjectReader(const Node& node, std::string_view record, const Place& place);

  // The field's value; nullptr when it is absent.
  const Node* find(std::string_view field) const;
  const Node& require(std::string_view field) const;

  Place place(std::string_view field) const { return Place{record_, field}; }

 private:
  const Node& node_;
  std::string_view record_;
};

void read(const Node& node, std::string& out, const Place& place);
void read(const Node& node, bool& out, const Place& place);
void read(const Node& node, std::uint32_t& out, const Place& place);
void read(const Node& node, std::int32_t& out, const Place& place);
void read(const Node& node, std::chrono::system_clock::time_point& out, const Place& place);

template <typename T>
void read(const Node& node, std::vector<T>& out, const Place& place) {
  if (node.kind != Node::Kind::Array) invalid_type(node, "a sequence", place);
  out.clear();
  out.reserve(node.items.size());
  for (const Node& item : node.items) read(item, out.emplace_back(), place);
}

// A generic value, with its key order; a repeated key keeps its first place and last value.
nlohmann::ordered_json to_json(const Node& node);

template <typename T>
void field(const ObjectReader& object, std::string_view name, T& out) {
  read(object.require(name), out, object.place(name));
}

// A field that may be missing or null.
template <typename T>
void optional_field(const ObjectReader& object, std::string_view name, std::optional<T>& out) {
  const Node* value = object.find(name);
  if (value == nullptr || value->kind == Node::Kind::Null) {
    out.reset();
    return;
  }
  read(*value, out.emplace(), object.place(name));
}

// Decodes `body` (JSON text) into T; throws an InstallerError of the kind Decode.
template <typename T>
T decode(std::span<const unsigned char> body) {
  const Node root = parse_document(body);
  T value{};
  read(root, value, Place{});
  return value;
}
// Generic values keep their key order; a repeated key keeps its first place and last value.
template <>
nlohmann::ordered_json decode<nlohmann::ordered_json>(std::span<const unsigned char> body);

}  // namespace net::records
