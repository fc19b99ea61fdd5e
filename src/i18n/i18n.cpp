/*
 * Parses the embedded locale tables into a catalogue on first use. It resolves a key by walking
 * from the asked locale through its parent codes to English, then fills "%{name}" placeholders.
 * The current locale is a shared string, replaced whole under a mutex. translate() falls back to
 * the key itself when no locale in the chain has it.
 */
#include "i18n/i18n.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_map>
#include <utility>

#include "embedded/locales.hpp"

namespace i18n {

namespace {

using Messages = std::unordered_map<std::string, std::string>;
using MessageCatalogue = std::unordered_map<std::string, Messages>;

// The locales that are tried last, whatever the locale asked for.
constexpr std::string_view FALLBACK_LOCALES[] = {"en"};

// The locales a lookup for `locale` tries, in order: the locale itself, its parent locales
// ("zh-Hant-TW", "zh-Hant", "zh"), then the fallback locales.
std::vector<std::string_view> lookup_chain(std::string_view locale) {
  // For example, "zh-Hant-TW" gives "zh-Hant-TW", "zh-Hant", "zh", "en". "en" gives "en" twice,
  // and "" gives "", "en".
  std::vector<std::string_view> chain{locale};
  std::string_view code = locale;
  for (auto hyphen = code.rfind('-'); hyphen != std::string_view::npos; hyphen = code.rfind('-')) {
    code = code.substr(0, hyphen);
    while (code.ends_with('-')) code.remove_suffix(1);
    chain.push_back(code);
  }
  chain.insert(chain.end(), std::begin(FALLBACK_LOCALES), std::end(FALLBACK_LOCALES));
  return chain;
}

// Replaced whole, never edited: a reader copies the pointer and keeps one code for a whole text.
// A plain mutex around the pointer copy, because the standard library's atomic shared pointer
// hides its lock from the thread checker.
std::mutex current_locale_mutex;
// Starts as "en", so lookups made before set_current_locale() use English.
std::shared_ptr<const std::string> current_locale = std::make_shared<const std::string>("en");

// The caller's copy of the pointer keeps its string alive even if the locale is replaced
// meanwhile.
std::shared_ptr<const std::string> load_current_locale() {
  std::lock_guard lock(current_locale_mutex);
  return current_locale;
}

// Each table must be one JSON object whose values are all strings; bad JSON or a value that is not
// a string makes nlohmann throw.
Messages parse_locale(std::span<const unsigned char> data) {
  auto table = nlohmann::json::parse(data.begin(), data.end());
  Messages messages;
  messages.reserve(table.size());
  for (auto& [key, text] : table.items()) messages.emplace(key, text.get<std::string>());
  return messages;
}

const MessageCatalogue& catalogue() {
  // A function-local static is built once, even with several threads. If building throws, the next
  // call tries again.
  static const MessageCatalogue built = [] {
    MessageCatalogue result;
    for (auto [code, data] : resources::locale_files()) result.emplace(code, parse_locale(data));
    return result;
  }();
  return built;
}

}  // namespace

std::optional<std::string> lookup_message(std::string_view locale, std::string_view key) {
  const auto& locales = catalogue();
  // Only an exact code matches, with case as written.
  auto messages = locales.find(std::string(locale));
  if (messages == locales.end()) return std::nullopt;
  auto text = messages->second.find(std::string(key));
  if (text == messages->second.end()) return std::nullopt;
  return text->second;
}

void for_each_message(std::string_view locale,
                      const std::function<void(std::string_view text)>& visit) {
  const auto& locales = catalogue();
  for (std::string_view code : lookup_chain(locale)) {
    auto messages = locales.find(std::string(code));
    if (messages == locales.end()) continue;
    // Within a locale, texts come in the unordered map's order, and keys are not passed.
    for (const auto& [key, text] : messages->second) visit(text);
  }
}

InstallerError translated_error(std::string_view key, const std::vector<Arg>& args) {
  return InstallerError::from_message(translate(key, args));
}

std::optional<std::string> try_translate(std::string_view locale, std::string_view key) {
  for (std::string_view code : lookup_chain(locale)) {
    // The first code in the chain that has the key wins.
    if (auto text = lookup_message(code, key)) return text;
  }
  return std::nullopt;
}

// "Copied %{n} of %{total}" with names {n, total} and values {3, 7} gives "Copied 3 of 7". An
// unknown name stays as "%{x}". An unclosed "%{" ends the scan, and the rest is copied as is.
// Values are not scanned again. Among duplicate names, the first wins.
std::string fill_placeholders(std::string_view text, const std::vector<std::string_view>& names,
                              const std::vector<std::string_view>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto start = text.find("%{", pos);
    if (start == std::string_view::npos) break;
    auto end = text.find('}', start + 2);
    if (end == std::string_view::npos) break;
    out.append(text, pos, start - pos);
    std::string_view name = text.substr(start + 2, end - start - 2);
    // A name without a value (lists of unequal length) stays unfilled rather than reading past
    // the values.
    auto named = names.begin() + std::min(names.size(), values.size());
    auto found = std::find(names.begin(), named, name);
    if (found != named) {
      out.append(values[found - names.begin()]);
    } else {
      out.append(text, start, end + 1 - start);
    }
    pos = end + 1;
  }
  out.append(text, pos);
  return out;
}

std::string translate(std::string_view key, const std::vector<Arg>& args,
                      std::optional<std::string_view> locale) {
  // The pointer is held for the whole call, so the view of its string stays valid if the locale is
  // replaced meanwhile.
  auto current = load_current_locale();
  std::string text =
      try_translate(locale ? *locale : std::string_view(*current), key).value_or(std::string(key));
  if (args.empty()) return text;
  // These views point into the strings of `args`, which outlive this call.
  std::vector<std::string_view> names;
  std::vector<std::string_view> values;
  for (const auto& arg : args) {
    names.push_back(arg.name);
    values.push_back(arg.value);
  }
  return fill_placeholders(text, names, values);
}

void set_current_locale(std::string_view locale) {
  // Made before the lock is taken. The lock is released before `replacement`, now holding the old
  // string, is destroyed.
  auto replacement = std::make_shared<const std::string>(locale);
  std::lock_guard lock(current_locale_mutex);
  current_locale.swap(replacement);
}

std::string get_current_locale() { return *load_current_locale(); }

std::vector<std::string> list_locales() {
  std::vector<std::string> codes;
  for (const auto& [code, messages] : catalogue()) codes.push_back(code);
  // Sorted because the catalogue's map has no fixed order.
  std::sort(codes.begin(), codes.end());
  return codes;
}

}  // namespace i18n
