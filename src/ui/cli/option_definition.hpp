#pragma once

// What an option of the command tree is: its names, the kind of value it takes and its help.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui::cli {

enum class ValueKind {
  Path,        // any non-empty bytes, UTF-8 or not
  Text,        // valid UTF-8, possibly empty
  Boolean,     // exactly "true" or "false"
  U32,         // decimal, 0 to 4294967295
  LoaderType,  // a loader's path name in any letter case, kept as typed
  Flag,        // no value
};

// How an option is named, checked and shown in the help.
struct OptionDefinition {
  char short_name = '\0';
  std::string long_name{};
  std::vector<std::string> visible_aliases{};
  std::vector<std::string> hidden_aliases{};
  std::string value_name{};
  ValueKind kind = ValueKind::Text;
  std::optional<std::string> default_value{};  // filled from the bound field
  std::string help{};
  bool required = false;
  bool positional = false;
};

// The values the help lists for a kind; empty when any value of the kind goes.
std::vector<std::string> possible_values(ValueKind kind);

// Why `value` is refused for `kind`; nothing when it is accepted.
std::optional<std::string> check_value(ValueKind kind, std::string_view value);

}  // namespace ui::cli
