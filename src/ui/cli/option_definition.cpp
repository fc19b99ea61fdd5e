/*
 * Lists the allowed values for each kind of option and checks a typed value against its kind,
 * returning the reason for a refusal as text.
 */
#include "ui/cli/option_definition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "net/meta.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace ui::cli {

namespace {

std::string describe_possible_values(ValueKind kind) {
  return fmt::format("[possible values: {}]", fmt::join(possible_values(kind), ", "));
}

}  // namespace

std::vector<std::string> possible_values(ValueKind kind) {
  switch (kind) {
    case ValueKind::Boolean:
      return {"true", "false"};
    case ValueKind::LoaderType: {
      std::vector<std::string> names;
      // Loader names come in the order of net::meta::LOADERS.
      for (const auto& loader : net::meta::LOADERS) names.emplace_back(loader.path_name);
      return names;
    }
    default:
      return {};
  }
}

std::optional<std::string> check_value(ValueKind kind, std::string_view value) {
  switch (kind) {
    case ValueKind::Path:
      if (value.empty()) return "a value is required but none was supplied (an empty path)";
      return std::nullopt;
    case ValueKind::Text:
      if (!utf8::is_valid(value)) return "invalid UTF-8 was detected in the value";
      return std::nullopt;
    case ValueKind::Boolean:
      if (value == "true" || value == "false") return std::nullopt;
      return fmt::format("invalid value '{}' {}", value, describe_possible_values(kind));
    case ValueKind::U32: {
      std::uint32_t number = 0;
      const char* end = value.data() + value.size();
      // Every byte must be an ASCII digit and the whole text must parse: "42" passes, while "",
      // "4a" and "4294967296" (one past the maximum, out of range for from_chars) are refused.
      const bool digits_only =
          !value.empty() &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      const auto [stop, error] = std::from_chars(value.data(), end, number);
      if (digits_only && error == std::errc() && stop == end) return std::nullopt;
      return fmt::format("invalid value '{}': expected a whole number from 0 to {}", value,
                         std::numeric_limits<std::uint32_t>::max());
    }
    case ValueKind::LoaderType: {
      const auto values = possible_values(kind);
      // Only the lowered copy is compared; the value itself stays as typed, and the refusal
      // message quotes it unchanged.
      const std::string lower = ascii::to_lower(value);
      if (std::find(values.begin(), values.end(), lower) != values.end()) return std::nullopt;
      return fmt::format("invalid value '{}' {}", value, describe_possible_values(kind));
    }
    case ValueKind::Flag:
      return std::nullopt;
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

}  // namespace ui::cli
