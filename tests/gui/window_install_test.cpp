// Installing from the real window on a private X display, against the local world, driven
// like a user: the pointer and keys through xdotool, widgets found on screenshots (the light
// theme's white fields and blue buttons), texts read back through the window's clipboard, and
// the outcome checked on disk, in the log and in the world's request log. Screenshots are kept
// in screenshots/ in the test's working folder.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb_truetype.h>

#include "support/files.hpp"
#include "support/virtual_display.hpp"
#include "support/window_driver.hpp"
#include "support/world_suite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::Rect;
using testing_support::Screenshot;
using testing_support::wait_until;
using testing_support::XWindow;
using Json = nlohmann::ordered_json;

constexpr auto TITLE = "^Quorvex Installer 0.5.0$";
constexpr auto VANILLA = "1.20.1-gen2";
constexpr auto LOADER = "fabric-loader-0.16.0-1.20.1";
constexpr auto PROFILE = "Quorvex Gen2 Fabric 1.20.1";
constexpr auto LAUNCH_JSON_HOST = world::PISTON;
constexpr auto LAUNCH_JSON_PATH =
    "/v1/packages/5cd0c7e1ec0101592df5a9a59696536e750b10aa/1.20.1.json";
constexpr auto EMPTY_PROFILES = R"({"profiles":{}})";
constexpr auto SUCCESS_POPUP =
    "Displaying dialog: Installation Successful: Quorvex has been successfully installed.";
constexpr auto FAILURE_POPUP = "Displaying dialog: Installation Failed: Failed to install: ";

// Text fields (the version field, the location field, the output) are wide white areas.
std::vector<Rect> fields(const Screenshot& shot) {
  return shot.regions(testing_support::white, 150, 15);
}
// Buttons are blue areas wider than the combo boxes' arrows and the check marks.
std::vector<Rect> buttons(const Screenshot& shot) {
  return shot.regions(testing_support::bluish, 40, 15);
}

// Buttons that share a row with another: the popup's Yes and No.
std::vector<Rect> button_pair(const Screenshot& shot) {
  auto found = buttons(shot);
  for (std::size_t i = 0; i + 1 < found.size(); ++i) {
    if (std::abs(found[i].top - found[i + 1].top) <= 2 &&
        std::abs(found[i].height() - found[i + 1].height()) <= 2)
      return {found[i], found[i + 1]};
  }
  return {};
}

class WindowInstall : public testing_support::WorldSuite {
 protected:
  void SetUp() override {
    WorldSuite::SetUp();
    fs::create_directories(home_ / ".minecraft");
    testing_support::write_file(home_ / ".minecraft" / "launcher_profiles.json", EMPTY_PROFILES);
    fs::create_directories("screenshots");
  }
  void TearDown() override { installer_.reset(); }

  // Starts the installer, with `environment` added to its own, and waits until its window
  // shows the form.
  void open_window(const std::map<std::string, std::string>& environment = {}) {
    log_ = home_ / "log.txt";
    std::map<std::string, std::string> variables = {
        {"DISPLAY", display_.name()},
        {"LANG", "en_US.UTF-8"},
        {"HOME", home_.path().string()},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        // No session bus, so no desktop portal: the picker falls back to zenity.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    for (const auto& [name, value] : environment) variables[name] = value;
    installer_ = std::make_unique<testing_support::Process>(
        std::vector<std::string>{QUORVEX_INSTALLER_BIN}, variables, log_);
    ASSERT_GT(installer_->pid(), 0);
    window_ = XWindow::find(display_.name(), {"--name", TITLE});
    ASSERT_TRUE(window_.exists()) << log();
    window_.watch_frames(log_);
    ASSERT_TRUE(wait_for_form()) << "the form did not show" << window_.evidence();
  }

  std::string log() const { return testing_support::read_file(log_); }

  // A picture kept with the test's output.
  Screenshot shot(const std::string& name) const {
    window_.rest_pointer();
    return window_.screenshot(fs::absolute("screenshots") / name);
  }

  // A picture only to look at the window now; in the test's own folder, since tests run side
  // by side in the same working folder.
  Screenshot look() const {
    window_.rest_pointer();
    return window_.screenshot(home_ / "current.png");
  }

  // The form is up when its two text fields (version, location) and its enabled buttons show.
  bool wait_for_form() {
    return wait_until([&] {
      Screenshot form = look();
      return fields(form).size() == 2 && buttons(form).size() >= 2;
    });
  }

  // The version field is the form's first text field; a typed text opens the list right below
  // it (over what the form shows there), whose first entry is then picked with the pointer.
  // False, with the reason reported, when a step did not happen.
  bool pick_version(const std::string& typed) {
    Screenshot form = look();
    auto found = fields(form);
    if (found.size() != 2) {
      ADD_FAILURE() << "the form shows " << found.size() << " text fields";
      return false;
    }
    const Rect field = found[0];
    const int probe_x = field.left, probe_y = field.bottom + 20;
    auto list_open = [&] {
      Screenshot now = look();
      const auto closed = form.at(probe_x, probe_y), seen = now.at(probe_x, probe_y);
      return seen.r != closed.r || seen.g != closed.g || seen.b != closed.b;
    };
    window_.click(field);
    window_.type(typed);
    if (!wait_until(list_open)) {
      ADD_FAILURE() << "the version list did not open" << window_.evidence();
      return false;
    }
    shot("version-list.png");
    window_.click(field.left + 40, field.bottom + 22);
    if (!wait_until([&] { return !list_open(); })) {
      ADD_FAILURE() << "the version list did not close after the pick" << window_.evidence();
      return false;
    }
    return true;
  }

  // The text of a field, read back through the clipboard the window fills on ctrl+c.
  std::string field_text(const Rect& field) {
    // An empty clipboard first, so that a copy that did not happen reads back as nothing.
    testing_support::Process empty({"/usr/bin/env", "DISPLAY=" + display_.name(), "xclip", "-quiet",
                                    "-selection", "clipboard", "-i", "/dev/null"},
                                   {}, home_ / "xclip.txt");
    EXPECT_TRUE(wait_until([&] {
      return run_clipboard({"-selection", "clipboard", "-o"}).empty();
    })) << "the clipboard was not emptied"
        << window_.evidence();
    window_.click(field);
    window_.key("ctrl+a");
    window_.key("ctrl+c");
    return run_clipboard({"-selection", "clipboard", "-o"});
  }

  // The time-out guards against an owner that never answers; a loaded machine may answer late.
  std::string run_clipboard(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(),
                     {"env", "DISPLAY=" + display_.name(), "timeout", "120", "xclip"});
    return testing_support::run_tool(arguments);
  }

  Rect install_button(const Screenshot& form) const { return buttons(form).back(); }

  // The Pick Location button: the button beside the location field.
  Rect pick_button() {
    const Rect location = location_field();
    Rect pick;
    for (const Rect& button : buttons(look())) {
      if (button.left > location.right && button.center_y() >= location.top &&
          button.center_y() <= location.bottom)
        pick = button;
    }
    EXPECT_GT(pick.width(), 1) << "no Pick Location button beside the location field";
    return pick;
  }

  // The location field, the form's second text field, once a frame shows both fields (a
  // screenshot taken while the window redraws may show fewer).
  Rect location_field() {
    std::vector<Rect> found;
    wait_until([&] {
      found = fields(look());
      return found.size() >= 2;
    });
    EXPECT_GE(found.size(), 2u) << "the form shows no location field" << window_.evidence();
    return found.size() >= 2 ? found[1] : Rect{};
  }

  // Clicks Install and waits for the popup that reports the outcome.
  void install_and_wait_for(const std::string& popup_line, std::size_t occurrence = 1) {
    window_.click(install_button(look()));
    wait_for_popup(popup_line, occurrence);
  }

  void wait_for_popup(const std::string& popup_line, std::size_t occurrence = 1) {
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string text = log();
          std::size_t seen = 0;
          for (auto at = text.find(popup_line); at != std::string::npos;
               at = text.find(popup_line, at + 1))
            ++seen;
          return seen >= occurrence;
        },
        120s))
        << "no \"" << popup_line << "\" in the log" << window_.evidence() << "\n"
        << log();
  }

  // Yes and No, once the success popup is drawn.
  std::vector<Rect> wait_for_yes_no(const std::string& picture) {
    std::vector<Rect> pair;
    wait_until([&] {
      pair = button_pair(shot(picture));
      return !pair.empty();
    });
    return pair;
  }

  // A single popup button is the only blue button over the dimmed window.
  bool wait_for_single_button(const std::string& picture, Rect& button) {
    return wait_until([&] {
      auto found = buttons(shot(picture));
      if (found.size() != 1) return false;
      button = found[0];
      return true;
    });
  }

  // The output view's Back button: the lowest button that is not the progress bar's fill.
  bool back_button(Rect& button) {
    auto found = buttons(look());
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      if (it->width() < 300) {
        button = *it;
        return true;
      }
    }
    return false;
  }

  testing_support::VirtualDisplay display_;
  testing_support::TestFolder home_{"quorvex-window-install"};
  fs::path log_;
  std::unique_ptr<testing_support::Process> installer_;
  XWindow window_;
};

TEST_F(WindowInstall, PickedVersionInstallsIntoTheLauncherFolderAndReportsSuccess) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  // Only the pick makes "20.1" the version "1.20.1": a typed text that names no version is
  // refused by the Install button.
  ASSERT_TRUE(pick_version("20.1"));
  shot("install-form.png");
  ASSERT_NO_FATAL_FAILURE(install_and_wait_for(SUCCESS_POPUP));

  auto yes_no = wait_for_yes_no("install-success.png");
  ASSERT_EQ(yes_no.size(), 2u) << "the success popup asks whether to open the mod page";

  const fs::path versions = home_ / ".minecraft" / "versions";
  ASSERT_TRUE(fs::exists(versions / VANILLA / (std::string(VANILLA) + ".json")));
  ASSERT_TRUE(fs::exists(versions / LOADER / (std::string(LOADER) + ".json")));
  EXPECT_TRUE(fs::exists(versions / LOADER / "vrel.jar"));
  Json vanilla = Json::parse(
      testing_support::read_file(versions / VANILLA / (std::string(VANILLA) + ".json")));
  EXPECT_EQ(vanilla["id"], VANILLA);
  Json loader =
      Json::parse(testing_support::read_file(versions / LOADER / (std::string(LOADER) + ".json")));
  EXPECT_EQ(loader["inheritsFrom"], VANILLA);
  EXPECT_EQ(loader["arguments"]["jvm"][0],
            "-javaagent:" + (versions / LOADER / "vrel.jar").string());
  Json profiles =
      Json::parse(testing_support::read_file(home_ / ".minecraft" / "launcher_profiles.json"));
  EXPECT_EQ(profiles["profiles"][PROFILE]["lastVersionId"], LOADER);
  EXPECT_EQ(world_->count(LAUNCH_JSON_HOST, LAUNCH_JSON_PATH), 1u);
  EXPECT_THAT(log(), HasSubstr("100% - "));

  // No: the popup closes and nothing is opened; then Back returns to the form.
  window_.click(yes_no[1]);
  ASSERT_TRUE(wait_until([&] { return button_pair(look()).empty(); }))
      << "the popup stayed" << window_.evidence();
  Rect back;
  ASSERT_TRUE(back_button(back));
  window_.click(back);
  EXPECT_TRUE(wait_for_form()) << "Back did not return to the form" << window_.evidence();
  const std::string text = log();
  EXPECT_EQ(text.find("Displaying dialog: "), text.rfind("Displaying dialog: "))
      << "No posts nothing further";
}

TEST_F(WindowInstall, FolderPickerThroughZenityChosenThenCancelled) {
  const fs::path picked = home_ / "picked launcher";
  fs::create_directories(picked);
  testing_support::write_file(picked / "launcher_profiles.json", EMPTY_PROFILES);
  ASSERT_NO_FATAL_FAILURE(open_window());

  auto open_picker = [&](const std::string& expected_start) {
    window_.click(pick_button());
    XWindow zenity = XWindow::find(display_.name(), {"--class", "zenity"});
    // The dialog opens over the whole window; the window's frames are still seen.
    window_.settle(1, "a frame drawn under the dialog");
    EXPECT_TRUE(zenity.exists()) << log();
    if (!zenity.exists()) return zenity;
    const std::string pid = zenity.xdotool({"getwindowpid", zenity.id()});
    std::string command =
        testing_support::read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    EXPECT_THAT(command,
                HasSubstr("--file-selection --directory --filename=" + expected_start + "/"));
    // Moved aside, the dialog uncovers the window, whose form is disabled meanwhile.
    zenity.xdotool({"windowmove", zenity.id(), "700", "0"});
    EXPECT_TRUE(wait_until([&] { return buttons(shot("picker-open.png")).empty(); }))
        << "the form stays enabled while the picker is open" << window_.evidence();
    return zenity;
  };
  auto wait_closed = [&](const XWindow& zenity) {
    return wait_until([&] {
      return zenity.xdotool({"search", "--onlyvisible", "--class", "zenity"}).empty();
    });
  };

  XWindow chosen = open_picker((home_ / ".minecraft").string());
  ASSERT_TRUE(chosen.exists());
  chosen.type(picked.string());
  chosen.key("Return");
  ASSERT_TRUE(wait_closed(chosen)) << "the dialog stayed open after Return" << window_.evidence();
  ASSERT_TRUE(wait_for_form()) << "the form is not enabled again after a folder was chosen"
                               << window_.evidence();
  EXPECT_EQ(field_text(location_field()), picked.string());

  XWindow cancelled = open_picker(picked.string());
  ASSERT_TRUE(cancelled.exists());
  cancelled.key("Escape");
  ASSERT_TRUE(wait_closed(cancelled))
      << "the dialog stayed open after Escape" << window_.evidence();
  ASSERT_TRUE(wait_for_form()) << "the form is not enabled again after the picker was cancelled"
                               << window_.evidence();
  shot("picker-cancelled.png");
  EXPECT_EQ(field_text(location_field()), picked.string()) << "a cancel changes no location";

  // The chosen folder is where the installation goes.
  window_.rest_pointer();
  ASSERT_TRUE(pick_version("1.20.1"));
  ASSERT_NO_FATAL_FAILURE(install_and_wait_for(SUCCESS_POPUP));
  EXPECT_TRUE(fs::exists(picked / "versions" / LOADER / (std::string(LOADER) + ".json")));
  EXPECT_FALSE(fs::exists(home_ / ".minecraft" / "versions"));
}

// The folder picker's dialog program here shows nothing and prints the folder that the test
// hands it once the window sleeps: nothing but the picker's own wake-up (or the bound that the
// window's wait keeps while the picker runs) reaches the window after that, and it still takes
// the folder.
TEST_F(WindowInstall, APickedFolderReachesTheSleepingWindowWithNoOtherEvent) {
  const fs::path programs = home_ / "programs";
  const fs::path answer = home_ / "answer";
  const std::string folder = (home_ / "picked folder").string();
  fs::create_directories(programs);
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  testing_support::write_file(programs / "zenity",
                              "#!/bin/sh\nexec cat '" + answer.string() + "'\n");
  fs::permissions(programs / "zenity", fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(
      open_window({{"PATH", programs.string() + ":" + std::string(std::getenv("PATH"))}}));

  window_.click(pick_button());
  // A look rests the pointer, so that no widget is hovered when the form comes back.
  ASSERT_TRUE(wait_until([&] { return buttons(look()).empty(); }))
      << "the form stays enabled while the picker is open" << window_.evidence();
  ASSERT_TRUE(wait_until([&] { return testing_support::waits_for_next_event(installer_->pid()); }))
      << "the window never went to sleep" << window_.evidence();
  // Written once the dialog program reads: before, the write finds no reader.
  ASSERT_TRUE(wait_until([&] {
    const int fifo = ::open(answer.c_str(), O_WRONLY | O_NONBLOCK);
    if (fifo < 0) return false;
    const std::string line = folder + "\n";
    const bool written = ::write(fifo, line.data(), line.size()) == ssize_t(line.size());
    ::close(fifo);
    return written;
  })) << "the dialog program never read its answer";
  // Screenshots read the screen and send the window nothing.
  ASSERT_TRUE(wait_until([&] {
    return buttons(window_.screenshot(home_ / "current.png")).size() >= 2;
  })) << "the window did not take the picked folder"
      << window_.evidence();
  EXPECT_EQ(field_text(location_field()), folder);
}

// A failure of the JSON reader of any kind is an installation that failed like any other.
TEST_F(WindowInstall, ANumberOutOfRangeInTheLaunchJsonEndsInTheFailurePopup) {
  world::Route hostile;
  hostile.body = R"({"id":"1.20.1","n":1e400})";
  world_->set_route(LAUNCH_JSON_HOST, LAUNCH_JSON_PATH, hostile);
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_TRUE(pick_version("1.20.1"));
  ASSERT_NO_FATAL_FAILURE(install_and_wait_for(FAILURE_POPUP));
  EXPECT_THAT(log(), HasSubstr(FAILURE_POPUP +
                               std::string("error decoding response body for url (https://") +
                               LAUNCH_JSON_HOST));
  EXPECT_THAT(log(), HasSubstr("number out of range at line 1 column 20"));
}

TEST_F(WindowInstall, FailingInstallationShowsItsOutputAndTheFailurePopup) {
  world::Route failing;
  failing.status = 500;
  // Its head goes out, and the body, whose first byte fails the download, only once Back has
  // been tried: the installation is running all that time, however slow the machine.
  failing.held = true;
  world_->set_route(LAUNCH_JSON_HOST, LAUNCH_JSON_PATH, failing);
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_TRUE(pick_version("1.20.1"));
  const Rect version_field = fields(look()).at(0);
  window_.click(install_button(look()));

  // While the action runs, Back is drawn but takes no click: the output view stays.
  Rect running_back;
  ASSERT_TRUE(wait_until([&] { return back_button(running_back); }))
      << "no output view" << window_.evidence();
  window_.click(running_back);
  Screenshot after_click = shot("install-running.png");
  ASSERT_THAT(log(), Not(HasSubstr(FAILURE_POPUP)))
      << "the installation ended before Back was tried";
  const auto running_fields = fields(after_click);
  ASSERT_FALSE(running_fields.empty());
  EXPECT_NE(running_fields[0].top, version_field.top)
      << "Back returned to the form during the installation";

  world_->release(LAUNCH_JSON_HOST, LAUNCH_JSON_PATH);
  ASSERT_NO_FATAL_FAILURE(wait_for_popup(FAILURE_POPUP));

  Rect ok;
  ASSERT_TRUE(wait_for_single_button("install-failure.png", ok))
      << "the failure popup offers one button" << window_.evidence();
  // Nothing moves once the installation has ended: the window sleeps with its popup open.
  ASSERT_TRUE(
      wait_until([&] { return testing_support::sleeps_until_next_event(installer_->pid()); }, 120s))
      << "the window never went to sleep" << window_.evidence();
  const double before = testing_support::cpu_seconds(installer_->pid());
  std::this_thread::sleep_for(4s);
  const double used = testing_support::cpu_seconds(installer_->pid()) - before;
  std::cout << "with the failure popup open the window used " << used
            << " s of processor time in 4 s\n";
  EXPECT_LT(used, 0.2) << "more than 5% of a core";
  const std::string text = log();
  // The action's error is logged alone and shown whole in the popup.
  const auto shown = text.find(FAILURE_POPUP);
  ASSERT_NE(shown, std::string::npos);
  const std::string error =
      text.substr(shown + std::string(FAILURE_POPUP).size(),
                  text.find('\n', shown) - shown - std::string(FAILURE_POPUP).size());
  EXPECT_THAT(error, HasSubstr("status 500"));
  EXPECT_THAT(text, HasSubstr("error quorvex_installer::ui::gui: " + error));
  EXPECT_FALSE(fs::exists(home_ / ".minecraft" / "versions"))
      << "nothing is written before both JSONs are in";
  EXPECT_EQ(testing_support::read_file(home_ / ".minecraft" / "launcher_profiles.json"),
            EMPTY_PROFILES);

  window_.click(ok);
  // The Back button shows undimmed once the popup has gone.
  Rect back;
  ASSERT_TRUE(wait_until([&] { return back_button(back); }))
      << "the popup stayed" << window_.evidence();
  Screenshot output = shot("install-failure-output.png");
  // The lines' field is the view's first white area; the bar's empty part lies below it.
  const auto white_areas = fields(output);
  ASSERT_EQ(white_areas.size(), 2u);
  const Rect area = white_areas[0];

  // The output shows every non-empty progress message, one per line, as the log recorded them.
  std::vector<std::string> expected;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto at = line.find("% - ");
    if (at != std::string::npos && at + 4 < line.size()) expected.push_back(line.substr(at + 4));
  }
  ASSERT_FALSE(expected.empty()) << text;
  std::string joined;
  for (std::size_t i = 0; i < expected.size(); ++i) joined += (i ? "\n" : "") + expected[i];
  EXPECT_EQ(field_text(area), joined);

  // Once the installation has ended, Back returns to the form with its choices: Install again
  // asks for the same version once more.
  window_.click(back);
  ASSERT_TRUE(wait_for_form()) << "Back did not return to the form" << window_.evidence();
  ASSERT_NO_FATAL_FAILURE(install_and_wait_for(FAILURE_POPUP, 2));
  EXPECT_EQ(world_->count(LAUNCH_JSON_HOST, LAUNCH_JSON_PATH), 2u);
}

}  // namespace

namespace {

// A glyph's coverage, 0 to 1, row by row.
struct Coverage {
  int width = 0, height = 0;
  std::vector<float> values;
  float at(int x, int y) const {
    return x < 0 || y < 0 || x >= width || y >= height ? 0.0f : values[y * width + x];
  }
};

// How `character` of the font file's first face looks at `pixels` high, as the window's atlas
// rasterises it.
Coverage rasterise(const fs::path& font_file, int character, float pixels) {
  const std::string data = testing_support::read_file(font_file);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  stbtt_fontinfo font;
  Coverage glyph;
  if (!stbtt_InitFont(&font, bytes, stbtt_GetFontOffsetForIndex(bytes, 0))) return glyph;
  const float scale = stbtt_ScaleForPixelHeight(&font, pixels);
  int x_offset = 0, y_offset = 0;
  unsigned char* bitmap = stbtt_GetCodepointBitmap(&font, scale, scale, character, &glyph.width,
                                                   &glyph.height, &x_offset, &y_offset);
  for (int i = 0; i < glyph.width * glyph.height; ++i) glyph.values.push_back(bitmap[i] / 255.0f);
  stbtt_FreeBitmap(bitmap, nullptr);
  return glyph;
}

// The dark ink inside `area` of a light field, cropped to its bounding box.
Coverage ink(const Screenshot& shot, const Rect& area) {
  auto darkness = [&](int x, int y) {
    const auto c = shot.at(x, y);
    return std::clamp((255.0f - (c.r + c.g + c.b) / 3.0f) / 255.0f, 0.0f, 1.0f);
  };
  Rect box{area.right, area.bottom, area.left, area.top};
  for (int y = area.top; y <= area.bottom; ++y) {
    for (int x = area.left; x <= area.right; ++x) {
      if (darkness(x, y) < 0.25f) continue;
      box.left = std::min(box.left, x), box.right = std::max(box.right, x);
      box.top = std::min(box.top, y), box.bottom = std::max(box.bottom, y);
    }
  }
  Coverage found;
  if (box.left > box.right) return found;
  found.width = box.width(), found.height = box.height();
  for (int y = box.top; y <= box.bottom; ++y) {
    for (int x = box.left; x <= box.right; ++x) found.values.push_back(darkness(x, y));
  }
  return found;
}

// Normalised correlation of two coverages at the best shift of up to two pixels.
double likeness(const Coverage& a, const Coverage& b) {
  double best = -1;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      double ab = 0, aa = 0, bb = 0;
      for (int y = 0; y < std::max(a.height, b.height); ++y) {
        for (int x = 0; x < std::max(a.width, b.width); ++x) {
          const double va = a.at(x, y), vb = b.at(x + dx, y + dy);
          ab += va * vb, aa += va * va, bb += vb * vb;
        }
      }
      if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
  }
  return best;
}

std::string matched_file(const std::string& family) {
  std::string file = testing_support::run_tool({"fc-match", "--format=%{file}", family});
  return file;
}

}  // namespace

// A character that no catalogue text holds, typed into the location field, is drawn from the
// system font that has it, not as the missing glyph.
TEST_F(WindowInstall, ATypedIdeographOutsideTheCatalogueIsDrawnFromItsFont) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  // Ideographs are baked a fifth larger than the Latin text, to stand as tall as its capitals.
  const float ideograph_pixels = 13 * 1.5f * 1.2f;
  const Coverage dragon = rasterise(matched_file("Noto Sans CJK SC"), 0x9F8D, ideograph_pixels);
  const Rect field = location_field();
  const Rect inside{field.left + 2, field.top + 2, field.right - 2, field.bottom - 2};
  window_.click(field);
  window_.key("ctrl+a");
  window_.type("\u9f8d");  // not in any catalogue text
  // Focus elsewhere, so that no cursor is drawn beside the character.
  window_.click(field.left, field.bottom + 60);
  const Coverage drawn = ink(this->shot("typed-ideograph.png"), inside);
  ASSERT_GT(drawn.width, 0) << "nothing is drawn in the field";

  const Coverage missing = rasterise(matched_file("DejaVu Sans"), '?', 13 * 1.5f);
  ASSERT_GT(dragon.width, 0);
  ASSERT_GT(missing.width, 0);
  std::cout << "drawn " << drawn.width << "x" << drawn.height << ", the font's glyph "
            << dragon.width << "x" << dragon.height << ", likeness " << likeness(drawn, dragon)
            << " (to '?': " << likeness(drawn, missing) << ")\n";
  EXPECT_NEAR(drawn.width, dragon.width, 3);
  EXPECT_NEAR(drawn.height, dragon.height, 3);
  EXPECT_GT(likeness(drawn, dragon), 0.8);
  EXPECT_GT(likeness(drawn, dragon), likeness(drawn, missing) + 0.2);
}
