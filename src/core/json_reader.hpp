#pragma once

// The tokenizer under every JSON text the program reads from outside (core/json.hpp builds
// values from it, net/json_tree.hpp the records' trees). It checks the text as it goes and tells
// a handler what it finds, in text order, with the place where each value starts, so that each
// builder keeps only what it needs and every text is held to the same rules and the same
// messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace json {

// Nesting is limited far above any real data, so that no value read can make the recursive work
// done on it later (copying, writing it back) run off the stack.
inline constexpr std::size_t MAX_DEPTH = 512;

// Lines and columns count from 1; a column counts bytes.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// What read() finds. A container's members come between its begin and its end; in an object,
// each value comes right after its key. A handler may throw to stop the reading (fail_at() for a
// value that it refuses).
class Handler {
 public:
  virtual void null(Position at) = 0;
  virtual void boolean(bool value, Position at) = 0;
  // `text` is the number as written, valid by JSON's grammar; it points into the text read.
  virtual void number(std::string_view text, Position at) = 0;
  virtual void string(std::string&& value, Position at) = 0;
  virtual void begin_array(Position at) = 0;
  virtual void end_array() = 0;
  virtual void begin_object(Position at) = 0;
  virtual void key(std::string&& name) = 0;
  virtual void end_object() = 0;

 protected:
  ~Handler() = default;
};

// Reads `text`, which must be one JSON value (well-formed UTF-8 in its strings, nested at most
// MAX_DEPTH deep) and nothing else, not even a byte order mark. Throws an InstallerError of the
// kind Decode naming the fault and its line and column: the text itself is never quoted.
void read(std::string_view text, Handler& handler);

// Throws the decode error: `message` and "at line L column C".
[[noreturn]] void fail_at(Position at, std::string_view message);

}  // namespace json
