#pragma once

// Sizes and fonts shared by the window's parts. Every size in the window is given in points;
// the window is drawn at a zoom of 1.5 times the display's content scale, so on a display of
// scale 1 a point is 1.5 pixels, and on one of scale 2 it is 3.

#include <imgui.h>

#include <string_view>
#include <vector>

namespace ui::gui {

inline constexpr float ZOOM = 1.5f;

// The display's content scale the window is drawn for (1 until the window shell sets it). The
// style and the fonts must be set up again after a change.
void set_display_scale(float scale);
// The frame's physical pixels per point: the zoom times the display's content scale.
float pixels_per_point();

inline float pt(float points) { return points * pixels_per_point(); }

// The fonts the window draws with; set up once per ImGui context (see style.cpp).
struct Fonts {
  ImFont* body = nullptr;
  ImFont* heading = nullptr;
  ImFont* monospace = nullptr;
};

// Builds the window's fonts into `atlas`: the embedded faces with the kept system fonts behind
// them, holding Latin, the languages' names and the characters of the current language's texts. It
// needs no ImGui context, so it can run on a worker while the window is being made; the context
// then draws with this atlas.
void build_fonts(ImFontAtlas& atlas);
const Fonts& fonts();

// The style of the current context, and the keyboard moving between the controls. `dark`
// follows the desktop's preference; light when it has none.
void setup_style(bool dark);

// Records the characters of a text that the window shows. Those the fonts were not built with
// are added by the next `extend_fonts`.
void note_characters(std::string_view text);
// Between frames: builds the atlas again when characters were noted that it lacks, or another
// language was chosen whose texts it lacks; true when it did, and the renderer's font texture
// must then be made anew.
bool extend_fonts();
// Between frames: builds the atlas again at the current scale; the renderer's font texture must
// then be made anew.
void rebuild_fonts();

// Before a frame: Enter presses the focused control as Space does (the toolkit gives Enter only
// to text fields).
void press_focused_on_enter();

// The tab order: Tab and Shift+Tab move the keyboard focus through every control of the window
// in the order they are drawn, wrapping around at either end; the toolkit by itself stops only
// at text fields, and only inside one of its windows. Under an open popup, only the popup's
// controls take part.

// At the start of a frame, after the toolkit's own: takes a Tab or Shift+Tab pressed in it
// and picks the control to move to from the order the previous frame drew.
void begin_tab_order();

// Right after a control: gives it its place in the order, and the focus when the keyboard
// moves to it.
void tab_stop();

// `ImGui::BeginCombo` with the closed box in the order (the open list holds the keys itself).
bool begin_combo(const char* label, const char* preview);

// A label in the heading style.
void heading(const char* text);
// `text` cut into lines no wider than `width` in the current font. A line may end at a blank
// (which is then not drawn), after a slash, as a long path or URL breaks, and between two
// ideographs or kana, as Chinese and Japanese break, but never before closing punctuation
// nor after opening punctuation. A line break in the text always ends a line; a word wider
// than `width` is cut where it reaches it.
std::vector<std::string_view> wrap_lines(std::string_view text, float width);
// A text wrapped so, at `width`, each line from the left edge.
void wrapped(std::string_view text, float width);
// A text wrapped at the available width, each of its lines centred.
void centered_wrapped(std::string_view text);
// Paints an outline around a text field that is neither hovered nor focused, so that it
// looks framed also when idle.
void outline_if_idle(ImVec2 min, ImVec2 max, bool hovered, bool focused);
// The same for the item drawn last.
void outline_last_item_if_idle();

// Places the next item of width `width` in the middle of the available width.
void center_next(float width);

}  // namespace ui::gui
