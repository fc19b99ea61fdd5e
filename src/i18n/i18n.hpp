#pragma once

// Message lookup: every user-facing text of the window and the installation actions comes
// from a dotted key, looked up in the current locale, then its parent locales, then English.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace i18n {

// A named value for a "%{name}" placeholder, turned into text when it is made.
struct Arg {
  template <typename T>
  Arg(std::string_view name, const T& value) : name(name), value(fmt::format("{}", value)) {}

  std::string_view name;
  std::string value;
};

// The text of `key` in `locale` (the current locale when none is given), placeholders filled;
// the key itself when no locale of the chain has it. Never fails.
std::string translate(std::string_view key, const std::vector<Arg>& args = {},
                      std::optional<std::string_view> locale = std::nullopt);

// The error that reports the text of `key` in the current locale, placeholders filled.
InstallerError translated_error(std::string_view key, const std::vector<Arg>& args = {});

// The text for `locale` or the locales it falls back to.
std::optional<std::string> try_translate(std::string_view locale, std::string_view key);
// The text of exactly `locale`; builds the catalogue on the first call of the process.
std::optional<std::string> lookup_message(std::string_view locale, std::string_view key);
std::string fill_placeholders(std::string_view text, const std::vector<std::string_view>& names,
                              const std::vector<std::string_view>& values);

void set_current_locale(std::string_view locale);
std::string get_current_locale();
// Hands `visit` every text a lookup for `locale` may give (those of the locale and of the
// locales it falls back to), placeholders unfilled.
void for_each_message(std::string_view locale,
                      const std::function<void(std::string_view text)>& visit);

// The catalogue's locale codes in ascending byte order.
std::vector<std::string> list_locales();

}  // namespace i18n
