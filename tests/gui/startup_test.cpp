// The window's start-up: the locale from LANG, the metadata fetches, and the dialogs shown
// instead of the window when they fail. No window opens in any of these cases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "platform/desktop/dialogs.hpp"
#include "support/files.hpp"
#include "support/world_suite.hpp"
#include "ui/gui/app.hpp"
#include "ui/gui/gui.hpp"
#include "world/world.hpp"

namespace {

using ::testing::HasSubstr;

// Captures one environment variable's value when constructed and puts it back when destroyed, so a
// test can change it freely; a variable that was unset is unset again rather than left as an empty
// string.
class SavedEnvironment {
 public:
  explicit SavedEnvironment(const char* name) : name_(name) {
    // A null from getenv means the variable was unset, and saved_ then stays empty; a set but
    // empty value is saved as an empty string and restored as one.
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~SavedEnvironment() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name's text must outlive the object; every use here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> saved_;
};

// Stand-ins for zenity and kdialog, the only programs on PATH: each notes that it ran, with the
// locale it was given, and ends with the status it was told to.
class DialogPrograms : public ::testing::Test {
 protected:
  // PATH holds only the test folder, so the only dialog programs found are the scripts written by
  // install. DISPLAY makes a desktop look present, and LC_ALL is unset so that the scripts report
  // only the LC_ALL the dialog code itself passes.
  void SetUp() override {
    setenv("PATH", folder_.path().c_str(), 1);
    setenv("DISPLAY", ":99", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("LC_ALL");
    setenv("LANG", "C.UTF-8", 1);
  }

  // Writes a shell script under `name` that appends its name and LC_ALL to the calls file and
  // exits with `status`; owner_all makes it executable.
  void install(const std::string& name, int status) {
    const auto script = folder_ / name;
    testing_support::write_file(script, "#!/bin/sh\necho \"" + name + " LC_ALL=$LC_ALL\" >> \"" +
                                            calls().string() + "\"\nexit " +
                                            std::to_string(status) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // Both scripts append to this one file, so it shows which programs ran; each case removes it
  // first.
  std::filesystem::path calls() const { return folder_ / "calls"; }

  // Shows a message with a character beyond ASCII; yields what reached standard error.
  std::string show() {
    ::testing::internal::CaptureStderr();
    platform::show_message_dialog("Fehler", "Schlüssel fehlt");
    return ::testing::internal::GetCapturedStderr();
  }

  testing_support::TestFolder folder_{"quorvex-dialogs"};
  SavedEnvironment path_{"PATH"}, display_{"DISPLAY"}, wayland_{"WAYLAND_DISPLAY"}, lang_{"LANG"},
      lc_all_{"LC_ALL"};
};

// Each case gives zenity's and kdialog's exit statuses, the programs expected to run, and whether
// the text must reach standard error. A status of 0 or 1 counts as shown and stops there; any
// other status moves on to kdialog, and after kdialog the text is printed. For example, 255 then 1
// runs both and prints nothing, while 5 then 254 runs both and prints.
TEST_F(DialogPrograms, ADialogCountsAsShownOnlyWhenItsProgramSaysSo) {
  struct Case {
    int zenity, kdialog;
    std::string calls;
    bool printed;
  };
  const Case cases[] = {
      {0, 0, "zenity", false},            // OK
      {1, 0, "zenity", false},            // closed by the window manager
      {255, 0, "zenity kdialog", false},  // zenity could not show it; kdialog did
      {255, 1, "zenity kdialog", false}, {255, 255, "zenity kdialog", true},
      {5, 254, "zenity kdialog", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(calls());
    install("zenity", c.zenity);
    install("kdialog", c.kdialog);
    const std::string output = show();
    std::string ran;
    // Names are collected in a fixed zenity-then-kdialog order, whatever order they appear in the
    // file.
    for (const char* name : {"zenity", "kdialog"}) {
      if (testing_support::read_file(calls()).find(name) != std::string::npos)
        ran += ran.empty() ? name : std::string(" ") + name;
    }
    // Tags a failing expectation with the case, e.g. "255/0".
    const std::string label = std::to_string(c.zenity) + "/" + std::to_string(c.kdialog);
    EXPECT_EQ(ran, c.calls) << label;
    EXPECT_EQ(output, c.printed ? "Fehler: Schlüssel fehlt\n" : "") << label;
  }
}

// An empty or unset DISPLAY, together with an empty WAYLAND_DISPLAY, counts as no display: the
// text is printed and neither script runs, so the calls file is never created.
TEST_F(DialogPrograms, WithoutADisplayTheMessageGoesToStandardError) {
  install("zenity", 0);
  install("kdialog", 0);
  // The casts give the braced list one element type, const char*, so that a null entry is allowed.
  for (const char* display : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (display) {
      setenv("DISPLAY", display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    setenv("WAYLAND_DISPLAY", "", 1);
    EXPECT_EQ(show(), "Fehler: Schlüssel fehlt\n") << (display ? "empty" : "unset");
  }
  EXPECT_FALSE(std::filesystem::exists(calls()));
}

// Under a LANG the system lacks, the program is started with LC_ALL=C.UTF-8; under C.UTF-8 or C,
// LC_ALL is left unset and the script echoes an empty value.
TEST_F(DialogPrograms, RunUnderALocaleTheSystemHas) {
  install("zenity", 0);
  struct Case {
    std::string lang, lc_all;
  };
  // This machine generates no locale but C.UTF-8; zh_CN.UTF-8 stands for any it lacks.
  const Case cases[] = {{"zh_CN.UTF-8", "C.UTF-8"}, {"C.UTF-8", ""}, {"C", ""}};
  for (const auto& c : cases) {
    std::filesystem::remove(calls());
    setenv("LANG", c.lang.c_str(), 1);
    show();
    EXPECT_EQ(testing_support::read_file(calls()), "zenity LC_ALL=" + c.lc_all + "\n") << c.lang;
  }
}

// Cases as expected by the code: "cs_CZ.UTF-8" gives "cs-CZ", and anything after '.' or '@' is
// dropped. "C" gives "en-US". "de_DE" with neither separator, an empty LANG and an unset LANG give
// no code, while ".UTF-8" gives an empty code. Invalid UTF-8 gives no code, but valid multibyte
// text passes through.
TEST(DetectUserLocale, ReadsTheCodeFromLang) {
  // The cases overwrite LANG; this restores it once the test ends.
  SavedEnvironment lang("LANG");
  struct Case {
    std::optional<std::string> lang;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"cs_CZ.UTF-8", "cs-CZ"},
      {"de_DE.UTF-8", "de-DE"},
      {"zh_TW.UTF-8", "zh-TW"},
      {"uk_UA.UTF-8", "uk-UA"},
      {"C", "en-US"},
      {"de_DE", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"sr_RS.UTF-8@latin", "sr-RS"},
      {".UTF-8", ""},
      {"en_GB.ISO-8859-1", "en-GB"},
      {"ca_ES@valencia UTF-8", "ca-ES"},
      // Not text at all: no locale, however well its shape would cut.
      {"de_DE\xff.UTF-8", std::nullopt},
      {"\xc3\xa9_FR.UTF-8", "é-FR"},
  };
  for (const auto& c : cases) {
    if (c.lang) {
      setenv("LANG", c.lang->c_str(), 1);
    } else {
      unsetenv("LANG");
    }
    // value_or only labels the case in a failure message.
    EXPECT_EQ(ui::gui::detect_user_locale(), c.code) << c.lang.value_or("(unset)");
  }
}

// Runs the start-up against the world's routes. Without a display every dialog is printed to
// standard error, and run_gui captures it.
class Startup : public testing_support::WorldSuite {
 protected:
  void SetUp() override {
    WorldSuite::SetUp();
    unsetenv("DISPLAY");  // dialogs then go to standard error
    unsetenv("WAYLAND_DISPLAY");
    // English is set so that the expected texts match the catalogue's English messages.
    i18n::set_current_locale("en");
    logging::init("", "never");
  }

  // Runs the whole graphical start-up and yields what it wrote on standard error.
  std::string run_gui() {
    ::testing::internal::CaptureStderr();
    ui::gui::run();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(Startup, LoadsEverythingTheFormNeeds) {
  ::testing::internal::CaptureStderr();
  // create fetches all the lists; its log lines go to standard error, captured here.
  ui::gui::App app = ui::gui::App::create();
  const std::string log = ::testing::internal::GetCapturedStderr();

  // The counts, the first id and the loader version come from the world's served data.
  EXPECT_EQ(app.minecraft_versions.size(), 29u);
  EXPECT_EQ(app.minecraft_versions.front().id, "23w31a");
  for (const auto& [name, entry] : app.intermediary_versions) EXPECT_TRUE(entry.stable) << name;
  EXPECT_EQ(app.loader_versions.size(), 2u);
  EXPECT_EQ(app.selected_loader_version, "0.16.0");
  EXPECT_EQ(app.mode, ui::gui::Mode::Client);
  EXPECT_TRUE(app.include_vrel && app.generate_profile && app.generate_zip &&
              app.download_minecraft);
  EXPECT_FALSE(app.shown_versions.empty());
  EXPECT_THAT(log, HasSubstr("Loading versions..."));
  EXPECT_THAT(log, HasSubstr("Loaded 29 Minecraft versions"));
  EXPECT_THAT(log, HasSubstr("Loaded " + std::to_string(app.intermediary_versions.size()) +
                             " Intermediary versions"));
  EXPECT_THAT(log, HasSubstr("Loaded versions for 2 loaders"));

  // The three lists come one after another, without a generation.
  std::vector<std::string> paths;
  // Requests are listed in the order they reached the world: one per list, with the two loaders'
  // lists fetched last.
  for (const auto& request : world_->requests()) paths.push_back(request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/mc-versions/version_manifest.json", "/v3/versions/intermediary",
                       "/v3/versions/fabric-loader", "/v3/versions/quilt-loader"}));
}

// Each case makes one fetch fail with status 500. Every failure must produce the specific dialog,
// then the error log line, then the generic dialog, in that order.
TEST_F(Startup, EveryFailedFetchShowsTwoDialogsInOrder) {
  struct Case {
    std::string host, path, message;
  };
  const Case cases[] = {
      {"quorvexmc.net", "/mc-versions/version_manifest.json",
       "Failed to load available minecraft versions"},
      {"meta.quorvexmc.net", "/v3/versions/intermediary",
       "Failed to load available intermediary versions"},
      {"meta.quorvexmc.net", "/v3/versions/quilt-loader",
       "Failed to load available loader versions"},
  };
  for (const auto& c : cases) {
    // Drops the routes the previous case set, so the failing route is only this case's.
    world_->clear_routes();
    world_->set_route(c.host, c.path, world::Route{.status = 500});
    const std::string output = run_gui();
    const auto first =
        output.find("Displaying dialog: Error while loading Quorvex Installer: " + c.message);
    const auto error =
        output.find("error quorvex_installer::ui::gui: Error while loading Quorvex Installer");
    const auto second = output.find(
        "Displaying dialog: Quorvex Installer Error: Error while loading Quorvex Installer");
    ASSERT_NE(first, std::string::npos) << output;
    ASSERT_NE(error, std::string::npos) << output;
    ASSERT_NE(second, std::string::npos) << output;
    // find gives each text's first position, so these compare the order in which the texts first
    // appeared.
    EXPECT_LT(first, error);
    EXPECT_LT(error, second);
    // Without a desktop the dialogs' texts still reach the user.
    EXPECT_THAT(output,
                HasSubstr("Quorvex Installer Error: Error while loading Quorvex Installer\n"));
  }
}

// A well-formed manifest with no versions is not a loading failure: only the generic dialog asking
// for a connection appears.
TEST_F(Startup, AnEmptyManifestShowsOnlyTheGenericDialog) {
  world_->set_route(
      "quorvexmc.net", "/mc-versions/version_manifest.json",
      world::Route{.body = R"({"latest": {"release": "", "snapshot": "", "old_beta": "",
                      "old_alpha": "", "classic_server": "", "alpha_server": "", "pending": ""}, "versions": []})"});
  const std::string output = run_gui();
  EXPECT_THAT(
      output,
      HasSubstr(
          "Displaying dialog: Quorvex Installer Error: Could not find any available Minecraft "
          "versions. Make sure you are connected to the internet!"));
  EXPECT_THAT(output, ::testing::Not(HasSubstr("Error while loading")));
}

TEST_F(Startup, AFailureUnderALocaleTheSystemLacksStillReachesTheUser) {
  // An empty DISPLAY sends the dialog to standard error while LANG names a locale the system
  // lacks.
  SavedEnvironment lang("LANG"), display("DISPLAY");
  setenv("LANG", "zh_CN.UTF-8", 1);
  setenv("DISPLAY", "", 1);
  world_->set_route("quorvexmc.net", "/mc-versions/version_manifest.json",
                    world::Route{.status = 500});
  const std::string output = run_gui();
  // The printed line is the zh-CN title and message joined by ": ", so the adopted catalogue is
  // used even though the system has no such locale.
  EXPECT_THAT(
      output,
      HasSubstr(*i18n::lookup_message("zh-CN", "gui.error.loading") + ": " +
                *i18n::lookup_message("zh-CN", "gui.error.loading.minecraft_versions") + "\n"));
  // run_gui adopted the user's locale; resetting it keeps it from carrying over to later tests.
  i18n::set_current_locale("en");
}

TEST_F(Startup, AdoptsTheUsersLocaleForTheDialogs) {
  SavedEnvironment lang("LANG");
  setenv("LANG", "cs_CZ.UTF-8", 1);
  world_->set_route("quorvexmc.net", "/mc-versions/version_manifest.json",
                    world::Route{.status = 500});
  const std::string output = run_gui();
  // LANG "cs_CZ.UTF-8" becomes the code "cs-CZ", and the message is then looked up in the "cs"
  // catalogue.
  EXPECT_THAT(output, HasSubstr("Trying to adjust language to user locale: cs-CZ"));
  EXPECT_THAT(output,
              HasSubstr(*i18n::lookup_message("cs", "gui.error.loading.minecraft_versions")));
  i18n::set_current_locale("en");
}

}  // namespace
