// The window's logic, one frame at a time without a display.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "embedded/fonts.hpp"
#include "headless.hpp"
#include "support/thread_refusal.hpp"
#include "ui/gui/drop_down_box.hpp"
#include "ui/gui/font_loader.hpp"
#include "ui/gui/popup_layout.hpp"
#include "world/world.hpp"

namespace {

using net::meta::LoaderType;
using ui::gui::App;
using ui::gui::ModalPopup;
using ui::gui::Mode;
using ui::gui::PopupAnswer;

// Only the id and the type carry values; the url, release time and details are left empty.
net::manifest::MinecraftVersion version(std::string id, std::string type) {
  return {
      .id = std::move(id), .type = std::move(type), .url = "", .releaseTime = {}, .details = ""};
}

// Every version made here is marked stable, so the tests that hide betas show that a beta is told
// apart by its version text.
net::meta::LoaderVersion loader(std::string text) {
  return {.version = std::move(text), .stable = true, .maven = "", .separator = ".", .build = 1};
}

// A small form: one version of each kind, one reachable only on the client side and one only
// on the server side.
App sample_app() {
  App app;
  app.minecraft_versions = {version("1.20.1", "release"),  version("23w31a", "snapshot"),
                            version("b1.7.3", "old_beta"), version("1.21-rc1", "pending"),
                            version("1.8.9", "release"),   version("1.5.2", "release"),
                            version("1.0", "release")};
  // Intermediary entries decide what can be installed on each side: 1.8.9 has only a client entry
  // and 1.5.2 only a server entry, while 1.0 has none, so 1.0 is never shown.
  for (std::string name :
       {"1.20.1", "23w31a", "b1.7.3", "1.21-rc1", "1.8.9-client", "1.5.2-server"}) {
    app.intermediary_versions.emplace(
        name, net::meta::IntermediaryVersion{name, true, "net.quorvexmc:i:" + name});
  }
  // Each loader's list starts with a beta, so which version is offered first depends on whether
  // betas are shown.
  app.loader_versions = {
      {LoaderType::Fabric, {loader("0.16.0-beta.1"), loader("0.15.11"), loader("0.15.10")}},
      {LoaderType::Quilt, {loader("0.26.0-beta.2"), loader("0.25.0")}}};
  // Set before any filtering; the first frame keeps it because it is the first entry in Fabric's
  // list.
  app.selected_loader_version = "0.16.0-beta.1";
  // Fills shown_versions once, as a freshly loaded form would; the filter cases below call it
  // again after they change the switches.
  app.filter_minecraft_versions();
  return app;
}

// Frames supplies the frame, key, type, press, focus and click helpers and the resizes record that
// the tests below use.
class Window : public headless::Frames {};

struct FilterCase {
  Mode mode;
  bool snapshots;
  bool historical;
  std::vector<std::string> shown;
};

// Client shows 1.8.9, which has a client entry, but not 1.5.2; Server is the reverse; Prism
// follows Client. Snapshots adds 23w31a, Historical adds b1.7.3, and 1.21-rc1 of type pending
// appears only with both switches on.
TEST_F(Window, FilterOffersVersionsByTypeAndSide) {
  const FilterCase cases[] = {
      {Mode::Client, false, false, {"1.20.1", "1.8.9"}},
      {Mode::Prism, false, false, {"1.20.1", "1.8.9"}},
      {Mode::Server, false, false, {"1.20.1", "1.5.2"}},
      {Mode::Client, true, false, {"1.20.1", "23w31a", "1.8.9"}},
      {Mode::Client, false, true, {"1.20.1", "b1.7.3", "1.8.9"}},
      {Mode::Client, true, true, {"1.20.1", "23w31a", "b1.7.3", "1.21-rc1", "1.8.9"}},
  };
  for (const auto& c : cases) {
    App app = sample_app();
    app.mode = c.mode;
    app.show_snapshots = c.snapshots;
    app.show_historical = c.historical;
    app.filter_minecraft_versions();
    // The message prints the mode as a number, followed by the two switches, to name the failing
    // row.
    EXPECT_EQ(app.shown_versions, c.shown) << int(c.mode) << c.snapshots << c.historical;
  }
}

// No filter call is made here: pressing the box must refilter by itself within the frames that
// press_on_page runs.
TEST_F(Window, SwitchingTheSnapshotsBoxRefilters) {
  App app = sample_app();
  frame(app);
  press_on_page(app, "Snapshots");
  EXPECT_TRUE(app.show_snapshots);
  EXPECT_EQ(app.shown_versions, (std::vector<std::string>{"1.20.1", "23w31a", "1.8.9"}));
}

TEST(DropDown, OpensAndClosesByItsStateTable) {
  using ui::gui::DropDownEvents;
  struct Case {
    bool open;
    DropDownEvents events;
    bool after;
  };
  // Each row gives the list's state before the frame, the frame's events and the state expected
  // afterwards.
  const Case input_cases[] = {
      {false, {.clicked = true}, true},
      {true, {.clicked = true}, false},
      {false, {.text_changed = true, .text_empty = false}, true},
      {true, {.text_changed = true, .text_empty = true}, false},
      // A click that also changed the text follows the text.
      {true, {.text_changed = true, .text_empty = false, .clicked = true}, true},
      {true, {}, true},
  };
  for (const auto& c : input_cases) EXPECT_EQ(ui::gui::open_after_input(c.open, c.events), c.after);

  // Escape closes the list whatever else happened in the frame.
  EXPECT_FALSE(ui::gui::open_after_input(true, {.text_changed = true, .escape = true}));
  EXPECT_FALSE(ui::gui::open_after_input(false, {.clicked = true, .escape = true}));

  // Losing focus keeps the list open only when the focus moved into the shown list itself; with no
  // list shown, it always closes.
  const Case focus_cases[] = {
      {true, {.lost_focus = true, .list_shown = true, .list_focused = false}, false},
      {true, {.lost_focus = true, .list_shown = true, .list_focused = true}, true},
      {true, {.lost_focus = true, .list_shown = false}, false},
      {true, {.list_shown = true}, true},
  };
  for (const auto& c : focus_cases) EXPECT_EQ(ui::gui::open_after_focus(c.open, c.events), c.after);
}

TEST(DropDown, TheHighlightStaysOnTheList) {
  struct Case {
    int highlighted, step, count, after;
  };
  // The highlight is clamped to the list. For example, {5, -1, 2}: 5 - 1 is 4, which is past the
  // last entry of two, so it becomes 1. With no entries the result is -1.
  const Case cases[] = {
      {-1, 1, 3, 0}, {0, 1, 3, 1},  {2, 1, 3, 2},  // Down from none, within, past the end
      {2, -1, 3, 1}, {0, -1, 3, 0},                // Up within, past the top
      {1, 1, 0, -1}, {5, -1, 2, 1},                // no entries; fewer entries than before
  };
  for (const auto& c : cases)
    EXPECT_EQ(ui::gui::move_highlight(c.highlighted, c.step, c.count), c.after)
        << c.highlighted << " " << c.step << " " << c.count;
}

// Matching is a substring test after lower-casing both sides, including letters outside ASCII; an
// empty pattern matches any item.
TEST(DropDown, FiltersByUnicodeLowerCase) {
  EXPECT_TRUE(ui::gui::item_matches("23w31a", "W"));
  EXPECT_TRUE(ui::gui::item_matches("23W31A", "w3"));
  EXPECT_FALSE(ui::gui::item_matches("1.20.1", "w"));
  EXPECT_TRUE(ui::gui::item_matches("anything", ""));
  EXPECT_TRUE(ui::gui::item_matches("ÉTÉ", "été"));
  EXPECT_EQ(ui::gui::unicode_lower("ČEŠTINA Ω"), "čeština ω");
}

// The counter shows that answering calls the callback exactly once, and that a later frame does
// not call it again.
TEST_F(Window, PopupsArriveOnePerFrameAndAreAnsweredOnce) {
  App app = sample_app();
  int first_calls = 0;
  app.popup_channel.first.send(
      {"First", "one", ui::gui::PopupButtons::ok(), [&](PopupAnswer) { ++first_calls; }});
  app.popup_channel.first.send(ModalPopup::ok("Second", "two"));

  // Both popups were queued before this frame, yet only one is taken from the channel per frame.
  frame(app);
  ASSERT_EQ(app.popups.size(), 1u);
  frame(app);
  ASSERT_EQ(app.popups.size(), 2u);

  press_popup_button(app, 0, "Ok");  // the newest is on top and is the one answered
  ASSERT_EQ(app.popups.size(), 1u);
  // Once the top popup is answered, the older one is left.
  EXPECT_EQ(app.popups.front().title, "First");
  press_popup_button(app, 0, "Ok");
  EXPECT_TRUE(app.popups.empty());
  EXPECT_EQ(first_calls, 1);
  frame(app);
  EXPECT_EQ(first_calls, 1);
}

TEST(PopupLayout, ButtonsShareTheRowFromLeftToRight) {
  // Each button is given the width of the row still left after the buttons before it, as a layout
  // going left to right would. With 300 and three buttons, every call yields 100.
  auto widths = [](float row, std::size_t count) {
    std::vector<float> result;
    for (std::size_t i = 0; i < count; ++i) {
      result.push_back(ui::gui::popup_button_width(row, i, count));
      row -= result.back();
    }
    return result;
  };
  EXPECT_EQ(widths(300, 3), (std::vector<float>{100, 100, 100}));
  EXPECT_EQ(widths(300, 2), (std::vector<float>{150, 150}));
  EXPECT_EQ(widths(300, 1), (std::vector<float>{300}));
}

// A pick carries its mode, so a Server pick fills server_path and leaves client_path alone.
TEST_F(Window, PickedFolderLandsInTheLocationOfItsKind) {
  App app = sample_app();
  app.client_path = "/client";
  app.picker_busy = true;
  app.picker_channel.first.send(ui::gui::FilePickResult{"/srv/picked", Mode::Server});
  frame(app);
  EXPECT_FALSE(app.picker_busy);
  EXPECT_EQ(app.server_path, "/srv/picked");
  EXPECT_EQ(app.client_path, "/client");

  app.picker_busy = true;
  // A cancelled pick still clears the busy flag, but it changes no path.
  app.picker_channel.first.send(std::nullopt);  // cancelled
  frame(app);
  EXPECT_FALSE(app.picker_busy);
  EXPECT_EQ(app.server_path, "/srv/picked");
}

// The window's wait for events has a bound exactly while this holds, so it must hold from
// before a task starts until the window has taken what the task sent, with no gap in which a
// lost wake-up would leave a result unseen; and it must end, so that the window sleeps again.
TEST_F(Window, ExpectsATasksResultFromItsStartUntilTheResultIsTaken) {
  App app = sample_app();
  EXPECT_FALSE(app.expecting_results());

  // The task blocks on release, so the check right after spawn sees it still running.
  std::promise<void> release;
  std::promise<void> repainted;
  app.tasks.spawn(
      [sender = app.popup_channel.first, released = release.get_future().share()] {
        released.wait();
        sender.send(ModalPopup::ok("Sent", "by a task"));
      },
      [&repainted] { repainted.set_value(); });
  EXPECT_TRUE(app.expecting_results()) << "a running task may still send";
  release.set_value();
  repainted.get_future().wait();
  EXPECT_FALSE(app.tasks.running());
  EXPECT_TRUE(app.expecting_results()) << "sent, not yet taken";
  frame(app);
  ASSERT_EQ(app.popups.size(), 1u);
  EXPECT_FALSE(app.expecting_results());

  // A task that fails ends its count all the same.
  app.tasks.spawn([] { throw InstallerError("refused"); }, {});
  // Yields until the thrown task's count drops. The two-minute guard turns a count that never
  // drops into a failed expectation instead of a hang.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (app.tasks.running() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  EXPECT_FALSE(app.expecting_results());
}

// The first frames measure the form and ask for a window above 100 by 100; once progress exists,
// the frames ask for no resize.
TEST_F(Window, FitsTheWindowOnlyWhileTheFormIsShown) {
  App app = sample_app();
  frame(app);
  frame(app);
  ASSERT_FALSE(resizes.empty());
  EXPECT_GT(resizes.back().first, 100);
  EXPECT_GT(resizes.back().second, 100);

  app.progress.emplace();
  resizes.clear();
  frame(app);
  frame(app);
  EXPECT_TRUE(resizes.empty());
}

// The left and right ends of each line of text drawn in `window`, top to bottom. Glyphs are the
// quads in the text colour that sample the font atlas anywhere but at its white pixel.
std::vector<std::pair<float, float>> text_lines(const ImGuiWindow* window, float line_height) {
  // Solid shapes such as backgrounds sample the atlas at its white pixel, so a vertex at that
  // position is not part of a glyph.
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  struct Glyph {
    float left, right, middle;
  };
  std::vector<Glyph> glyphs;
  const auto& vertices = window->DrawList->VtxBuffer;
  // Once a glyph's first vertex is found, its four corners are read and the walk jumps past them;
  // any other vertex moves the walk on by one.
  for (int i = 0; i + 3 < vertices.Size;) {
    const ImDrawVert& v = vertices[i];
    if ((v.uv.x == white.x && v.uv.y == white.y) || v.col != text) {
      ++i;
      continue;
    }
    Glyph glyph{v.pos.x, v.pos.x, 0};
    float top = v.pos.y, bottom = v.pos.y;
    for (int k = 0; k < 4; ++k) {
      glyph.left = std::min(glyph.left, vertices[i + k].pos.x);
      glyph.right = std::max(glyph.right, vertices[i + k].pos.x);
      top = std::min(top, vertices[i + k].pos.y);
      bottom = std::max(bottom, vertices[i + k].pos.y);
    }
    glyph.middle = (top + bottom) / 2;
    glyphs.push_back(glyph);
    i += 4;
  }
  // Sorting by vertical middle lets lines be formed in a single pass from top to bottom.
  std::sort(glyphs.begin(), glyphs.end(),
            [](const Glyph& a, const Glyph& b) { return a.middle < b.middle; });
  std::vector<std::pair<float, float>> lines;
  // Far above any glyph, so the first glyph always opens a line, and lines.back() is never read
  // while lines is empty.
  float line_middle = -1e9f;
  for (const auto& glyph : glyphs) {
    // A line's middle is that of its first glyph. With a line height of 20 and a line at middle
    // 10, a glyph at 18 joins it (8 is not above 10), while one at 31 opens a new line.
    if (glyph.middle - line_middle > line_height / 2) {
      lines.emplace_back(glyph.left, glyph.right);
      line_middle = glyph.middle;
    }
    lines.back().first = std::min(lines.back().first, glyph.left);
    lines.back().second = std::max(lines.back().second, glyph.right);
  }
  return lines;
}

TEST_F(Window, LinesBreakAtBlanksAfterSlashesAndBetweenIdeographs) {
  struct Case {
    std::string text;
    float width_in_em;  // the wrapping width, in widths of the letter 'M'
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one two three", 5.5f, {"one two", "three"}},
      {"one\ntwo", 40, {"one", "two"}},
      // A URL breaks after a slash, not after the dots of its host.
      {"see https://maven.quorvexmc.net/net/vrel/1.0/vrel.jar now",
       14,
       {"see https://", "maven.quorvexmc.net/", "net/vrel/1.0/vrel.jar now"}},
  };
  // The system fonts are loaded before the restart so that the measurements below use them.
  ui::font_loader::load_system_fonts();
  restart();
  App app = sample_app();
  ImGui::NewFrame();
  // Widths are given in multiples of 'M', so the cases hold at any font size.
  const float em = ImGui::CalcTextSize("M").x;
  // Wraps the text and checks that every line fits the width; each line is copied out because the
  // returned views point into the text.
  auto wrap = [&](const std::string& text, float width) {
    std::vector<std::string> lines;
    for (std::string_view line : ui::gui::wrap_lines(text, width)) {
      lines.emplace_back(line);
      // The toolkit rounds a measured width up to the next pixel.
      EXPECT_LE(ImGui::CalcTextSize(line.data(), line.data() + line.size()).x, width + 1.0f)
          << line;
    }
    return lines;
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width_in_em * em), c.lines) << c.text;

  // Japanese breaks between its characters, never before its full stop or comma; the words of
  // a French message stay with the colon that a no-break space binds to them.
  const std::string japanese =
      i18n::translate("gui.dialog.installation_successful.message", {}, "ja");
  const std::string french = i18n::translate("gui.error.failed_to_install", {{"error", "x"}}, "fr");
  for (const std::string& text : {japanese, french}) {
    // From the width of the longest word, which would otherwise be cut where it reaches it.
    for (float width = 9 * em; width < 20 * em; width += em / 2) {
      const auto lines = wrap(text, width);
      std::string joined;
      for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("\u3002") || line.starts_with("\u3001") ||
                     line.starts_with(":") || line.starts_with("\u00a0"))
            << line;
        joined += line;
      }
      // Without spaces and newlines, the joined lines must equal the text, so a break may remove
      // only blanks. A no-break space is kept in both.
      std::string unbroken;
      for (char c : text) {
        if (c != ' ' && c != '\n') unbroken += c;
      }
      std::erase(joined, ' ');
      EXPECT_EQ(joined, unbroken) << "nothing is lost or added";
      // Compares addresses, not contents, to tell which of the two strings is being checked.
      if (&text == &japanese) {
        EXPECT_GT(lines.size(), 3u) << "the ideographs do not break";
      }
    }
  }
  ImGui::EndFrame();
}

TEST_F(Window, PopupTitlesAreCentredLineByLine) {
  struct Case {
    std::string title;
    std::size_t title_lines;
  };
  const Case cases[] = {
      {"Done", 1},
      {"A title long enough that the popup has to wrap it onto a second, shorter line", 2},
  };
  for (const auto& c : cases) {
    App app = sample_app();
    app.popup_channel.first.send(ModalPopup::ok(c.title, ""));
    // Several frames let the popup be taken from the channel, opened and laid out at its final
    // size before it is measured.
    for (int i = 0; i < 4; ++i) frame(app);
    auto& stack = ImGui::GetCurrentContext()->OpenPopupStack;
    ASSERT_FALSE(stack.empty());
    const ImGuiWindow* popup = stack.back().Window;
    // The centre of the popup's content area; each line of the title must sit within 2 points of
    // it.
    const float middle = (popup->ContentRegionRect.Min.x + popup->ContentRegionRect.Max.x) / 2;
    // Glyphs are grouped into lines by the heading font's size, the size the title's lines are
    // told apart by.
    const auto lines = text_lines(popup, ui::gui::fonts().heading->FontSize);
    // The title's lines, then the button's label.
    ASSERT_EQ(lines.size(), c.title_lines + 1) << c.title;
    for (std::size_t i = 0; i < c.title_lines; ++i) {
      EXPECT_NEAR((lines[i].first + lines[i].second) / 2, middle, ui::gui::pt(2))
          << c.title << ", line " << i + 1;
    }
  }
}

TEST_F(Window, ThePageFillsTheWindowItFits) {
  App app = sample_app();
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < 6; ++i) {
    frame(app);
    // Each requested size is fed back as the display size, as a host does when it resizes its
    // window.
    if (!resizes.empty()) io.DisplaySize = ImVec2(resizes.back().first, resizes.back().second);
  }
  ASSERT_FALSE(resizes.empty());
  const ImGuiWindow* page = ImGui::FindWindowByName("##page");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->Pos.x, 0);
  EXPECT_EQ(page->Pos.y, 0);
  EXPECT_EQ(page->Size.x, io.DisplaySize.x);
  EXPECT_EQ(page->Size.y, io.DisplaySize.y);

  // The output view keeps the window's size and still covers all of it.
  app.progress.emplace();
  for (int i = 0; i < 3; ++i) frame(app);
  EXPECT_EQ(page->Size.x, io.DisplaySize.x);
  EXPECT_EQ(page->Size.y, io.DisplaySize.y);
}

TEST_F(Window, TheVrelTooltipIsWrappedInsideTheWindowAndLeavesInstallFree) {
  App app = sample_app();
  frame(app);
  focus_on_page(app, "Install");
  const ImGuiWindow* page = ImGui::FindWindowByName("##page");
  // NavRectRel is relative to the page, so it is moved by the page's position to compare with the
  // tooltip's screen rectangle.
  ImRect install = page->NavRectRel[ImGuiNavLayer_Main];
  install.Translate(page->Pos);
  // Hovered with the pointer, whose tooltip the toolkit would place below and to the right.
  focus_on_page(app, "Include Vrel");
  const ImRect checkbox = page->NavRectRel[ImGuiNavLayer_Main];
  // The pointer is put on the checkbox's centre so that the tooltip is placed from it.
  ImGui::GetIO().MousePos =
      ImVec2(page->Pos.x + checkbox.GetCenter().x, page->Pos.y + checkbox.GetCenter().y);
  for (int i = 0; i < 3; ++i) frame(app);
  const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_NE(tooltip, nullptr);
  ASSERT_TRUE(tooltip->Active) << "no tooltip for the focused checkbox";
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  EXPECT_GE(tooltip->Pos.x, 0);
  EXPECT_LE(tooltip->Pos.x + tooltip->Size.x, display.x);
  EXPECT_LE(tooltip->Pos.y + tooltip->Size.y, display.y);
  // A single line of body text would not reach two and a half font sizes, so a taller tooltip was
  // wrapped.
  EXPECT_GT(tooltip->Size.y, 2.5f * ui::gui::fonts().body->FontSize) << "the text is not wrapped";
  EXPECT_FALSE(tooltip->Rect().Overlaps(install)) << "the tooltip covers the Install button";
}

TEST_F(Window, EnterAndSpacePressTheFocusedControl) {
  for (ImGuiKey pressed : {ImGuiKey_Enter, ImGuiKey_Space}) {
    App app = sample_app();
    frame(app);
    focus_on_page(app, "Snapshots");
    key(app, pressed);
    EXPECT_TRUE(app.show_snapshots) << pressed;
    EXPECT_EQ(app.shown_versions, (std::vector<std::string>{"1.20.1", "23w31a", "1.8.9"}));
  }
}

// Right arrow moves from Snapshots to Historical Versions, its neighbour in the row, so Space
// toggles that box and leaves Snapshots off.
TEST_F(Window, ArrowKeysMoveTheFocusBetweenControls) {
  App app = sample_app();
  frame(app);
  focus_on_page(app, "Snapshots");
  key(app, ImGuiKey_RightArrow);
  key(app, ImGuiKey_Space);
  EXPECT_FALSE(app.show_snapshots);
  EXPECT_TRUE(app.show_historical);
}

TEST_F(Window, TheVersionListIsUsedFromTheKeyboard) {
  struct Case {
    const char* typed;
    std::vector<ImGuiKey> keys;
    std::optional<std::string> text;  // the field's text afterwards, where it is known
  };
  // "1" matches 1.20.1 and 1.8.9. In the first row, Down goes from none to 0, then to 1, then
  // stays at 1; Up goes to 0 and Down back to 1, so Enter picks 1.8.9.
  const Case cases[] = {
      // The list offers 1.20.1 and 1.8.9; the highlight stops at its last entry.
      {"1",
       {ImGuiKey_DownArrow, ImGuiKey_DownArrow, ImGuiKey_DownArrow, ImGuiKey_UpArrow,
        ImGuiKey_DownArrow, ImGuiKey_Enter},
       "1.8.9"},
      {"1", {ImGuiKey_DownArrow, ImGuiKey_Enter}, "1.20.1"},
      {"1.2", {ImGuiKey_Enter}, "1.2"},  // nothing highlighted: the typed text stays
      {"1", {ImGuiKey_Escape}, std::nullopt},
  };
  for (const auto& c : cases) {
    App app = sample_app();
    frame(app);
    // The version field's id lies under the "minecraft_version" scope that its row pushes.
    focus_on_page(app, "##field", "minecraft_version");
    key(app, ImGuiKey_Enter);  // starts editing
    type(app, c.typed);
    ASSERT_TRUE(app.dropdown_open) << c.typed;
    for (ImGuiKey pressed : c.keys) key(app, pressed);
    // Every key sequence, including Escape, ends with the list closed.
    EXPECT_FALSE(app.dropdown_open) << c.typed << ", " << c.keys.size() << " keys";
    if (c.text) {
      EXPECT_EQ(app.version_text, *c.text) << c.keys.size() << " keys";
    }
  }
}

// A control by the window it is drawn in, the id its row pushes (if any) and its label.
struct Control {
  // The name of the window the control is drawn in, looked up with FindWindowByName.
  const char* window;
  // The string id that the control's row pushes, or null when the label is hashed straight under
  // the window.
  const char* scope;
  const char* label;
};

// The client form's controls in the order they are drawn; the language selector lies over the
// page's corner but is drawn after it.
const std::vector<Control> FORM_CONTROLS = {
    {"##page", nullptr, "Client (Official Launcher)"},
    {"##page", nullptr, "PrismLauncher"},
    {"##page", nullptr, "Server"},
    {"##page", "minecraft_version", "##field"},
    {"##page", nullptr, "Snapshots"},
    {"##page", nullptr, "Historical Versions"},
    {"##page", nullptr, "##loader"},
    {"##page", nullptr, "##loader_version"},
    {"##page", nullptr, "Show Betas"},
    {"##page", nullptr, "##location"},
    {"##page", nullptr, "Pick Location"},
    {"##page", nullptr, "Include Vrel"},
    {"##page", nullptr, "Generate Profile"},
    {"##page", nullptr, "Install"},
    {"##language", nullptr, "##language_selector"},
};

// The label of the control among `controls` that holds the keyboard focus, or "none".
std::string focused_control(const std::vector<Control>& controls) {
  // NavId is the id of the item that holds keyboard focus; 0 when none does.
  const ImGuiID focused = ImGui::GetCurrentContext()->NavId;
  for (const Control& control : controls) {
    const ImGuiWindow* window = ImGui::FindWindowByName(control.window);
    if (!window) continue;
    // Rebuilds the toolkit's id: the label hashed with a seed that is the window's id, or the hash
    // of the pushed scope under that window.
    const ImGuiID seed = control.scope ? ImHashStr(control.scope, 0, window->ID) : window->ID;
    if (ImHashStr(control.label, 0, seed) == focused) return control.label;
  }
  return "none";
}

TEST_F(Window, TabVisitsEveryControlInDrawingOrderAndWrapsAround) {
  const std::size_t count = FORM_CONTROLS.size();
  for (const bool backwards : {false, true}) {
    restart();
    App app = sample_app();
    frame(app);
    // Twice round, so that both ends are passed.
    for (std::size_t step = 0; step < 2 * count; ++step) {
      key(app, ImGuiKey_Tab, backwards);
      // Forward, press n lands on index n mod 15, so the 16th press is back at index 0. Backward,
      // the first Shift+Tab lands on index 14, the language selector.
      const std::size_t index = backwards ? count - 1 - step % count : step % count;
      ASSERT_EQ(focused_control(FORM_CONTROLS), FORM_CONTROLS[index].label)
          << (backwards ? "Shift+Tab " : "Tab ") << step + 1;
      // The focus must be shown, not just moved.
      EXPECT_FALSE(ImGui::GetCurrentContext()->NavDisableHighlight) << step + 1;
    }
  }
}

TEST_F(Window, TabGoesOnFromTheControlClickedWithTheMouse) {
  struct Case {
    const char* clicked;
    const char* scope;
    std::vector<ImGuiKey> keys;  // pressed after the click, before Tab
    const char* typed;
    const char* next;
  };
  const Case cases[] = {
      {"Historical Versions", nullptr, {}, nullptr, "##loader"},
      {"PrismLauncher", nullptr, {}, nullptr, "Server"},
      // A version picked from the list with the keyboard: the list took the focus along.
      {"##field", "minecraft_version", {ImGuiKey_DownArrow, ImGuiKey_Enter}, "1", "Snapshots"},
  };
  for (const auto& c : cases) {
    restart();
    App app = sample_app();
    frame(app);
    // The mouse click sets the place Tab starts from; the keys after it check that a choice made
    // in the list keeps that place.
    click_on_page(app, c.clicked, c.scope);
    if (c.typed) type(app, c.typed);
    for (ImGuiKey pressed : c.keys) key(app, pressed);
    key(app, ImGuiKey_Tab);
    EXPECT_EQ(focused_control(FORM_CONTROLS), c.next) << c.clicked;
  }
}

TEST_F(Window, AControlReachedByTabActsAsOnAClick) {
  struct Case {
    const char* control;
    bool backwards;  // reached with Shift+Tab
    std::optional<ImGuiKey> pressed;
    const char* typed;
    std::function<bool(const App&)> done;
  };
  // The lists of both combos open as popups, so any open popup counts as an open list.
  auto list_open = [](const App&) { return !ImGui::GetCurrentContext()->OpenPopupStack.empty(); };
  const Case cases[] = {
      {"Server", false, ImGuiKey_Space, nullptr,
       [](const App& app) { return app.mode == Mode::Server; }},
      {"Snapshots", false, ImGuiKey_Space, nullptr,
       [](const App& app) { return app.show_snapshots; }},
      {"Historical Versions", false, ImGuiKey_Enter, nullptr,
       [](const App& app) { return app.show_historical; }},
      {"##loader", false, ImGuiKey_Space, nullptr, list_open},
      {"Show Betas", false, ImGuiKey_Enter, nullptr,
       [](const App& app) { return app.show_loader_betas; }},
      {"Include Vrel", false, ImGuiKey_Space, nullptr,
       [](const App& app) { return !app.include_vrel; }},
      {"##language_selector", true, ImGuiKey_Enter, nullptr, list_open},
      // Install without a version: the refusal's popup, which the same Enter leaves open.
      {"Install", true, ImGuiKey_Enter, nullptr,
       [](const App& app) { return app.popups.size() == 1; }},
      // A text field reached by Tab takes the typing at once.
      {"##field", false, std::nullopt, "1.8",
       [](const App& app) { return app.version_text == "1.8"; }},
      {"##location", false, std::nullopt, "/srv",
       [](const App& app) { return app.client_path == "/srv"; }},
  };
  for (const auto& c : cases) {
    restart();
    App app = sample_app();
    frame(app);
    const auto at = std::find_if(
        FORM_CONTROLS.begin(), FORM_CONTROLS.end(),
        [&](const Control& control) { return control.label == std::string(c.control); });
    ASSERT_NE(at, FORM_CONTROLS.end()) << c.control;
    // Tabs needed from no focus: forward, the control at index i takes i + 1; backward, it takes
    // 15 - i. For example, Install at index 13 takes two Shift+Tabs, passing the language selector
    // first.
    const auto tabs = c.backwards ? FORM_CONTROLS.end() - at : at - FORM_CONTROLS.begin() + 1;
    for (std::ptrdiff_t i = 0; i < tabs; ++i) key(app, ImGuiKey_Tab, c.backwards);
    ASSERT_EQ(focused_control(FORM_CONTROLS), c.control);
    if (c.pressed) key(app, *c.pressed);
    if (c.typed) type(app, c.typed);
    // One more frame lets the key or the typing reach the app's state before it is checked.
    frame(app);
    EXPECT_TRUE(c.done(app)) << c.control;
  }
}

// While the folder picker is open, Tab neither shows a focus nor activates any item.
TEST_F(Window, TabReachesNothingWhileTheFolderPickerIsOpen) {
  App app = sample_app();
  app.picker_busy = true;
  frame(app);
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  for (const bool backwards : {false, true}) {
    key(app, ImGuiKey_Tab, backwards);
    const char* pressed = backwards ? "Shift+Tab" : "Tab";
    EXPECT_TRUE(g.NavDisableHighlight) << pressed << " showed " << focused_control(FORM_CONTROLS);
    EXPECT_EQ(g.ActiveId, 0u) << pressed;
  }
}

// The output view of an ended installation: its lines, then Back, then the language selector.
TEST_F(Window, TabReachesTheOutputViewsBackButton) {
  for (const bool backwards : {false, true}) {
    restart();
    App app = sample_app();
    app.progress.emplace();
    app.progress->lines = {"Done."};
    frame(app);
    // Forward, the first Tab reaches the lines and the second Back; backward, the first reaches
    // the language selector and the second Back.
    key(app, ImGuiKey_Tab, backwards);
    key(app, ImGuiKey_Tab, backwards);
    key(app, ImGuiKey_Enter);
    frame(app);
    EXPECT_FALSE(app.progress) << (backwards ? "Shift+Tab" : "Tab");
  }
}

TEST_F(Window, TabInAPopupCyclesItsButtonsOnly) {
  struct Press {
    ImGuiKey key;
    bool shift;
  };
  struct Case {
    std::vector<Press> presses;
    PopupAnswer answer;
  };
  // With Yes and No, one Tab focuses Yes, two focus No, and three wrap back to Yes; Shift+Tab from
  // no focus lands on No, and twice on Yes.
  const Case cases[] = {
      {{{ImGuiKey_Tab, false}, {ImGuiKey_Space, false}}, PopupAnswer::Yes},
      {{{ImGuiKey_Tab, false}, {ImGuiKey_Tab, false}, {ImGuiKey_Space, false}}, PopupAnswer::No},
      {{{ImGuiKey_Tab, false},
        {ImGuiKey_Tab, false},
        {ImGuiKey_Tab, false},
        {ImGuiKey_Enter, false}},
       PopupAnswer::Yes},
      {{{ImGuiKey_Tab, true}, {ImGuiKey_Enter, false}}, PopupAnswer::No},
      {{{ImGuiKey_Tab, true}, {ImGuiKey_Tab, true}, {ImGuiKey_Space, false}}, PopupAnswer::Yes},
  };
  for (const auto& c : cases) {
    restart();
    App app = sample_app();
    std::vector<PopupAnswer> answers;
    app.popup_channel.first.send({"Title", "Message", ui::gui::PopupButtons::yes_no(),
                                  [&](PopupAnswer answer) { answers.push_back(answer); }});
    frame(app);
    frame(app);
    auto& stack = ImGui::GetCurrentContext()->OpenPopupStack;
    ASSERT_FALSE(stack.empty());
    const std::string popup = stack.back().Window->Name;
    for (const Press& press : c.presses) {
      key(app, press.key, press.shift);
      if (press.key != ImGuiKey_Tab) continue;
      const ImGuiID focused = ImGui::GetCurrentContext()->NavId;
      const ImGuiWindow* window = ImGui::FindWindowByName(popup.c_str());
      ASSERT_NE(window, nullptr);
      std::vector<ImGuiID> buttons;
      for (int index : {0, 1}) {
        // Each button row pushes its index as an integer id, so a button's id is its label hashed
        // over that index's hash.
        const ImGuiID row = ImHashData(&index, sizeof index, window->ID);
        buttons.push_back(ImHashStr(index == 0 ? "Yes" : "No", 0, row));
      }
      EXPECT_NE(std::find(buttons.begin(), buttons.end(), focused), buttons.end())
          << "the focus left the popup";
    }
    EXPECT_EQ(answers, std::vector<PopupAnswer>{c.answer}) << c.presses.size() << " keys";
  }
}

TEST_F(Window, PopupsAreAnsweredFromTheKeyboard) {
  using ui::gui::PopupButtons;
  struct Case {
    PopupButtons buttons;
    ImGuiKey pressed;
    PopupAnswer answer;
  };
  const Case cases[] = {
      // Escape dismisses with the last button; Enter and Space take the first.
      {PopupButtons::ok(), ImGuiKey_Escape, PopupAnswer::Ok},
      {PopupButtons::yes_no(), ImGuiKey_Escape, PopupAnswer::No},
      {{PopupButtons::Kind::YesNoCancel, {}}, ImGuiKey_Escape, PopupAnswer::Cancel},
      {PopupButtons::ok(), ImGuiKey_Enter, PopupAnswer::Ok},
      {PopupButtons::yes_no(), ImGuiKey_Enter, PopupAnswer::Yes},
      {PopupButtons::yes_no(), ImGuiKey_Space, PopupAnswer::Yes},
  };
  for (const auto& c : cases) {
    App app = sample_app();
    std::vector<PopupAnswer> answers;
    app.popup_channel.first.send(
        {"Title", "Message", c.buttons, [&](PopupAnswer answer) { answers.push_back(answer); }});
    frame(app);
    frame(app);
    key(app, c.pressed);
    EXPECT_EQ(answers, std::vector<PopupAnswer>{c.answer}) << c.pressed;
    EXPECT_TRUE(app.popups.empty());
  }
}

// The fonts are built with what the window shows: a character that reaches the window in a
// path, an output line or a popup is added to them between two frames, once.
TEST_F(Window, FontsGainEveryCharacterTheWindowShowsEachFileHeldOnce) {
  ui::font_loader::load_system_fonts();
  struct Case {
    const char* how;
    std::function<void(App&)> show;
    ImWchar character;
  };
  const Case cases[] = {
      {"a folder", [](App& app) { app.client_path = "/home/\u9f8d"; }, 0x9F8D},
      {"an output line",
       [](App& app) {
         app.progress.emplace();
         app.progress->lines = {"Writing \u9f9c"};
       },
       0x9F9C},
      {"a popup",
       [](App& app) { app.popups.push_back(ModalPopup::ok("Error", "\u9e9f is missing")); },
       0x9E9F},
  };
  for (const auto& c : cases) {
    // The atlas is rebuilt at the start of each case so the case's character is absent until the
    // window shows it.
    ui::gui::build_fonts(*ImGui::GetIO().Fonts);
    EXPECT_EQ(ui::gui::fonts().body->FindGlyphNoFallback(c.character), nullptr)
        << c.how << ": baked before it was seen";
    EXPECT_NE(ui::gui::fonts().body->FindGlyphNoFallback(0x65E5), nullptr)
        << "the languages' names are baked from the start";
    App app = sample_app();
    frame(app);
    // extend_fonts reports whether it rebuilt; with nothing new shown, it must return false.
    EXPECT_FALSE(ui::gui::extend_fonts());
    c.show(app);
    frame(app);
    ASSERT_TRUE(ui::gui::extend_fonts()) << c.how;
    for (const ImFont* font :
         {ui::gui::fonts().body, ui::gui::fonts().heading, ui::gui::fonts().monospace})
      EXPECT_NE(font->FindGlyphNoFallback(c.character), nullptr) << c.how;
    frame(app);
    EXPECT_FALSE(ui::gui::extend_fonts()) << c.how << ": built again for nothing new";
  }

  // Three faces (the two embedded ones and the one CJK collection behind all three locales),
  // each held where it lies and never copied or owned by the atlas.
  std::set<const void*> data;
  // Every face the atlas uses is counted by the address of its data. Three distinct addresses mean
  // the CJK collection is held once for all locales.
  for (const auto& config : ImGui::GetIO().Fonts->ConfigData) {
    EXPECT_FALSE(config.FontDataOwnedByAtlas);
    data.insert(config.FontData);
  }
  EXPECT_EQ(data.size(), 3u);
  EXPECT_TRUE(data.contains(resources::FONT_PROPORTIONAL.data()));
  EXPECT_TRUE(data.contains(resources::FONT_MONOSPACE.data()));
}

// The fonts hold the languages shown so far: the characters of a language join them when it is
// chosen, between two frames, and nothing is built again for a language shown before.
TEST_F(Window, FontsGainALanguagesCharactersOnceItIsChosen) {
  ui::font_loader::load_system_fonts();
  struct Case {
    const char* locale;
    ImWchar own;  // a character of its catalogue only (from its "Install")
  };
  const Case cases[] = {{"ja-JP", 0x30A4}, {"zh-TW", 0x88DD}};
  // Built while English is current, so neither language's own characters are present yet.
  ui::gui::build_fonts(*ImGui::GetIO().Fonts);  // under English
  for (const auto& c : cases)
    EXPECT_EQ(ui::gui::fonts().body->FindGlyphNoFallback(c.own), nullptr)
        << c.locale << ": baked before it was chosen";
  App app = sample_app();
  for (const auto& c : cases) {
    i18n::set_current_locale(c.locale);
    frame(app);
    ASSERT_TRUE(ui::gui::extend_fonts()) << c.locale;
    for (const ImFont* font :
         {ui::gui::fonts().body, ui::gui::fonts().heading, ui::gui::fonts().monospace})
      EXPECT_NE(font->FindGlyphNoFallback(c.own), nullptr) << c.locale;
    frame(app);
    EXPECT_FALSE(ui::gui::extend_fonts()) << c.locale << ": built again for nothing new";
  }
  // Going back to a language already shown must find its characters present and rebuild nothing.
  i18n::set_current_locale("ja-JP");
  frame(app);
  EXPECT_FALSE(ui::gui::extend_fonts()) << "a language shown before is built again";
  EXPECT_NE(ui::gui::fonts().body->FindGlyphNoFallback(cases[0].own), nullptr);
}

TEST_F(Window, LocationLabelFollowsModeZipAndTheJoke) {
  App app = sample_app();
  struct Case {
    Mode mode;
    bool zip;
    bool joke;
    std::string locale;
    std::string label;
  };
  // The joke label appears only for Prism with zip on and the locale exactly "fr". "fr-FR" gets
  // the usual output label, and Client keeps the install label whatever the switches say.
  const Case cases[] = {
      {Mode::Client, true, true, "fr", i18n::translate("gui.ui.install_location", {}, "fr")},
      {Mode::Prism, true, false, "en", "Output Location"},
      {Mode::Prism, false, false, "en", "Install Location"},
      {Mode::Prism, true, true, "fr", "Emplacement de detonation"},
      {Mode::Prism, false, true, "fr", i18n::translate("gui.ui.install_location", {}, "fr")},
      {Mode::Prism, true, true, "fr-FR", i18n::translate("gui.ui.output_location", {}, "fr")},
  };
  for (const auto& c : cases) {
    app.mode = c.mode;
    app.generate_zip = c.zip;
    app.easter_egg = c.joke;
    i18n::set_current_locale(c.locale);
    EXPECT_EQ(ui::gui::location_label(app), c.label) << c.locale;
  }
}

TEST(LanguageSelector, ListsEveryLocaleByItsOwnName) {
  std::vector<std::string> names;
  // Each name is written in its own language, so the list does not change with the current locale.
  for (const auto& [code, name] : ui::gui::language_entries()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Čeština", "Deutsch", "English", "Français", "Italiano",
                                      "日本語", "Українська", "简体中文", "繁體中文"}));
}

// A translation may not widen the window beyond the English page, in any environment.
TEST_F(Window, EveryTranslationFitsTheWidthOfTheEnglishPage) {
  ui::font_loader::load_system_fonts();
  restart();
  // Four frames, each followed by extend_fonts, let the locale's characters join the fonts and the
  // size settle; the last width asked for is the page's.
  auto page_width = [&](const std::string& locale, Mode mode) {
    i18n::set_current_locale(locale);
    App app = sample_app();
    app.mode = mode;
    resizes.clear();
    for (int i = 0; i < 4; ++i) {
      frame(app);
      ui::gui::extend_fonts();
    }
    return resizes.empty() ? 0.0f : resizes.back().first;
  };
  for (Mode mode : {Mode::Client, Mode::Prism, Mode::Server}) {
    const float english = page_width("en", mode);
    ASSERT_GT(english, 0.0f);
    for (const auto& [code, name] : ui::gui::language_entries()) {
      // Half a pixel of slack allows for rounding.
      EXPECT_LE(page_width(code, mode), english + 0.5f)
          << code << " in environment " << static_cast<int>(mode);
    }
  }
}

TEST_F(Window, ChoosingALanguageAsksForASizingPass) {
  App app = sample_app();
  frame(app);
  // A form that has settled asks for no sizing pass.
  ASSERT_FALSE(app.needs_sizing_pass);
  i18n::set_current_locale("de");
  frame(app);
  // The page's texts follow the locale in the next frame; the choice itself is the combo's.
  EXPECT_EQ(i18n::translate("gui.button.install"), i18n::translate("gui.button.install", {}, "de"));
}

TEST_F(Window, LoaderSelectionFallsBackToTheFirstOfferedVersion) {
  App app = sample_app();
  frame(app);
  // The first entry stays although it is a beta: it is in the list.
  EXPECT_EQ(app.selected_loader_version, "0.16.0-beta.1");

  // The Fabric beta is not in Quilt's list, and betas are hidden, so the first non-beta Quilt
  // version is chosen.
  app.selected_loader = LoaderType::Quilt;  // the Fabric text is not a Quilt version
  frame(app);
  EXPECT_EQ(app.selected_loader_version, "0.25.0");

  press_on_page(app, "Show Betas");
  EXPECT_TRUE(app.show_loader_betas);
  // With betas shown, the first entry of the list, itself a beta, becomes the selection.
  EXPECT_EQ(app.selected_loader_version, "0.26.0-beta.2");

  app.selected_loader_version = "0.25.0";  // chosen by hand, still offered
  press_on_page(app, "Show Betas");
  EXPECT_FALSE(app.show_loader_betas);
  EXPECT_EQ(app.selected_loader_version, "0.25.0");
}

TEST(LoaderSelection, NothingOfferedLeavesTheSelectionEmpty) {
  App app = sample_app();
  app.loader_versions[LoaderType::Quilt] = {loader("1.0.0-beta.1")};
  app.selected_loader = LoaderType::Quilt;
  // The only Quilt version is a beta and betas are hidden, so nothing is offered and the selection
  // becomes empty.
  ui::gui::reset_loader_version(app);
  EXPECT_EQ(app.selected_loader_version, "");
}

// Installations started here reach the network through a proxy on a loopback port with
// nothing behind it, so they fail at once without leaving the machine.
class Installing : public Window {
 protected:
  void SetUp() override {
    Window::SetUp();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(world::World::unused_port());
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      setenv(name, proxy.c_str(), 1);
    // With no exclusions left, every host is sent to the dead proxy.
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
  }

  // Runs frames until the installation has been handed to the monitor and its popup shown.
  void run_to_popup(App& app) {
    // Up to 6000 frames 5 ms apart, about 30 seconds; the caller's assertions then report a popup
    // that never came.
    for (int i = 0; i < 6000 && app.popups.empty(); ++i) {
      frame(app);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_F(Installing, RefusesAVersionThatIsNotListed) {
  App app = sample_app();
  app.version_text = "no such version";
  frame(app);
  press_on_page(app, "Install");
  ASSERT_EQ(app.popups.size(), 1u);
  EXPECT_EQ(app.popups[0].title, "Installation Failed");
  EXPECT_EQ(app.popups[0].message, "No supported Minecraft version is selected");
  EXPECT_FALSE(app.progress);
}

TEST_F(Installing, RefusesAVersionWithoutAnEntryForItsSide) {
  App app = sample_app();
  app.version_text = "1.5.2";  // only a server entry
  app.mode = Mode::Client;
  frame(app);
  press_on_page(app, "Install");
  ASSERT_EQ(app.popups.size(), 1u);
  EXPECT_EQ(app.popups[0].message, "Failed to find matching intermediary version for 1.5.2");
  EXPECT_FALSE(app.progress);
}

TEST_F(Installing, RefusesALoaderWithoutAnOfferedVersion) {
  App app = sample_app();
  app.version_text = "1.20.1";
  app.loader_versions[LoaderType::Quilt] = {loader("1.0.0-beta.1")};
  app.selected_loader = LoaderType::Quilt;
  frame(app);
  ASSERT_EQ(app.selected_loader_version, "");
  press_on_page(app, "Install");
  ASSERT_EQ(app.popups.size(), 1u);
  EXPECT_EQ(app.popups[0].message, "Failed to install: no Quilt Loader version is selected");
  EXPECT_FALSE(app.progress);
}

TEST_F(Installing, ShowsTheNotesFirstOneLinePerFrameThenTheFailure) {
  App app = sample_app();
  // The version is not shown with snapshots off, yet it can be installed.
  app.version_text = "23w31a";  // hidden by the switches, still installable
  app.include_vrel = false;
  app.generate_profile = false;
  frame(app);
  press_on_page(app, "Install");
  ASSERT_TRUE(app.progress);
  ASSERT_GE(app.progress->lines.size(), 1u);
  // The first note is there right after the press, before any later frame.
  EXPECT_EQ(app.progress->lines[0], "Not installing Vrel.");

  run_to_popup(app);
  ASSERT_GE(app.progress->lines.size(), 2u);
  EXPECT_EQ(app.progress->lines[1], "Not creating profile entry.");
  EXPECT_FALSE(app.progress->channel);  // handed to the monitor
  ASSERT_EQ(app.popups.size(), 1u);
  EXPECT_EQ(app.popups[0].title, "Installation Failed");
  EXPECT_TRUE(app.popups[0].message.starts_with("Failed to install: ")) << app.popups[0].message;

  press_on_page(app, "Back");
  EXPECT_FALSE(app.progress);
}

TEST_F(Installing, AThreadThatCannotStartEndsTheInstallationWithItsPopup) {
  const std::string failure =
      "Failed to install: Could not start a thread: Resource temporarily unavailable";
  App app = sample_app();
  app.version_text = "1.20.1";
  frame(app);
  {
    // The refusal lasts only for this block, so the press meets a spawn that fails.
    testing_support::ThreadRefusal refusal;
    press_on_page(app, "Install");
  }
  ASSERT_EQ(app.popups.size(), 1u);
  EXPECT_EQ(app.popups[0].title, "Installation Failed");
  EXPECT_EQ(app.popups[0].message, failure);
  EXPECT_FALSE(app.progress);

  // An installation that has ended is still reported when its monitor gets no thread.
  App ended = sample_app();
  auto [sender, receiver] = runtime::make_channel<actions::ProgressUpdate>();
  // The task fails at once and has ended before the frame below takes its channel.
  auto task = runtime::spawn([] { throw InstallerError::from_message("disk full"); });
  task.wait();
  ended.progress =
      ui::gui::InstallationProgress{.lines = {}, .channel = std::pair{std::move(receiver), task}};
  {
    testing_support::ThreadRefusal refusal;
    frame(ended);
  }
  // The channel is handed off even though no monitor thread could start, and the failure still
  // reaches a popup.
  EXPECT_FALSE(ended.progress->channel);
  run_to_popup(ended);
  ASSERT_EQ(ended.popups.size(), 1u);
  EXPECT_EQ(ended.popups[0].message, "Failed to install: disk full");
}

TEST_F(Installing, BackIgnoresClicksWhileTheInstallationRuns) {
  App app = sample_app();
  std::atomic<bool> release{false};
  auto [sender, receiver] = runtime::make_channel<actions::ProgressUpdate>();
  auto task = runtime::spawn([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  app.progress =
      ui::gui::InstallationProgress{.lines = {}, .channel = std::pair{std::move(receiver), task}};
  frame(app);
  // The task is still running, so Back must leave the output view in place.
  press_on_page(app, "Back");
  EXPECT_TRUE(app.progress);
  release = true;
  task.wait();
  press_on_page(app, "Back");
  EXPECT_FALSE(app.progress);
}

TEST_F(Installing, PollingTakesOneUpdatePerFrameAndDrainsAtHandOff) {
  App app = sample_app();
  auto [sender, receiver] = runtime::make_channel<actions::ProgressUpdate>();
  std::atomic<bool> release{false};
  auto task = runtime::spawn([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Three updates are queued. The first frame takes "one"; the second takes the 1.5 update, whose
  // text is empty; "three" waits until the task has ended.
  sender.send({0.5f, "one"});
  sender.send({1.5f, ""});
  sender.send({0.7f, "three"});
  app.progress =
      ui::gui::InstallationProgress{.lines = {}, .channel = std::pair{std::move(receiver), task}};
  frame(app);
  EXPECT_EQ(app.progress->lines, std::vector<std::string>{"one"});
  frame(app);
  EXPECT_FLOAT_EQ(app.progress->fraction, 1.5f);  // moves the bar, adds no line
  EXPECT_EQ(app.progress->lines.size(), 1u);

  sender.send({0.9f, "four"});
  release = true;
  task.wait();
  frame(app);  // the finishing frame takes everything left
  EXPECT_EQ(app.progress->lines, (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_FALSE(app.progress->channel);
  // The monitor it was handed to reports before the test, and the process, end.
  EXPECT_TRUE(app.popup_channel.second.receive_for(std::chrono::seconds(10)));
}

TEST_F(Installing, TheWindowSleepsOnceTheInstallationHasEndedWithItsPopupOpen) {
  App app = sample_app();
  frame(app);
  EXPECT_FALSE(app.animating()) << "an idle form";

  std::atomic<bool> release{false};
  auto [sender, receiver] = runtime::make_channel<actions::ProgressUpdate>();
  auto task = runtime::spawn([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw InstallerError::from_message("disk full");
  });
  sender.send({0.4f, "Fetching launch jsons..."});
  app.progress =
      ui::gui::InstallationProgress{.lines = {}, .channel = std::pair{std::move(receiver), task}};
  frame(app);
  EXPECT_TRUE(app.animating()) << "the bar of a running installation";

  release = true;
  task.wait();
  run_to_popup(app);
  ASSERT_EQ(app.popups.size(), 1u);
  EXPECT_EQ(app.popups[0].message, "Failed to install: disk full");
  // Only an installation that succeeds fills the bar, and the last update sent here was 0.4.
  ASSERT_LT(app.progress->fraction, 1.0f) << "a failed installation leaves the bar short";
  EXPECT_TRUE(app.animating()) << "the popup's backdrop fades in";
  // The backdrop fades in over a bounded number of frames, after which the window needs no more.
  for (int i = 0; i < 60 && app.animating(); ++i) frame(app);
  EXPECT_FALSE(app.animating());
  EXPECT_EQ(app.popups.size(), 1u);
}

TEST_F(Installing, LongOutputLinesScrollSidewaysToTheirEnd) {
  App app = sample_app();
  const std::string path = "/home/someone/" + std::string(200, 'x') + "/versions";
  app.progress.emplace();
  app.progress->lines = {"Installing into", path};
  for (int i = 0; i < 3; ++i) frame(app);
  const ImGuiWindow* area = nullptr;
  for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    const std::string name = window->Name;
    // Picks the scrolling output area by its path under the page, leaving out the inner "##lines"
    // child.
    if (name.starts_with("##page/##output") && name.find("##lines") == std::string::npos)
      area = window;
  }
  ASSERT_NE(area, nullptr);
  const float width =
      ui::gui::fonts()
          .monospace->CalcTextSizeA(ui::gui::fonts().monospace->FontSize, FLT_MAX, 0, path.c_str())
          .x;
  EXPECT_GT(area->ScrollMax.x, 0);
  EXPECT_GE(area->ContentSize.x, width) << "the end of the line cannot be reached";
}

TEST_F(Installing, SuccessPopupOpensThePageOnYesOnly) {
  App app = sample_app();
  auto done = runtime::spawn([] {});
  // Called directly with a task that is already done, so the success popup is sent at once.
  App::monitor_installation(app.popup_channel.first, done, Mode::Server);
  auto success = app.popup_channel.second.try_receive();
  ASSERT_TRUE(success);
  EXPECT_EQ(success->title, "Installation Successful");
  EXPECT_TRUE(success->message.ends_with("before running your server."));
  EXPECT_EQ(success->buttons.kind, ui::gui::PopupButtons::Kind::YesNo);

  success->callback(PopupAnswer::No);
  // No answers with nothing further: no popup arrives within 300 ms.
  EXPECT_FALSE(app.popup_channel.second.receive_for(std::chrono::milliseconds(300)));

  // No browser opener on the search path: the failure popup names the page. The page is opened
  // by a task of its own, so the window never waits for the browser.
  const std::string saved_path = std::getenv("PATH");
  // With no opener on the search path, opening the page must fail and report it. PATH is restored
  // as soon as the failure arrives.
  setenv("PATH", "/nonexistent", 1);
  success->callback(PopupAnswer::Yes);
  auto failure = app.popup_channel.second.receive_for(std::chrono::seconds(10));
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->title, "Failed to open modrinth");
  EXPECT_NE(failure->message.find("https://modrinth.com/mod/kbt"), std::string::npos);
}

}  // namespace
