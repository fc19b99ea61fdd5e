#include "net/records.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "excerpt.hpp"
#include "json.hpp"
#include "net/manifest.hpp"
#include "net/maven.hpp"
#include "net/meta.hpp"
#include "utf8.hpp"

namespace net::records {

namespace {

// A parsed JSON value that remembers where it stood and keeps every member of an object,
// repeated keys included, so the record readers can tell a repeated key from a single one.
struct Node {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::size_t line = 1;
  std::size_t column = 1;
  bool boolean = false;
  std::string text;  // a string's value, or a number as written
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

std::string at(std::size_t line, std::size_t column) {
  return fmt::format("at line {} column {}", line, column);
}

[[noreturn]] void fail_at(const Node& node, std::string_view message) {
  throw DecodeError{fmt::format("{} {}", message, at(node.line, node.column))};
}

class Parser {
 public:
  explicit Parser(std::span<const unsigned char> input) : input_(input) {}

  Node parse_document() {
    skip_whitespace();
    Node value = parse_value(0);
    skip_whitespace();
    if (pos_ != input_.size()) fail("trailing characters");
    return value;
  }

 private:
  static constexpr int MAX_DEPTH = 128;

  [[noreturn]] void fail(std::string_view message) const {
    throw DecodeError{fmt::format("{} {}", message, at(line_, column_))};
  }

  bool at_end() const { return pos_ >= input_.size(); }
  unsigned char peek() const { return input_[pos_]; }

  unsigned char next() {
    const unsigned char c = input_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    return c;
  }

  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      next();
  }

  void expect_word(std::string_view word) {
    const std::size_t line = line_;
    const std::size_t column = column_;
    for (char c : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (next() != static_cast<unsigned char>(c)) {
        throw DecodeError{fmt::format("expected value {}", at(line, column))};
      }
    }
  }

  Node parse_value(int depth) {
    if (at_end()) fail("EOF while parsing a value");
    Node node;
    node.line = line_;
    node.column = column_;
    switch (peek()) {
      case 'n':
        expect_word("null");
        break;
      case 't':
        expect_word("true");
        node.kind = Node::Kind::Boolean;
        node.boolean = true;
        break;
      case 'f':
        expect_word("false");
        node.kind = Node::Kind::Boolean;
        break;
      case '"':
        node.kind = Node::Kind::String;
        node.text = parse_string();
        break;
      case '[':
        if (depth >= MAX_DEPTH) fail("recursion limit exceeded");
        node.kind = Node::Kind::Array;
        parse_array(node, depth + 1);
        break;
      case '{':
        if (depth >= MAX_DEPTH) fail("recursion limit exceeded");
        node.kind = Node::Kind::Object;
        parse_object(node, depth + 1);
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          node.kind = Node::Kind::Number;
          node.text = parse_number();
        } else {
          fail("expected value");
        }
    }
    return node;
  }

  void parse_array(Node& node, int depth) {
    next();
    skip_whitespace();
    if (!at_end() && peek() == ']') {
      next();
      return;
    }
    while (true) {
      skip_whitespace();
      node.items.push_back(parse_value(depth));
      skip_whitespace();
      if (at_end()) fail("EOF while parsing a list");
      const unsigned char c = next();
      if (c == ']') return;
      if (c != ',') fail("expected `,` or `]`");
    }
  }

  void parse_object(Node& node, int depth) {
    next();
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      next();
      return;
    }
    while (true) {
      skip_whitespace();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() != '"') fail("key must be a string");
      std::string key = parse_string();
      skip_whitespace();
      if (at_end() || next() != ':') fail("expected `:`");
      skip_whitespace();
      node.members.emplace_back(std::move(key), parse_value(depth));
      skip_whitespace();
      if (at_end()) fail("EOF while parsing an object");
      const unsigned char c = next();
      if (c == '}') return;
      if (c != ',') fail("expected `,` or `}`");
    }
  }

  std::string parse_number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t first = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') next();
      if (pos_ == first) fail("invalid number");
    };
    if (peek() == '-') next();
    if (!at_end() && peek() == '0') {
      next();
    } else {
      digits();
    }
    if (!at_end() && peek() == '.') {
      next();
      digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      next();
      if (!at_end() && (peek() == '+' || peek() == '-')) next();
      digits();
    }
    return std::string(reinterpret_cast<const char*>(input_.data()) + start, pos_ - start);
  }

  std::uint32_t parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail("EOF while parsing a string");
      const unsigned char c = next();
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        value |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        value |= c - 'A' + 10;
      } else {
        fail("invalid escape");
      }
    }
    return value;
  }

  std::uint32_t parse_escaped_code_point() {
    const std::uint32_t unit = parse_hex4();
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail("lone trailing surrogate in hex escape");
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    if (at_end() || next() != '\\' || at_end() || next() != 'u') {
      fail("lone leading surrogate in hex escape");
    }
    const std::uint32_t trail = parse_hex4();
    if (trail < 0xDC00 || trail > 0xDFFF) fail("lone leading surrogate in hex escape");
    return 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
  }

  // Copies the UTF-8 sequence whose lead byte was just read, refusing what is not valid UTF-8;
  // the position reported is that of the byte that broke the sequence.
  void copy_utf8_sequence(std::string& out, unsigned char lead) {
    const std::string_view rest(reinterpret_cast<const char*>(input_.data()) + pos_ - 1,
                                input_.size() - pos_ + 1);
    const utf8::Sequence sequence = utf8::first_sequence(rest);
    out += static_cast<char>(lead);
    for (std::size_t i = 1; i < sequence.length; ++i) out += static_cast<char>(next());
    if (!sequence.valid) fail("invalid unicode code point");
  }

  std::string parse_string() {
    next();
    std::string out;
    while (true) {
      if (at_end()) fail("EOF while parsing a string");
      const unsigned char c = next();
      if (c == '"') return out;
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        copy_utf8_sequence(out, c);
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) fail("EOF while parsing a string");
      switch (next()) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          utf8::append_code_point(out, parse_escaped_code_point());
          break;
        default:
          fail("invalid escape");
      }
    }
  }

  std::span<const unsigned char> input_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

// The value as the messages name it: kind, and the value itself for scalars, as messages quote
// a server's text.
std::string unexpected(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Boolean:
      return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Number:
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

// Where a value sits, for messages: the field of a record, or nothing for a top-level value.
struct Place {
  std::string_view record;
  std::string_view field;

  std::string describe() const {
    if (field.empty()) return {};
    return fmt::format(" in field `{}` of {}", field, record);
  }
};

[[noreturn]] void invalid_type(const Node& node, std::string_view expected, const Place& place) {
  fail_at(node, fmt::format("invalid type: {}, expected {}{}", unexpected(node), expected,
                            place.describe()));
}

// The members of one record's object, looked up by field with the strict rules.
class ObjectReader {
 public:
  ObjectReader(const Node& node, std::string_view record, const Place& place)
      : node_(node), record_(record) {
    if (node.kind != Node::Kind::Object) invalid_type(node, record, place);
  }

  // The field's value; nullptr when it is absent.
  const Node* find(std::string_view field) const {
    const Node* found = nullptr;
    for (const auto& [key, value] : node_.members) {
      if (key != field) continue;
      if (found != nullptr) {
        fail_at(value, fmt::format("duplicate field `{}` in {}", field, record_));
      }
      found = &value;
    }
    return found;
  }

  const Node& require(std::string_view field) const {
    const Node* value = find(field);
    if (value == nullptr) fail_at(node_, fmt::format("missing field `{}` in {}", field, record_));
    return *value;
  }

  Place place(std::string_view field) const { return Place{record_, field}; }
  std::string_view record() const { return record_; }

 private:
  const Node& node_;
  std::string_view record_;
};

void read(const Node& node, std::string& out, const Place& place) {
  if (node.kind != Node::Kind::String) invalid_type(node, "a string", place);
  out = node.text;
}

void read(const Node& node, bool& out, const Place& place) {
  if (node.kind != Node::Kind::Boolean) invalid_type(node, "a boolean", place);
  out = node.boolean;
}

template <typename Int>
void read_integer(const Node& node, Int& out, std::string_view expected, const Place& place) {
  if (node.kind != Node::Kind::Number || node.text.find_first_of(".eE") != std::string::npos) {
    invalid_type(node, expected, place);
  }
  Int value{};
  const auto [end, error] =
      std::from_chars(node.text.data(), node.text.data() + node.text.size(), value);
  if (error != std::errc() || end != node.text.data() + node.text.size()) {
    fail_at(node, fmt::format("invalid value: integer `{}`, expected {}{}", excerpt::of(node.text),
                              expected, place.describe()));
  }
  out = value;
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
      // A number past a double's range is the one number that the library refuses.
      try {
        return json::parse(node.text);
      } catch (const json::ParseError& error) {
        fail_at(node, error.what());
      }
    case Node::Kind::String:
      return node.text;
    case Node::Kind::Array: {
      auto array = nlohmann::ordered_json::array();
      for (const Node& item : node.items) array.push_back(to_json(item));
      return array;
    }
    case Node::Kind::Object: {
      auto object = nlohmann::ordered_json::object();
      for (const auto& [key, value] : node.members) object[key] = to_json(value);
      return object;
    }
  }
  return nullptr;
}

template <typename T>
void read(const Node& node, std::vector<T>& out, const Place& place);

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

void read(const Node& node, meta::LoaderVersion& out, const Place& place) {
  const ObjectReader object(node, "struct LoaderVersion", place);
  field(object, "version", out.version);
  field(object, "stable", out.stable);
  field(object, "maven", out.maven);
  field(object, "separator", out.separator);
  field(object, "build", out.build);
}

void read(const Node& node, meta::IntermediaryVersion& out, const Place& place) {
  const ObjectReader object(node, "struct IntermediaryVersion", place);
  field(object, "version", out.version);
  field(object, "stable", out.stable);
  field(object, "maven", out.maven);
}

void read(const Node& node, meta::IntermediaryGenerations& out, const Place& place) {
  const ObjectReader object(node, "struct IntermediaryGenerations", place);
  field(object, "latestIntermediaryGeneration", out.latestIntermediaryGeneration);
  field(object, "stableIntermediaryGeneration", out.stableIntermediaryGeneration);
}

void read(const Node& node, meta::ProfileJsonLibrary& out, const Place& place) {
  const ObjectReader object(node, "struct ProfileJsonLibrary", place);
  field(object, "name", out.name);
  field(object, "url", out.url);
}

void read(const Node& node, manifest::LatestVersions& out, const Place& place) {
  const ObjectReader object(node, "struct LatestVersions", place);
  field(object, "release", out.release);
  field(object, "snapshot", out.snapshot);
  field(object, "old_beta", out.old_beta);
  field(object, "old_alpha", out.old_alpha);
  field(object, "classic_server", out.classic_server);
  field(object, "alpha_server", out.alpha_server);
  field(object, "pending", out.pending);
}

void read(const Node& node, manifest::MinecraftVersion& out, const Place& place) {
  const ObjectReader object(node, "struct MinecraftVersion", place);
  field(object, "id", out.id);
  field(object, "type", out.type);
  field(object, "url", out.url);
  field(object, "releaseTime", out.releaseTime);
  field(object, "details", out.details);
}

void read(const Node& node, manifest::VersionManifest& out, const Place& place) {
  const ObjectReader object(node, "struct VersionManifest", place);
  field(object, "latest", out.latest);
  field(object, "versions", out.versions);
}

void read(const Node& node, manifest::VersionDownload& out, const Place& place) {
  const ObjectReader object(node, "struct VersionDownload", place);
  field(object, "sha1", out.sha1);
  field(object, "size", out.size);
  field(object, "url", out.url);
}

void read(const Node& node, manifest::VersionDownloads& out, const Place& place) {
  const ObjectReader object(node, "struct VersionDownloads", place);
  optional_field(object, "client", out.client);
  optional_field(object, "server", out.server);
}

void read(const Node& node, manifest::VersionDetails& out, const Place& place) {
  const ObjectReader object(node, "struct VersionDetails", place);
  const Node* libraries = object.find("libraries");
  out.libraries = libraries == nullptr ? nlohmann::ordered_json() : to_json(*libraries);
  field(object, "normalizedVersion", out.normalizedVersion);
  field(object, "downloads", out.downloads);
}

void read(const Node& node, maven::MavenVersion& out, const Place& place) {
  const ObjectReader object(node, "struct MavenVersion", place);
  field(object, "isSnapshot", out.isSnapshot);
  field(object, "version", out.version);
}

template <typename T>
void read(const Node& node, std::vector<T>& out, const Place& place) {
  if (node.kind != Node::Kind::Array) invalid_type(node, "a sequence", place);
  out.clear();
  out.reserve(node.items.size());
  for (const Node& item : node.items) read(item, out.emplace_back(), place);
}

bool digits(std::string_view text, std::size_t from, std::size_t count, int& value) {
  if (from + count > text.size()) return false;
  value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                            std::chrono::day(day)};
  // A leap second (60) is accepted as RFC 3339 allows and lands on the next second.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  minutes offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int offset_hours, offset_minutes;
    if (!digits(text, pos + 1, 2, offset_hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = hours(offset_hours) + minutes(offset_minutes);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
  return time_point_cast<system_clock::duration>(local - offset);
}

template <typename T>
T decode(std::span<const unsigned char> body) {
  const Node root = Parser(body).parse_document();
  T value{};
  read(root, value, Place{});
  return value;
}

template <>
nlohmann::ordered_json decode<nlohmann::ordered_json>(std::span<const unsigned char> body) {
  try {
    return json::parse({reinterpret_cast<const char*>(body.data()), body.size()});
  } catch (const json::ParseError& error) {
    throw DecodeError{error.what()};
  }
}

template meta::LoaderVersion decode<meta::LoaderVersion>(std::span<const unsigned char>);
template std::vector<meta::LoaderVersion> decode<std::vector<meta::LoaderVersion>>(
    std::span<const unsigned char>);
template std::vector<meta::IntermediaryVersion> decode<std::vector<meta::IntermediaryVersion>>(
    std::span<const unsigned char>);
template meta::IntermediaryGenerations decode<meta::IntermediaryGenerations>(
    std::span<const unsigned char>);
template std::vector<meta::ProfileJsonLibrary> decode<std::vector<meta::ProfileJsonLibrary>>(
    std::span<const unsigned char>);
template manifest::VersionManifest decode<manifest::VersionManifest>(
    std::span<const unsigned char>);
template manifest::VersionDetails decode<manifest::VersionDetails>(std::span<const unsigned char>);
template maven::MavenVersion decode<maven::MavenVersion>(std::span<const unsigned char>);

}  // namespace net::records
