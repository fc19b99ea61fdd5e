/*
 * Unit tests for the i18n module. They check the embedded message catalogue against the locale
 * JSON files in the source tree, the locale fallback chain, placeholder filling, and the
 * current-locale setting under concurrent use. Helpers read each locale file, record any top-level
 * key that appears twice, and collect placeholders as multisets so the texts can be compared.
 * Every test that changes the current locale sets it back to "en" before it ends, so later tests
 * start from English.
 */
#include "i18n/i18n.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Kept in byte order, which is the order list_locales is expected to return. "ua" sorts before
// "zh-CN", and Ukrainian is coded "ua", not "uk".
const std::vector<std::string> LOCALES = {"cs", "de", "en",    "fr",   "it",
                                          "ja", "ua", "zh-CN", "zh-TW"};

// The five English keys absent from exactly the locales that lacks_some_keys accepts.
const std::set<std::string> KEYS_MISSING_IN_SOME = {
    "gui.error.loading", "gui.error.loading.minecraft_versions",
    "gui.error.loading.intermediary_versions", "gui.error.loading.loader_versions",
    "gui.dialog.installation_successful.server.message"};

bool lacks_some_keys(const std::string& locale) {
  return locale == "de" || locale == "it" || locale == "ja";
}

// A locale file as written in the tree, read with a check that no key occurs twice (the JSON
// reader alone would keep the last one silently).
struct LocaleFile {
  std::map<std::string, std::string> messages;
  std::vector<std::string> duplicates;
};

// Reads the whole file into a string and parses it with a callback that sees every key event. The
// map then holds one text per key, and the duplicates vector keeps each repeat. get<std::string>
// throws if a value is not a string, so every locale value must be plain text.
LocaleFile read_locale_file(const std::string& locale) {
  std::ifstream in(std::string(QUORVEX_SOURCE_DIR) + "/resources/locales/" + locale + ".json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LocaleFile file;
  std::set<std::string> seen;
  auto note_key = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 means a key of the top-level object; only those keys are checked. A failed insert
    // into seen means the key was already read.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      if (!seen.insert(parsed.get<std::string>()).second)
        file.duplicates.push_back(parsed.get<std::string>());
    }
    // Returning true keeps every parsed value, so the callback only observes.
    return true;
  };
  auto table = nlohmann::json::parse(text, note_key);
  for (auto& [key, value] : table.items()) file.messages[key] = value.get<std::string>();
  return file;
}

// A multiset keeps repeats, so "%{n}/%{n}" yields two "%{n}" entries. Comparing two results
// therefore checks both the names and their counts, but not their order.
std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex placeholder(R"(%\{[^}]*\})");
  std::multiset<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
    found.insert(it->str());
  }
  return found;
}

// Defined first so that, run alone or as the first test, these really are the process's first
// lookups: every thread must wait for the one build and then see the whole catalogue.
TEST(CatalogueBuild, ConcurrentFirstLookupsSeeTheWholeCatalogue) {
  i18n::set_current_locale("fr");
  // With 16 threads over the 8 pairs, i % 8 gives each pair to two threads; zh-TW is not used
  // here.
  constexpr int threads = 16;
  const std::pair<const char*, const char*> expected[] = {
      {"cs", "Zrušit"},  {"de", "Abbrechen"},  {"en", "Cancel"},    {"fr", "Annuler"},
      {"it", "Annulla"}, {"ja", "キャンセル"}, {"ua", "Скасувати"}, {"zh-CN", "取消"}};
  // The barrier releases all threads together, so their first lookups overlap as closely as
  // possible.
  std::barrier start(threads);
  std::atomic<int> wrong = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      auto [locale, text] = expected[i % std::size(expected)];
      start.arrive_and_wait();
      if (i18n::translate("gui.button.cancel", {}, std::string_view(locale)) != text) ++wrong;
      // German lacks this key (see KEYS_MISSING_IN_SOME), so the English text is expected through
      // the fallback chain.
      if (i18n::translate("gui.error.loading", {}, std::string_view("de")) !=
          "Error while loading Quorvex Installer")
        ++wrong;
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong, 0);
  // Building the catalogue leaves the current locale alone.
  EXPECT_EQ(i18n::get_current_locale(), "fr");
  EXPECT_EQ(i18n::translate("gui.button.cancel"), "Annuler");
  i18n::set_current_locale("en");
}

TEST(Catalogue, ListsItsLocalesInByteOrder) { EXPECT_EQ(i18n::list_locales(), LOCALES); }

TEST(Catalogue, EnglishHoldsEveryKeyAndNoLocaleHoldsMore) {
  auto english = read_locale_file("en");
  // 98 English keys; the five-key gap gives the 93 expected for de, it and ja below.
  EXPECT_EQ(english.messages.size(), 98u);
  for (const auto& locale : LOCALES) {
    SCOPED_TRACE(locale);
    auto file = read_locale_file(locale);
    // ElementsAre() with no arguments requires the duplicates vector to be empty.
    EXPECT_THAT(file.duplicates, ElementsAre());
    for (const auto& [key, text] : file.messages) {
      EXPECT_TRUE(english.messages.contains(key)) << key;
    }
    std::set<std::string> absent;
    for (const auto& [key, text] : english.messages) {
      if (!file.messages.contains(key)) absent.insert(key);
    }
    EXPECT_EQ(absent, lacks_some_keys(locale) ? KEYS_MISSING_IN_SOME : std::set<std::string>{});
    EXPECT_EQ(file.messages.size(), lacks_some_keys(locale) ? 93u : 98u);
  }
}

TEST(Catalogue, EmbeddedTextsAreTheFilesTexts) {
  auto english = read_locale_file("en");
  for (const auto& locale : LOCALES) {
    auto file = read_locale_file(locale);
    for (const auto& [key, text] : english.messages) {
      // A key missing from the locale's file must give nullopt. This means lookup_message is
      // expected to search one locale only, without fallback.
      auto expected =
          file.messages.contains(key) ? std::optional(file.messages[key]) : std::nullopt;
      EXPECT_EQ(i18n::lookup_message(locale, key), expected) << locale << " " << key;
    }
  }
}

TEST(Catalogue, TranslationsUseExactlyTheEnglishPlaceholders) {
  auto english = read_locale_file("en");
  for (const auto& locale : LOCALES) {
    for (const auto& [key, text] : read_locale_file(locale).messages) {
      // operator[] gives an empty text for a key English lacks, and that would fail whenever the
      // translation has a placeholder. The earlier test ensures every key is in English.
      EXPECT_EQ(placeholders(text), placeholders(english.messages[key])) << locale << " " << key;
      // The percent sign belongs to placeholders only, so a stray one would be shown as is.
      EXPECT_EQ(std::regex_replace(text, std::regex(R"(%\{[^}]*\})"), "").find('%'),
                std::string::npos)
          << locale << " " << key;
      EXPECT_FALSE(text.empty()) << locale << " " << key;
    }
  }
}

TEST(Catalogue, EveryLocaleNamesItselfAndCarriesTheFormatVersion) {
  const std::map<std::string, std::string> names = {
      {"cs", "Čeština"},    {"de", "Deutsch"},     {"en", "English"},
      {"fr", "Français"},   {"it", "Italiano"},    {"ja", "日本語"},
      {"ua", "Українська"}, {"zh-CN", "简体中文"}, {"zh-TW", "繁體中文"}};
  for (const auto& [locale, name] : names) {
    EXPECT_THAT(i18n::lookup_message(locale, "language_name"), Optional(name));
    EXPECT_EQ(i18n::translate("language_name", {}, std::string_view(locale)), name);
    // Every locale must carry "_version" with the text "1".
    EXPECT_THAT(i18n::lookup_message(locale, "_version"), Optional(std::string("1"))) << locale;
  }
}

TEST(Catalogue, EnglishTextsWithEscapesAndTrailingSpaces) {
  // The expected texts hold the decoded JSON escapes (\n and \") and keep their trailing spaces.
  const std::pair<const char*, const char*> cases[] = {
      {"gui.ui.language", "Language: "},
      {"gui.ui.loader_version", "Version: "},
      {"client.error.profiles_not_an_object", "\"profiles\" field must be an object"},
      {"gui.dialog.installation_successful.server.message",
       "Quorvex has been successfully installed.\nMost mods require that you also download the "
       "Quorvex "
       "Standard Libraries mod and place it in your mods folder.\nWould you like to open KBT's "
       "modrinth page "
       "now?\n\nNote: You need to fully extract the zip bundle before running your server."},
      {"gui.error.failed_to_open_modrinth.message",
       "Failed to open modrinth page for Quorvex Standard Libraries.\nYou can find it at "
       "%{kbt_url}"},
      {"server.error.failed_to_find_manifest_attribute",
       "Couldn't find '%{attribute}' attribute in jar manifest!"},
      {"gui.vrel.description",
       "Vrel allows you to run mods compiled for different intermediaries on the same instance "
       "(e.g. "
       "LegacyFabric and Quorvex)."},
  };
  for (auto [key, text] : cases)
    EXPECT_THAT(i18n::lookup_message("en", key), Optional(std::string(text))) << key;
}

struct FallbackCase {
  const char* locale;
  const char* key;
  // A found_in of nullptr means no locale has the key. The expected result is then nullopt from
  // try_translate, and translate returns the key itself.
  const char* found_in;  // nullptr: no locale has it
};

// Gives gtest a readable name for each case in failure output.
void PrintTo(const FallbackCase& c, std::ostream* out) {
  *out << '"' << c.locale << "\" " << c.key;
}

class Fallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(Fallback, TriesTheLocaleItsParentsThenEnglish) {
  auto [locale, key, found_in] = GetParam();
  // The expected text comes from the locale that should answer, not from a literal. The assertion
  // below stops a wrong found_in from turning both sides into nullopt and passing.
  auto expected = found_in ? i18n::lookup_message(found_in, key) : std::nullopt;
  if (found_in) {
    ASSERT_TRUE(expected.has_value());
  }
  EXPECT_EQ(i18n::try_translate(locale, key), expected);

  i18n::set_current_locale(locale);
  EXPECT_EQ(i18n::get_current_locale(), locale);
  // When nothing is found, translate falls back to showing the key.
  EXPECT_EQ(i18n::translate(key), expected.value_or(key));
  i18n::set_current_locale("en");
}

// The cases expect trailing "-" parts to be dropped one at a time, then English. For example,
// "zh-CN-x-private" tries "zh-CN-x", then "zh-CN", which has the key. "zh-HK" tries "zh", which
// does not exist, and lands on "en". "de--x" and "de-" reach "de", while "-" and "" reach only
// "en".
INSTANTIATE_TEST_SUITE_P(
    Chain, Fallback,
    ::testing::Values(FallbackCase{"cs-CZ", "gui.button.cancel", "cs"},
                      FallbackCase{"uk-UA", "gui.button.cancel", "en"},  // Ukrainian is "ua" here
                      FallbackCase{"zh-HK", "gui.button.cancel", "en"},  // no "zh" either
                      FallbackCase{"zh-TW", "gui.button.cancel", "zh-TW"},
                      FallbackCase{"zh-CN-x-private", "gui.button.cancel", "zh-CN"},
                      FallbackCase{"", "gui.button.cancel", "en"},
                      FallbackCase{"de", "gui.error.loading", "en"},
                      FallbackCase{"de-AT", "gui.error.loading.loader_versions", "en"},
                      FallbackCase{"de--x", "gui.button.cancel", "de"},
                      FallbackCase{"de-", "gui.button.cancel", "de"},
                      FallbackCase{"-", "gui.button.cancel", "en"},
                      FallbackCase{"---", "gui.button.cancel", "en"},
                      FallbackCase{"DE", "gui.button.cancel", "en"},  // codes are case-sensitive
                      FallbackCase{"ua", "gui.button.cancel", "ua"},
                      FallbackCase{"fr", "no.such.key", nullptr}, FallbackCase{"fr", "", nullptr},
                      FallbackCase{"fr", "GUI.BUTTON.CANCEL", nullptr}));  // keys too

// What a window must be able to draw for a locale: every text its lookups may give, which is
// the texts of the locales of its chain, and no other locale's.
TEST(Catalogue, HandsOverTheTextsOfALocalesChain) {
  // visited lists locales whose texts must be handed over, and not_visited lists locales whose
  // texts must not be.
  struct Case {
    const char* locale;
    std::vector<const char*> visited, not_visited;
  };
  const Case cases[] = {
      {"de-AT", {"de", "en"}, {"fr", "ja"}},
      {"zh-CN-x-private", {"zh-CN", "en"}, {"zh-TW", "ja"}},
      {"uk-UA", {"en"}, {"ua", "cs"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> texts;
    i18n::for_each_message(c.locale, [&](std::string_view text) { texts.emplace(text); });
    // Each locale is identified by its own "gui.button.install" text. This relies on those texts
    // differing between the locales named in a case, and on each named locale having the key.
    for (const char* code : c.visited)
      EXPECT_TRUE(texts.contains(*i18n::lookup_message(code, "gui.button.install")))
          << c.locale << " lacks the texts of " << code;
    for (const char* code : c.not_visited)
      EXPECT_FALSE(texts.contains(*i18n::lookup_message(code, "gui.button.install")))
          << c.locale << " holds the texts of " << code;
  }
}

TEST(Translate, AMissingKeyIsShownAsItselfWhateverTheValues) {
  i18n::set_current_locale("en");
  EXPECT_EQ(i18n::translate("no.such.key", {{"name", "Fabric"}}), "no.such.key");
  // A missing key still has its placeholders filled, because the key itself is treated as the
  // text.
  EXPECT_EQ(i18n::translate("no.%{name}.key", {{"name", "x"}}), "no.x.key");
}

TEST(Translate, FillsNamedValuesOfAnyKind) {
  i18n::set_current_locale("en");
  EXPECT_EQ(i18n::translate("gui.ui.selection.loader.name", {{"name", "Fabric"}}), "Fabric Loader");
  // The values are a string, an unsigned and an int, and each is expected to be written in
  // decimal.
  EXPECT_EQ(i18n::translate("server.info.downloaded_library",
                            {{"name", "org.ow2.asm:asm:9.6"}, {"num", 3u}, {"lib_count", 12}}),
            "Downloaded org.ow2.asm:asm:9.6, 3/12");
  EXPECT_EQ(i18n::translate("server.info.downloaded_library",
                            {{"name", "a"}, {"num", 1}, {"lib_count", 2}}, std::string_view("de")),
            "a heruntergeladen, 1/2");
}

TEST(Translate, AnExplicitLocaleLeavesTheCurrentOneAlone) {
  i18n::set_current_locale("it");
  EXPECT_EQ(i18n::translate("gui.button.back", {}, std::string_view("fr")), "Retour");
  EXPECT_EQ(i18n::get_current_locale(), "it");
  EXPECT_EQ(i18n::translate("gui.button.back"), "Indietro");
  i18n::set_current_locale("en");
}

TEST(Translate, ALocaleChangeIsSeenWholeByConcurrentReaders) {
  i18n::set_current_locale("fr");
  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto text = i18n::translate("gui.button.cancel");
        // "de-CH" falls back to "de", so only the German or French text is acceptable. Any other
        // text would mean a reader saw a locale change half done.
        if (text != "Abbrechen" && text != "Annuler") ++wrong;
      }
    });
  }
  // Odd i selects "de-CH", so the 2000 calls alternate between the two locales.
  for (int i = 0; i < 2000; ++i) i18n::set_current_locale(i % 2 ? "de-CH" : "fr");
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
  i18n::set_current_locale("en");
}

struct FillCase {
  const char* text;
  // names and values are matched by position. A name without a value at the same position is left
  // unfilled, as the "%{a}-%{b}" case shows.
  std::vector<std::string_view> names;
  std::vector<std::string_view> values;
  const char* expected;
};

void PrintTo(const FillCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class FillPlaceholders : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillPlaceholders, ReplacesKnownNamesOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(i18n::fill_placeholders(c.text, c.names, c.values), c.expected);
}

// These cases pin down the rules. For a repeated name, the first value wins. A filled value is not
// scanned again. Names compare byte for byte, and a name may be empty. An unclosed "%{" or a "%"
// not followed by "{" stays as written. In "%%{name}}", only the inner "%{name}" matches, which
// gives "%x}".
INSTANTIATE_TEST_SUITE_P(
    Cases, FillPlaceholders,
    ::testing::Values(
        FillCase{"%{name} Loader", {"name"}, {"Quilt"}, "Quilt Loader"},
        FillCase{"", {"name"}, {"x"}, ""},
        FillCase{"no placeholders", {"name"}, {"x"}, "no placeholders"},
        FillCase{"a %{other} b", {"name"}, {"x"}, "a %{other} b"},
        FillCase{"%{name}", {"name", "name"}, {"first", "second"}, "first"},
        FillCase{"%{n}/%{n} %{m}", {"m", "n"}, {"M", "3"}, "3/3 M"},
        FillCase{"%{a}%{b}", {"a", "b"}, {"%{b}", "B"}, "%{b}B"},  // values are not scanned again
        FillCase{"%{Name}", {"name"}, {"x"}, "%{Name}"},           // names compare byte for byte
        FillCase{"%{name", {"name"}, {"x"}, "%{name"},
        FillCase{"100% {name} %{name}", {"name"}, {"x"}, "100% {name} x"},
        FillCase{"%%{name}}", {"name"}, {"x"}, "%x}"}, FillCase{"%{}", {""}, {"empty"}, "empty"},
        FillCase{"%{a}-%{b}", {"a", "b"}, {"1"}, "1-%{b}"},  // a name without a value stays
        FillCase{"%{dir}", {"dir"}, {"/home/ü ser/.minecraft"}, "/home/ü ser/.minecraft"}));

}  // namespace
