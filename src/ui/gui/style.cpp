#include "ui/gui/style.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "embedded/fonts.hpp"
#include "i18n/i18n.hpp"
#include "ui/gui/font_loader.hpp"

namespace ui::gui {

namespace {

Fonts loaded_fonts;
float display_scale = 1.0f;

constexpr float BODY_SIZE = 13.0f;
constexpr float HEADING_SIZE = 18.0f;
constexpr float MONOSPACE_SIZE = 10.0f;

// The characters the fonts are built with: Basic Latin, Latin-1, every language's name (the
// language selector shows them all) and the texts of the catalogues of the languages shown so
// far, then every character noted since. Dear ImGui bakes its glyphs ahead of time, so a
// character outside this set would be drawn as the missing glyph. Only the languages shown are
// baked: the Chinese and Japanese texts together would make the atlas several times larger.
struct GlyphSet {
  ImFontGlyphRangesBuilder characters;
  std::vector<std::string> locales;  // whose catalogue texts are in the set
  bool grown = false;
  ImVector<ImWchar> ranges;  // what the atlas was last built with; it keeps pointing here
};

GlyphSet glyph_set;

// Adds the texts the current language's lookups may give, once per language.
void add_current_locale_texts() {
  const std::string locale = i18n::get_current_locale();
  if (std::find(glyph_set.locales.begin(), glyph_set.locales.end(), locale) !=
      glyph_set.locales.end())
    return;
  glyph_set.locales.push_back(locale);
  i18n::for_each_message(locale, [](std::string_view text) { note_characters(text); });
}

void start_glyph_set() {
  // Cleared in place: assigning ImGui's empty vectors copies from a null pointer.
  glyph_set.characters.Clear();
  glyph_set.locales.clear();
  glyph_set.ranges.clear();
  ImFontAtlas atlas;
  glyph_set.characters.AddRanges(atlas.GetGlyphRangesDefault());
  for (const std::string& code : i18n::list_locales()) {
    if (auto name = i18n::try_translate(code, "language_name")) note_characters(*name);
  }
  add_current_locale_texts();
  glyph_set.grown = false;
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
  // The texture is as tall as its glyphs need; a power of two would leave up to half of it empty.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  loaded_fonts.body = add_font(atlas, resources::FONT_PROPORTIONAL, BODY_SIZE);
  loaded_fonts.heading = add_font(atlas, resources::FONT_PROPORTIONAL, HEADING_SIZE);
  loaded_fonts.monospace = add_font(atlas, resources::FONT_MONOSPACE, MONOSPACE_SIZE);
  atlas.Build();
  // The glyphs are in the atlas now: the font files, megabytes of the CJK collection read while
  // baking, are read again only by the next build.
  font_loader::release_font_pages();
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
  add_current_locale_texts();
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

namespace {

bool blank(unsigned c) { return c == ' ' || c == '\t'; }

// Ideographs, kana, hangul and their full-width punctuation: text in which a line may break
// between any two characters.
bool east_asian_wide(unsigned c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

bool closing(unsigned c) {
  static constexpr std::u32string_view CLOSING =
      U")]}.,:;!?%\u3001\u3002\uFF0C\uFF0E\uFF1A\uFF1B\uFF01\uFF1F\uFF09\u300D\u300F\u3011"
      U"\u3009\u300B\u3015\uFF5D\uFF3D\u30FC\u30FB\u2026\uFF05\u00A0";
  return CLOSING.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
}

bool opening(unsigned c) {
  static constexpr std::u32string_view OPENING =
      U"([{\uFF08\u300C\u300E\u3010\u3008\u300A\u3014\uFF5B\uFF3B\u00A0";
  return OPENING.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
}

// Whether a line may end between `before` and `after` (neither a blank nor a line break).
bool may_break_between(unsigned before, unsigned after) {
  if (closing(after) || opening(before)) return false;
  if (before == '/') return after != '/';
  return east_asian_wide(before) || east_asian_wide(after);
}

}  // namespace

std::vector<std::string_view> wrap_lines(std::string_view text, float width) {
  const ImFont* font = ImGui::GetFont();
  const float scale = ImGui::GetFontSize() / font->FontSize;
  std::vector<std::string_view> lines;
  const char* end = text.data() + text.size();
  const char* line = text.data();
  const char* ink_end = line;        // the line's end without the blanks after its last character
  const char* last_break = nullptr;  // where the line may end, as far as it has come
  const char* resume = nullptr;      // where the next line starts when it ends there
  float line_width = 0.0f;
  unsigned previous = 0;
  auto end_line = [&](const char* at, const char* next) {
    lines.emplace_back(line, static_cast<std::size_t>(at - line));
    line = ink_end = next;
    last_break = resume = nullptr;
    previous = 0;
  };
  for (const char* at = line; at < end;) {
    unsigned c = 0;
    const int length = std::max(1, ImTextCharFromUtf8(&c, at, end));
    const char* next = std::min(at + length, end);
    if (c == '\n') {
      end_line(ink_end, next);
      line_width = 0.0f;
      at = next;
      continue;
    }
    if (blank(c)) {
      if (ink_end > line) last_break = ink_end, resume = next;
      line_width += font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
      previous = c;
      at = next;
      continue;
    }
    if (previous != 0 && !blank(previous) && may_break_between(previous, c)) {
      last_break = resume = at;
    }
    const float advance = font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    if (line_width + advance > width && ink_end > line) {
      if (last_break) {
        const char* from = resume;
        end_line(last_break, from);
        // What came after the break goes on the new line, its leading blanks dropped.
        line_width = 0.0f;
        for (const char* p = from; p < at;) {
          unsigned moved = 0;
          p += std::max(1, ImTextCharFromUtf8(&moved, p, end));
          line_width += font->GetCharAdvance(static_cast<ImWchar>(moved)) * scale;
          ink_end = p;
          previous = moved;
        }
      } else {
        end_line(ink_end, at);
        line_width = 0.0f;
      }
    }
    line_width += advance;
    ink_end = next;
    previous = c;
    at = next;
  }
  if (line < end || lines.empty())
    lines.emplace_back(line, static_cast<std::size_t>(ink_end - line));
  return lines;
}

void wrapped(std::string_view text, float width) {
  for (std::string_view line : wrap_lines(text, width)) {
    ImGui::TextUnformatted(line.data(), line.data() + line.size());
  }
}

void centered_wrapped(std::string_view text) {
  for (std::string_view line : wrap_lines(text, ImGui::GetContentRegionAvail().x)) {
    center_next(ImGui::CalcTextSize(line.data(), line.data() + line.size()).x);
    ImGui::TextUnformatted(line.data(), line.data() + line.size());
  }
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
