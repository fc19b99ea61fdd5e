/*
 * Finds system fonts for the Chinese and Japanese locales through fontconfig and merges them into
 * ImGui font atlases as fallbacks. It also builds the glyph ranges those atlases bake.
 * linux_font_families reads the embedded list. find_system_fonts tries each locale's families in
 * turn and reads the first matched file it can open. load_system_fonts keeps the results in
 * kept_fonts. add_fallbacks then merges every kept font into an atlas, which reads the bytes
 * without owning them.
 */
#include "ui/font_loader.hpp"

#include <fontconfig/fontconfig.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "embedded/fonts.hpp"
#include "embedded/locales.hpp"
#include "log.hpp"
#include "utf8.hpp"

namespace ui::font_loader {

namespace {

// A fixed order, so that the same font draws a character shared by several locales each run.
constexpr std::string_view LOCALES[] = {"zh-CN", "zh-TW", "ja"};

// Holds the bytes that every atlas built by add_fallbacks points into, so entries are only ever
// appended, never removed.
std::vector<FontData> kept_fonts;

// Opening at the end makes tellg the file's size. It yields nothing when the open fails, the size
// is negative or the read comes up short. An empty file yields an empty vector.
std::optional<std::vector<unsigned char>> read_whole_file(const char* path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return std::nullopt;
  const std::streamsize size = file.tellg();
  if (size < 0) return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return bytes;
}

// The file that fontconfig's best match for `family` names; nothing when any step fails.
std::optional<std::string> match_font_file(const std::string& family) {
  // fontconfig takes a C string, so an embedded NUL would silently cut the family name short; such
  // a name matches nothing instead.
  if (family.find('\0') != std::string::npos) return std::nullopt;
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return std::nullopt;
  std::optional<std::string> file;
  if (FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str())) &&
      FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
    // The config and default substitutions must both run on the pattern before FcFontMatch, or the
    // match ignores the user's configuration and the defaults.
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
      FcChar8* fullname = nullptr;
      FcChar8* path = nullptr;
      int index = 0;
      // Both the full name and the file must be present and valid UTF-8, or the match is treated
      // as no file at all.
      if (FcPatternGetString(match, FC_FULLNAME, 0, &fullname) == FcResultMatch &&
          FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
          utf8::is_valid(reinterpret_cast<const char*>(fullname)) &&
          utf8::is_valid(reinterpret_cast<const char*>(path))) {
        FcPatternGetInteger(match, FC_INDEX, 0,
                            &index);  // the first face is loaded whatever matched
        // The path is owned by `match`, so it is copied into the string before `match` is
        // destroyed.
        file = reinterpret_cast<const char*>(path);
      }
      FcPatternDestroy(match);
    }
  }
  FcPatternDestroy(pattern);
  return file;
}

}  // namespace

// Throws logic_error when the embedded list does not parse, and lets `at` throw when it has no
// "linux" key. Locales missing from the list are skipped and the rest keep the order of LOCALES.
// For example, a list holding only "ja" and "zh-CN" yields zh-CN, then ja.
std::vector<std::pair<std::string, std::vector<std::string>>> linux_font_families() {
  nlohmann::json list;
  try {
    list =
        nlohmann::json::parse(resources::FONT_LIST_JSON.begin(), resources::FONT_LIST_JSON.end());
  } catch (const nlohmann::json::exception&) {
    throw std::logic_error("failed to parse font list");
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> families;
  const auto& linux = list.at("linux");
  for (auto locale : LOCALES) {
    if (linux.contains(locale))
      families.emplace_back(locale, linux.at(std::string(locale)).get<std::vector<std::string>>());
  }
  return families;
}

std::vector<FontData> find_system_fonts() {
  auto families = linux_font_families();
  std::vector<FontData> found;
  // When fontconfig cannot start, nothing is found, and the warning below is logged as well.
  if (!FcInit()) {
    logging::warn(logging::FONT_LOADER, "Failed to init Fontconfig");
  } else {
    // For each locale, the first family whose matched file can be read wins, and the break moves
    // on to the next locale. The face index is always 0.
    for (const auto& [locale, names] : families) {
      for (const auto& family : names) {
        auto file = match_font_file(family);
        if (!file) continue;
        auto bytes = read_whole_file(file->c_str());
        if (!bytes) continue;
        found.push_back({locale, std::move(*bytes), 0});
        break;
      }
    }
  }
  if (found.empty())
    logging::warn(logging::FONT_LOADER,
                  "No system font found, some languages may not display properly.");
  return found;
}

// Deduplicates by locale name, so a second call adds nothing for locales already kept.
void load_system_fonts() {
  for (auto& font : find_system_fonts()) {
    bool known = false;
    for (const auto& kept : kept_fonts) known = known || kept.name == font.name;
    if (!known) kept_fonts.push_back(std::move(font));
  }
}

// MergeMode adds each kept font's glyphs to the font most recently added to the atlas, in
// kept_fonts order, behind that font's own glyphs.
void add_fallbacks(ImFontAtlas& atlas, float size_pixels, const ImWchar* ranges) {
  for (auto& font : kept_fonts) {
    ImFontConfig config;
    config.MergeMode = true;
    config.FontDataOwnedByAtlas = false;  // kept_fonts holds the bytes for the window's life
    config.FontNo = 0;
    // Ideographs are wide enough to be drawn well without oversampling, which would triple the
    // time the atlas takes to build.
    config.OversampleH = 1;
    config.OversampleV = 1;
    atlas.AddFontFromMemoryTTF(font.bytes.data(), static_cast<int>(font.bytes.size()), size_pixels,
                               &config, ranges);
  }
}

namespace {

// The temporary atlas is used only for its built-in range tables. 0x0100–0x024F adds Latin
// Extended-A and B, and 0x2000–0x206F adds General Punctuation. Every character of each
// catalogue's strings is added too, so no translated text lacks a glyph.
ImVector<ImWchar> build_ranges(bool common_cjk) {
  ImFontGlyphRangesBuilder builder;
  ImFontAtlas atlas;
  builder.AddRanges(atlas.GetGlyphRangesDefault());
  builder.AddRanges(atlas.GetGlyphRangesCyrillic());
  if (common_cjk) builder.AddRanges(atlas.GetGlyphRangesChineseSimplifiedCommon());
  static const ImWchar latin_extended[] = {0x0100, 0x024F, 0x2000, 0x206F, 0};
  builder.AddRanges(latin_extended);
  for (auto table : {resources::LOCALE_CS, resources::LOCALE_DE, resources::LOCALE_EN,
                     resources::LOCALE_FR, resources::LOCALE_IT, resources::LOCALE_JA,
                     resources::LOCALE_UA, resources::LOCALE_ZH_CN, resources::LOCALE_ZH_TW}) {
    // Each catalogue is parsed as JSON and only its values are used, each of which must be a
    // string.
    for (const auto& text : nlohmann::json::parse(table.begin(), table.end())) {
      builder.AddText(text.get_ref<const std::string&>().c_str());
    }
  }
  ImVector<ImWchar> built;
  // BuildRanges writes zero-terminated start/end pairs that merge overlapping ranges.
  builder.BuildRanges(&built);
  return built;
}

}  // namespace

// Both tables are built together on the first call, whichever is asked for. They are statics, so
// the returned pointer stays valid for the process's life, as an atlas needs until it is built.
const ImWchar* glyph_ranges(bool common_cjk) {
  static const ImVector<ImWchar> catalogue = build_ranges(false);
  static const ImVector<ImWchar> with_cjk = build_ranges(true);
  return common_cjk ? with_cjk.Data : catalogue.Data;
}

}  // namespace ui::font_loader
