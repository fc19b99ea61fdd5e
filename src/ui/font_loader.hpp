#pragma once

// System fonts for the locales whose texts the embedded fonts cannot draw (Chinese and
// Japanese), found through fontconfig by the family names of the embedded font list.

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace ui::font_loader {

struct FontData {
  std::string name;                  // the locale code the font was found for
  std::vector<unsigned char> bytes;  // the whole font file
  int face_index = 0;                // always the file's first face
};

// The families tried per locale, from the embedded list, in the order zh-CN, zh-TW, ja.
std::vector<std::pair<std::string, std::vector<std::string>>> linux_font_families();

// Looks up one font per locale; logs the warnings when nothing could be found.
std::vector<FontData> find_system_fonts();

// Finds the system fonts and keeps them as fallbacks of every font the window builds
// (a font of a name already kept is not added again). Called once, before the first frame.
void load_system_fonts();

// The glyphs a font of the window holds: Latin, Cyrillic and every character of the message
// catalogue; with `common_cjk`, also the common CJK ideographs (for what the user types or
// picks, such as folder names). Baking only these keeps the window's start fast.
const ImWchar* glyph_ranges(bool common_cjk);

// Merges the kept fallback fonts, lowest priority, into the font last added to `atlas`.
void add_fallbacks(ImFontAtlas& atlas, float size_pixels, const ImWchar* ranges);

}  // namespace ui::font_loader
