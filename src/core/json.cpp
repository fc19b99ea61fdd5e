#include "core/json.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace json {

namespace {

using Json = nlohmann::ordered_json;
using Object = Json::object_t;

// An integer without fraction or exponent, when it fits.
template <class Integer>
std::optional<Integer> integer_of(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The library's own builder finds each key of an ordered object by walking the keys before it,
// so that an object of N keys costs N^2, and its members, whose keys are const, are copied
// whole, values and all, each time their storage grows. This one gathers an open object's
// members where they can be moved, with an index of their keys once there are more than a few,
// and moves them into the object when it closes. The value is the library's own: keys in the
// order read, and a key given twice keeps its first place and takes its last value.
class OrderedBuilder final : public Handler {
 public:
  explicit OrderedBuilder(Json& root) : root_(root) {}

  void null(Position) override { place(nullptr); }
  void boolean(bool value, Position) override { place(value); }
  void number(std::string_view text, Position at) override { place(json::number(text, at)); }
  void string(std::string&& value, Position) override { place(std::move(value)); }

  void begin_object(Position) override { open_.emplace_back(place(Json::value_t::object)); }
  void begin_array(Position) override { open_.emplace_back(place(Json::value_t::array)); }
  void end_object() override {
    Open& object = open_.back();
    Object& members = *object.value->get_ptr<Object*>();
    members.reserve(object.members.size());
    for (auto& [name, value] : object.members)
      members.emplace_back(std::move(name), std::move(value));
    open_.pop_back();
  }
  void end_array() override { open_.pop_back(); }

  void key(std::string&& name) override {
    Open& object = open_.back();
    Members& members = object.members;
    if (!object.keys && members.size() < INDEXED_FROM) {
      for (auto& member : members) {
        if (member.first == name) {
          member_ = &member.second;
          return;
        }
      }
      members.emplace_back(std::move(name), nullptr);
      member_ = &members.back().second;
      return;
    }
    if (!object.keys) object.keys = index_of(members);
    members.emplace_back(std::move(name), nullptr);
    const auto [known, added] = object.keys->insert(members.size() - 1);
    if (!added) members.pop_back();
    member_ = &members[*known].second;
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
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  Json value;
  OrderedBuilder builder(value);
  read(text, builder);
  return value;
}

nlohmann::ordered_json number(std::string_view text, Position at) {
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text.front() == '-') {
      if (const auto value = integer_of<std::int64_t>(text)) return *value;
    } else if (const auto value = integer_of<std::uint64_t>(text)) {
      return *value;
    }
  }
  // strtod reads the decimal point of the process's locale, which the user's settings may make a
  // comma; JSON's is always a full stop.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string terminated(text);
  const double value = strtod_l(terminated.c_str(), nullptr, c_locale);
  if (!std::isfinite(value)) fail_at(at, "number out of range");
  return value;
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::exception& error) {
    throw InstallerError::from_json_error(error);
  }
}

}  // namespace json
