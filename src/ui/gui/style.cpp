#include "ui/gui/style.hpp"

#include "embedded/fonts.hpp"
#include "ui/font_loader.hpp"

namespace ui::gui {

namespace {

Fonts loaded_fonts;

constexpr float BODY_SIZE = 13.0f;
constexpr float HEADING_SIZE = 18.0f;
constexpr float MONOSPACE_SIZE = 10.0f;

ImFont* add_embedded_font(ImFontAtlas& atlas, std::span<const unsigned char> data, float size,
                          const ImWchar* ranges) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the program image
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                    static_cast<int>(data.size()), pt(size), &config, ranges);
}

}  // namespace

void setup_style(bool dark) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no window state survives the window
  io.LogFilename = nullptr;

  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();
  // Only the body font, which shows what the user types and picks, needs more than the
  // catalogue's own characters.
  const ImWchar* body = font_loader::glyph_ranges(true);
  const ImWchar* texts = font_loader::glyph_ranges(false);
  loaded_fonts.body = add_embedded_font(atlas, resources::FONT_PROPORTIONAL, BODY_SIZE, texts);
  font_loader::add_fallbacks(atlas, pt(BODY_SIZE), body);
  loaded_fonts.heading =
      add_embedded_font(atlas, resources::FONT_PROPORTIONAL, HEADING_SIZE, texts);
  font_loader::add_fallbacks(atlas, pt(HEADING_SIZE), texts);
  loaded_fonts.monospace =
      add_embedded_font(atlas, resources::FONT_MONOSPACE, MONOSPACE_SIZE, texts);
  font_loader::add_fallbacks(atlas, pt(MONOSPACE_SIZE), texts);
  atlas.Build();

  ImGuiStyle& style = ImGui::GetStyle();
  style = ImGuiStyle();
  if (dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  style.FrameRounding = 2.0f;
  style.ScaleAllSizes(ZOOM);
}

const Fonts& fonts() { return loaded_fonts; }

void heading(const char* text) {
  ImGui::PushFont(loaded_fonts.heading);
  center_next(ImGui::CalcTextSize(text).x);
  ImGui::TextUnformatted(text);
  ImGui::PopFont();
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
