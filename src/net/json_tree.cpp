#include "net/json_tree.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "text/utf8.hpp"

namespace net::records {

namespace {

std::string at(std::size_t line, std::size_t column) {
  return fmt::format("at line {} column {}", line, column);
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
  [[noreturn]] void fail(std::string_view message) const {
    throw InstallerError::decode(fmt::format("{} {}", message, at(line_, column_)));
  }

  // The same limit as every other JSON text the program reads, with the same message.
  void check_depth(std::size_t depth) const {
    if (depth >= json::MAX_DEPTH) {
      fail(fmt::format("JSON nested deeper than {} levels", json::MAX_DEPTH));
    }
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
        throw InstallerError::decode(fmt::format("expected value {}", at(line, column)));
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
        check_depth(depth);
        node.kind = Node::Kind::Array;
        parse_array(node, depth + 1);
        break;
      case '{':
        check_depth(depth);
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

}  // namespace

Node parse_document(std::span<const unsigned char> body) { return Parser(body).parse_document(); }

void fail_at(const Node& node, std::string_view message) {
  throw InstallerError::decode(fmt::format("{} {}", message, at(node.line, node.column)));
}

}  // namespace net::records
