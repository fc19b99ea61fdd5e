#pragma once

// What the command line asked for, as plain values: filled by the parser, then moved into the
// install task, which may outlive the parser's own objects.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ui::cli {

class Matches {
 public:
  // Options with a value, given or defaulted, by long name; the value's bytes as typed.
  std::map<std::string, std::string, std::less<>> values;
  // Flags by long name: true when given.
  std::map<std::string, bool, std::less<>> flags;
  // The subcommand given after this command's options, if any.
  std::string subcommand_name;
  std::shared_ptr<const Matches> subcommand_matches;

  // This command's matches for the subcommand `name`, when it is the one given.
  const Matches* subcommand(std::string_view name) const;

  std::optional<std::string> get_text(std::string_view name) const;
  std::optional<std::filesystem::path> get_path(std::string_view name) const;
  // Flags, and the options whose value is "true" or "false".
  bool get_bool(std::string_view name) const;
  // The value was checked to be a decimal number in range when it was parsed.
  std::optional<std::uint32_t> get_u32(std::string_view name) const;
};

}  // namespace ui::cli
