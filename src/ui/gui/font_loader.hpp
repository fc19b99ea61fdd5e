#pragma once

// System fonts for the locales whose texts the embedded fonts cannot draw (Chinese and
// Japanese), found through fontconfig by the family names of the embedded font list.

#include <imgui.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix.hpp"

namespace ui::font_loader {

struct FontData {
  std::string name;  // the locale code the font was found for
  // The whole font file, mapped; locales that matched the same file share one mapping of it.
  std::shared_ptr<const platform::posix::MappedFile> file;
  int face_index = 0;  // always the file's first face
};

// The families tried per locale, from the embedded list, in the order zh-CN, zh-TW, ja.
std::vector<std::pair<std::string, std::vector<std::string>>> linux_font_families();

// Looks up one font per locale, mapping each matched file once; logs the warnings when nothing
// could be found.
std::vector<FontData> find_system_fonts();

// Finds the system fonts and keeps them as fallbacks of every font the window builds
// (a font of a name already kept is not added again). Called once, before the first frame.
void load_system_fonts();

// Adds a font to `atlas` that reads `data` where it lies: Dear ImGui copies the data of a font
// it does not own, and frees the data of one it does, so the atlas is handed the data as its own
// and then told that it is not. `data` must outlive the atlas's use of it.
ImFont* add_font_in_place(ImFontAtlas& atlas, std::span<const unsigned char> data,
                          float size_pixels, const ImFontConfig& config, const ImWchar* ranges);

// Once an atlas is built from them: the pages of the kept font files and of the embedded fonts
// go back to the system until the next build reads them again.
void release_font_pages();

// Merges each kept font file once, lowest priority, into the font last added to `atlas`, at the
// size that matches its ideographs to the Latin text.
void add_fallbacks(ImFontAtlas& atlas, float size_pixels, const ImWchar* ranges);

}  // namespace ui::font_loader
