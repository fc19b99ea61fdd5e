#include "ui/gui/font_loader.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "core/log.hpp"
#include "embedded/fonts.hpp"
#include "text/utf8.hpp"

namespace ui::font_loader {

namespace {

// A fixed order, so that the same font draws a character shared by several locales each run.
constexpr std::string_view LOCALES[] = {"zh-CN", "zh-TW", "ja"};

std::vector<FontData> kept_fonts;

// A font's size counts from its highest ascender to its lowest descender, which in the CJK faces
// spans about 1.45 em against DejaVu's 1.16: at the same size an ideograph would stand a fifth
// smaller than the Latin capitals beside it. Baked this much larger, its top meets theirs while
// the line keeps the Latin face's height and baseline.
constexpr float CJK_SCALE = 1.2f;

// The file that fontconfig's best match for `family` names; nothing when any step fails.
std::optional<std::string> match_font_file(const std::string& family) {
  if (family.find('\0') != std::string::npos) return std::nullopt;
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return std::nullopt;
  std::optional<std::string> file;
  if (FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str())) &&
      FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
      FcChar8* fullname = nullptr;
      FcChar8* path = nullptr;
      int index = 0;
      if (FcPatternGetString(match, FC_FULLNAME, 0, &fullname) == FcResultMatch &&
          FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
          utf8::is_valid(reinterpret_cast<const char*>(fullname)) &&
          utf8::is_valid(reinterpret_cast<const char*>(path))) {
        FcPatternGetInteger(match, FC_INDEX, 0,
                            &index);  // the first face is loaded whatever matched
        file = reinterpret_cast<const char*>(path);
      }
      FcPatternDestroy(match);
    }
  }
  FcPatternDestroy(pattern);
  return file;
}

}  // namespace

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
  // One CJK collection usually answers for every locale: it is mapped and held once. Mapped,
  // not read: its pages come from the page cache as the atlas needs them, and no copy of a
  // collection of twenty megabytes is made.
  std::map<std::string, std::shared_ptr<const platform::posix::MappedFile>> mapped_files;
  if (!FcInit()) {
    logging::warn(logging::FONT_LOADER, "Failed to init Fontconfig");
  } else {
    for (const auto& [locale, names] : families) {
      for (const auto& family : names) {
        auto file = match_font_file(family);
        if (!file) continue;
        auto& mapped = mapped_files[*file];
        if (!mapped) mapped = platform::posix::MappedFile::open(file->c_str());
        if (!mapped) continue;
        found.push_back({locale, mapped, 0});
        break;
      }
    }
  }
  if (found.empty())
    logging::warn(logging::FONT_LOADER,
                  "No system font found, some languages may not display properly.");
  return found;
}

void load_system_fonts() {
  for (auto& font : find_system_fonts()) {
    bool known = false;
    for (const auto& kept : kept_fonts) known = known || kept.name == font.name;
    if (!known) kept_fonts.push_back(std::move(font));
  }
}

void release_font_pages() {
  for (const auto& font : kept_fonts) font.file->release_pages();
  platform::posix::release_pages(resources::FONT_PROPORTIONAL);
  platform::posix::release_pages(resources::FONT_MONOSPACE);
}

ImFont* add_font_in_place(ImFontAtlas& atlas, std::span<const unsigned char> data,
                          float size_pixels, const ImFontConfig& config, const ImWchar* ranges) {
  ImFontConfig owned = config;
  owned.FontDataOwnedByAtlas = true;
  ImFont* font =
      atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                 static_cast<int>(data.size()), size_pixels, &owned, ranges);
  atlas.ConfigData.back().FontDataOwnedByAtlas = false;
  return font;
}

void add_fallbacks(ImFontAtlas& atlas, float size_pixels, const ImWchar* ranges) {
  std::vector<const platform::posix::MappedFile*> added;
  for (const auto& font : kept_fonts) {
    // A second copy of a file already merged would add no glyph, only build time.
    if (std::find(added.begin(), added.end(), font.file.get()) != added.end()) continue;
    added.push_back(font.file.get());
    ImFontConfig config;
    config.MergeMode = true;
    config.FontNo = font.face_index;
    // Sampled twice across, as the Latin faces are: the strokes of an ideograph lie as close
    // together as those of a small Latin letter, and would blur at one sample.
    config.OversampleH = 2;
    config.OversampleV = 1;
    add_font_in_place(atlas, font.file->bytes(), size_pixels * CJK_SCALE, config, ranges);
  }
}

}  // namespace ui::font_loader
