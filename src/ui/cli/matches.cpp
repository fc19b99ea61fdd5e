/*
 * Reads typed values out of the parsed command-line maps by long name; each getter returns nothing
 * for an absent name instead of throwing.
 */
#include "ui/cli/matches.hpp"

#include <charconv>

namespace ui::cli {

const Matches* Matches::subcommand(std::string_view name) const {
  if (subcommand_matches == nullptr || subcommand_name != name) return nullptr;
  return subcommand_matches.get();
}

std::optional<std::string> Matches::get_text(std::string_view name) const {
  auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

std::optional<std::filesystem::path> Matches::get_path(std::string_view name) const {
  auto text = get_text(name);
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

bool Matches::get_bool(std::string_view name) const {
  // A flag entry wins over a value; a name with no entry, or with any text but "true", reads as
  // false.
  if (auto flag = flags.find(name); flag != flags.end()) return flag->second;
  auto found = values.find(name);
  return found != values.end() && found->second == "true";
}

std::optional<std::uint32_t> Matches::get_u32(std::string_view name) const {
  auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  const std::string& text = found->second;
  std::uint32_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Trailing bytes and values above the 32-bit range, such as "12a" or "4294967296", give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace ui::cli
