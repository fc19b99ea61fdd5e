#include "core/json_reader.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/errors.hpp"
#include "text/utf8.hpp"

namespace json {

namespace {

class Reader {
 public:
  Reader(std::string_view input, Handler& handler) : input_(input), handler_(handler) {}

  void read_document() {
    skip_whitespace();
    read_value(0);
    skip_whitespace();
    if (pos_ != input_.size()) fail("trailing characters");
  }

 private:
  // A fault is named where the piece that cannot be read starts: a value, an escape, a UTF-8
  // sequence, or the byte that stands where a bracket, `,` or `:` was wanted; a text that ends
  // too soon, where it ends. fail() names the byte that the reading stands at.
  [[noreturn]] void fail(std::string_view message) const { fail_at(here(), message); }

  Position here() const { return Position{line_, column_}; }

  bool at_end() const { return pos_ >= input_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(input_[pos_]); }

  unsigned char next() {
    const auto c = static_cast<unsigned char>(input_[pos_++]);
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
    const Position start = here();
    for (const char c : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (next() != static_cast<unsigned char>(c)) fail_at(start, "expected value");
    }
  }

  // The limit is checked as containers open, so that a text nested too deep is refused at its
  // first bracket past the limit, before the rest of it is read.
  void check_depth(std::size_t depth) const {
    if (depth >= MAX_DEPTH) fail(fmt::format("JSON nested deeper than {} levels", MAX_DEPTH));
  }

  void read_value(std::size_t depth) {
    if (at_end()) fail("EOF while parsing a value");
    const Position start = here();
    switch (peek()) {
      case 'n':
        expect_word("null");
        handler_.null(start);
        break;
      case 't':
        expect_word("true");
        handler_.boolean(true, start);
        break;
      case 'f':
        expect_word("false");
        handler_.boolean(false, start);
        break;
      case '"':
        handler_.string(read_string(), start);
        break;
      case '[':
        check_depth(depth);
        handler_.begin_array(start);
        read_array(depth + 1);
        handler_.end_array();
        break;
      case '{':
        check_depth(depth);
        handler_.begin_object(start);
        read_object(depth + 1);
        handler_.end_object();
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          handler_.number(read_number(), start);
        } else {
          fail("expected value");
        }
    }
  }

  void read_array(std::size_t depth) {
    next();
    skip_whitespace();
    if (!at_end() && peek() == ']') {
      next();
      return;
    }
    while (true) {
      skip_whitespace();
      read_value(depth);
      skip_whitespace();
      if (at_end()) fail("EOF while parsing a list");
      if (peek() == ']') break;
      if (peek() != ',') fail("expected `,` or `]`");
      next();
    }
    next();
  }

  void read_object(std::size_t depth) {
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
      handler_.key(read_string());
      skip_whitespace();
      if (at_end() || peek() != ':') fail("expected `:`");
      next();
      skip_whitespace();
      read_value(depth);
      skip_whitespace();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() == '}') break;
      if (peek() != ',') fail("expected `,` or `}`");
      next();
    }
    next();
  }

  std::string_view read_number() {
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
    return input_.substr(start, pos_ - start);
  }

  // The four digits of an escape that starts at `escape`.
  std::uint32_t read_hex4(Position escape) {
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
        fail_at(escape, "invalid escape");
      }
    }
    return value;
  }

  // After "\u": the code point of the escape that starts at `escape`, and of the one that must
  // follow it when it is a leading surrogate.
  std::uint32_t read_escaped_code_point(Position escape) {
    const std::uint32_t unit = read_hex4(escape);
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail_at(escape, "lone trailing surrogate in hex escape");
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    const Position second = here();
    if (at_end() || next() != '\\' || at_end() || next() != 'u') {
      fail_at(escape, "lone leading surrogate in hex escape");
    }
    const std::uint32_t trail = read_hex4(second);
    if (trail < 0xDC00 || trail > 0xDFFF) fail_at(escape, "lone leading surrogate in hex escape");
    return 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
  }

  // Copies the UTF-8 sequence that starts where the reading stands, refusing what is not valid
  // UTF-8.
  void copy_utf8_sequence(std::string& out) {
    const Position start = here();
    const utf8::Sequence sequence = utf8::first_sequence(input_.substr(pos_));
    if (!sequence.valid) fail_at(start, "invalid unicode code point");
    out.append(input_.substr(pos_, sequence.length));
    pos_ += sequence.length;
    column_ += sequence.length;
  }

  // Copies the bytes from where the reading stands that stand for themselves in a string: ASCII
  // but for the controls, the quote and the backslash, so never a line break.
  void copy_plain_run(std::string& out) {
    const std::size_t start = pos_;
    while (!at_end() && peek() >= 0x20 && peek() < 0x80 && peek() != '"' && peek() != '\\') ++pos_;
    column_ += pos_ - start;
    out.append(input_.substr(start, pos_ - start));
  }

  std::string read_string() {
    next();
    std::string out;
    while (true) {
      if (at_end()) fail("EOF while parsing a string");
      const unsigned char c = peek();
      if (c == '"') {
        next();
        return out;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        copy_utf8_sequence(out);
        continue;
      }
      if (c != '\\') {
        copy_plain_run(out);
        continue;
      }
      const Position escape = here();
      next();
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
          utf8::append_code_point(out, read_escaped_code_point(escape));
          break;
        default:
          fail_at(escape, "invalid escape");
      }
    }
  }

  std::string_view input_;
  Handler& handler_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

}  // namespace

void read(std::string_view text, Handler& handler) { Reader(text, handler).read_document(); }

void fail_at(Position at, std::string_view message) {
  throw InstallerError::decode(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

}  // namespace json
