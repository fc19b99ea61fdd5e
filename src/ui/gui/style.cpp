#include "ui/gui/style.hpp"

#include <imgui_internal.h>

#include "embedded/fonts.hpp"
#include "i18n/i18n.hpp"
#include "ui/font_loader.hpp"

namespace ui::gui {

namespace {

Fonts loaded_fonts;
float display_scale = 1.0f;

constexpr float BODY_SIZE = 13.0f;
constexpr float HEADING_SIZE = 18.0f;
constexpr float MONOSPACE_SIZE = 10.0f;

// The characters the fonts are built with: Basic Latin, Latin-1 and the catalogue's texts from
// the start, then every character noted since. Dear ImGui bakes its glyphs ahead of time, so a
// character outside this set would be drawn as the missing glyph.
struct GlyphSet {
  ImFontGlyphRangesBuilder characters;
  bool grown = false;
  ImVector<ImWchar> ranges;  // what the atlas was last built with; it keeps pointing here
};

GlyphSet glyph_set;

void start_glyph_set() {
  // Cleared in place: assigning ImGui's empty vectors copies from a null pointer.
  glyph_set.characters.Clear();
  glyph_set.grown = false;
  glyph_set.ranges.clear();
  ImFontAtlas atlas;
  glyph_set.characters.AddRanges(atlas.GetGlyphRangesDefault());
  i18n::for_each_message([](std::string_view text) {
    glyph_set.characters.AddText(text.data(), text.data() + text.size());
  });
}

// A font of the window: an embedded face with the system fonts merged in behind it.
ImFont* add_font(ImFontAtlas& atlas, std::span<const unsigned char> data, float size) {
  const ImWchar* ranges = glyph_set.ranges.Data;
  ImFontConfig config;
  // Two horizontal samples place a glyph well enough between pixels; three would make the atlas,
  // which is built and uploaded before the first frame, half as large again.
  config.OversampleH = 2;
  ImFont* font = font_loader::add_font_in_place(atlas, data, pt(size), config, ranges);
  font_loader::add_fallbacks(atlas, pt(size), ranges);
  return font;
}

void build_atlas(ImFontAtlas& atlas) {
  glyph_set.ranges.clear();
  glyph_set.characters.BuildRanges(&glyph_set.ranges);
  glyph_set.grown = false;
  atlas.Clear();
  loaded_fonts.body = add_font(atlas, resources::FONT_PROPORTIONAL, BODY_SIZE);
  loaded_fonts.heading = add_font(atlas, resources::FONT_PROPORTIONAL, HEADING_SIZE);
  loaded_fonts.monospace = add_font(atlas, resources::FONT_MONOSPACE, MONOSPACE_SIZE);
  atlas.Build();
}

}  // namespace

void set_display_scale(float scale) {
  if (scale > 0.0f) display_scale = scale;
}

float pixels_per_point() { return ZOOM * display_scale; }

void build_fonts(ImFontAtlas& atlas) {
  start_glyph_set();
  build_atlas(atlas);
}

void setup_style(bool dark) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no window state survives the window
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

  ImGuiStyle& style = ImGui::GetStyle();
  style = ImGuiStyle();
  if (dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  style.FrameRounding = 2.0f;
  // The page fills the window exactly; a margin kept free for television screens would show
  // as a strip of the clear colour along two edges.
  style.DisplaySafeAreaPadding = ImVec2(0, 0);
  style.ScaleAllSizes(pixels_per_point());
}

const Fonts& fonts() { return loaded_fonts; }

void note_characters(std::string_view text) {
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    unsigned int c = 0;
    const int length = ImTextCharFromUtf8(&c, at, end);
    if (length <= 0) break;
    at += length;
    // Beyond the toolkit's 16-bit characters it draws U+FFFD, which then needs its glyph.
    const auto shown = static_cast<ImWchar>(c <= IM_UNICODE_CODEPOINT_MAX ? c : 0xFFFD);
    if (shown == 0 || glyph_set.characters.GetBit(shown)) continue;
    glyph_set.characters.SetBit(shown);
    glyph_set.grown = true;
  }
}

bool extend_fonts() {
  if (!glyph_set.grown) return false;
  rebuild_fonts();
  return true;
}

void rebuild_fonts() { build_atlas(*ImGui::GetIO().Fonts); }

void press_focused_on_enter() {
  ImGuiIO& io = ImGui::GetIO();
  for (ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
    const int index = io.KeyMap[key];
    if (index >= 0 && index < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[index])
      io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
  }
}

void heading(const char* text) {
  ImGui::PushFont(loaded_fonts.heading);
  center_next(ImGui::CalcTextSize(text).x);
  ImGui::TextUnformatted(text);
  ImGui::PopFont();
}

void centered_wrapped(std::string_view text) {
  ImFont* font = ImGui::GetFont();
  const float width = ImGui::GetContentRegionAvail().x;
  const char* line = text.data();
  const char* end = text.data() + text.size();
  do {
    const char* line_end = font->CalcWordWrapPositionA(1.0f, line, end, width);
    if (line_end == line) {  // not even one character fits: it takes a line of its own
      unsigned int c = 0;
      line_end += ImTextCharFromUtf8(&c, line, end);
    }
    // Blanks where a line breaks are not drawn, as the toolkit's own wrapping does.
    const char* next = line_end;
    while (next < end && (*next == ' ' || *next == '\t')) ++next;
    if (next < end && *next == '\n') ++next;
    while (line_end > line && (line_end[-1] == ' ' || line_end[-1] == '\t')) --line_end;
    center_next(ImGui::CalcTextSize(line, line_end).x);
    ImGui::TextUnformatted(line, line_end);
    line = next;
  } while (line < end);
}

void outline_if_idle(ImVec2 min, ImVec2 max, bool hovered, bool focused) {
  if (hovered || focused) return;
  const float grow = pt(1);
  ImGui::GetWindowDrawList()->AddRect(
      ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow),
      ImGui::GetColorU32(ImGuiCol_Border), ImGui::GetStyle().FrameRounding, 0, pt(1));
}

void outline_last_item_if_idle() {
  outline_if_idle(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::IsItemHovered(),
                  ImGui::IsItemActive());
}

void center_next(float width) {
  float available = ImGui::GetContentRegionAvail().x;
  if (available > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (available - width) / 2);
}

}  // namespace ui::gui
