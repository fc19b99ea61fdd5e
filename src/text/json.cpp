#include "text/json.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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

using Json = nlohmann::ordered_json;
using Object = Json::object_t;

// The library's own builder finds each key of an ordered object by walking the keys before it,
// so that an object of N keys costs N^2, and its members, whose keys are const, are copied
// whole, values and all, each time their storage grows. This one gathers an open object's
// members where they can be moved, with an index of their keys once there are more than a few,
// and moves them into the object when it closes. The value is the library's own: keys in the
// order read, and a key given twice keeps its first place and takes its last value.
class OrderedBuilder {
 public:
  explicit OrderedBuilder(Json& root) : root_(root) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(Json::number_integer_t value) { return add(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return add(value); }
  bool string(std::string& value) { return add(std::move(value)); }
  bool binary(Json::binary_t& value) { return add(std::move(value)); }

  bool start_object(std::size_t) {
    open_.emplace_back(place(Json::value_t::object));
    return true;
  }
  bool start_array(std::size_t) {
    open_.emplace_back(place(Json::value_t::array));
    return true;
  }
  bool end_object() {
    Open& object = open_.back();
    Object& members = *object.value->get_ptr<Object*>();
    members.reserve(object.members.size());
    for (auto& [name, value] : object.members)
      members.emplace_back(std::move(name), std::move(value));
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool key(std::string& name) {
    Open& object = open_.back();
    Members& members = object.members;
    if (!object.keys && members.size() < INDEXED_FROM) {
      for (auto& member : members) {
        if (member.first == name) {
          member_ = &member.second;
          return true;
        }
      }
      members.emplace_back(std::move(name), nullptr);
      member_ = &members.back().second;
      return true;
    }
    if (!object.keys) object.keys = index_of(members);
    members.emplace_back(std::move(name), nullptr);
    const auto [known, added] = object.keys->insert(members.size() - 1);
    if (!added) members.pop_back();
    member_ = &members[*known].second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Most objects hold a few keys, which are walked rather than indexed.
  static constexpr std::size_t INDEXED_FROM = 16;

  using Members = std::vector<std::pair<std::string, Json>>;

  // Positions in an open object's members, hashed and compared by their key.
  struct KeyHash {
    const Members* members;
    std::size_t operator()(std::size_t at) const {
      return std::hash<std::string>{}((*members)[at].first);
    }
  };
  struct KeyEqual {
    const Members* members;
    bool operator()(std::size_t a, std::size_t b) const {
      return (*members)[a].first == (*members)[b].first;
    }
  };
  using KeyIndex = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

  struct Open {
    explicit Open(Json* value) : value(value) {}
    Json* value;
    Members members;
    std::unique_ptr<KeyIndex> keys;
  };

  static std::unique_ptr<KeyIndex> index_of(const Members& members) {
    auto keys =
        std::make_unique<KeyIndex>(members.size() * 2, KeyHash{&members}, KeyEqual{&members});
    for (std::size_t at = 0; at < members.size(); ++at) keys->insert(at);
    return keys;
  }

  template <class Value>
  bool add(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }

  // A value's place stays where it is while the value is open: nothing is added beside it
  // until it is closed.
  template <class Value>
  Json* place(Value&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& elements = *parent.get_ptr<Json::array_t*>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *member_ = Json(std::forward<Value>(value));
    return member_;
  }

  Json& root_;
  // A deque, so that an index keeps pointing at its members while deeper values open.
  std::deque<Open> open_;
  Json* member_ = nullptr;
};

}  // namespace

nlohmann::ordered_json parse(std::string_view text) {
  check_depth(text);
  try {
    Json value;
    OrderedBuilder builder(value);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return value;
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
