// Finding the system fonts for Chinese and Japanese through fontconfig. fontconfig reads its
// configuration once per process, so every case runs in a child process of its own.

#include "ui/gui/font_loader.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/log.hpp"
#include "embedded/fonts.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

// A fontconfig configuration that knows only the fonts in `folder`.
fs::path write_config(const fs::path& folder) {
  // fontconfig is given one font folder and a cache folder, both inside `folder`, so the index it
  // builds and the fonts it finds stay in the test's folder.
  fs::path config = folder / "fonts.conf";
  std::ofstream(config)
      << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
      << "  <dir>" << (folder / "fonts").string() << "</dir>\n"
      << "  <cachedir>" << (folder / "cache").string() << "</cachedir>\n</fontconfig>\n";
  // The fonts folder is made empty here; a case either moves a font into it or leaves it empty so
  // that nothing matches.
  fs::create_directories(folder / "fonts");
  return config;
}

class FontLoader : public ::testing::Test {
 protected:
  // The threadsafe style starts each death-test child as a fresh run of the test program, so
  // fontconfig reads its configuration anew in every child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  const testing_support::DeathTestFolder folder_{"fonts"};
};

TEST(FontList, IsTheEmbeddedListWithItsLinuxFamilies) {
  // 1225 bytes ending in a newline: any edit to the embedded list changes this count.
  EXPECT_EQ(resources::FONT_LIST_JSON.size(), 1225u);
  EXPECT_EQ(resources::FONT_LIST_JSON.back(), '\n');
  auto families = ui::font_loader::linux_font_families();
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].first, "zh-CN");
  EXPECT_EQ(families[0].second.front(), "Noto Sans CJK SC");
  EXPECT_EQ(families[1].second,
            (std::vector<std::string>{"Noto Sans CJK TC", "WenQuanYi Zen Hei"}));
  EXPECT_EQ(families[2].first, "ja");
  EXPECT_EQ(families[2].second.back(), "VL Gothic");
}

TEST_F(FontLoader, FindsTheInstalledCjkFontForEachLocale) {
  // Relies on the system CJK collection; without it, the case stops here instead of failing inside
  // the child.
  ASSERT_TRUE(fs::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"));
  // The child can report only through its exit code, so every check is folded into one boolean
  // before std::exit.
  EXPECT_EXIT(
      {
        logging::init("", "never");
        auto fonts = ui::font_loader::find_system_fonts();
        bool ok = fonts.size() == 3 && fonts[0].name == "zh-CN" && fonts[1].name == "zh-TW" &&
                  fonts[2].name == "ja";
        for (const auto& font : fonts)
          ok = ok && font.file && font.file->bytes().size() > 1'000'000 && font.face_index == 0;
        // The one collection that answers for all three is read and held once.
        ok = ok && fonts[0].file == fonts[1].file && fonts[1].file == fonts[2].file;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");  // and no warning
}

TEST_F(FontLoader, AnyInstalledFontAnswersWhenNoCjkFontExists) {
  // The fonts folder does not exist until write_config makes it, so the font is copied beside it
  // first and moved in afterwards.
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", folder_ / "fonts-src.ttf");
  auto config = write_config(folder_.path());
  fs::rename(folder_ / "fonts-src.ttf", folder_ / "fonts" / "DejaVuSans.ttf");
  // Set before EXPECT_EXIT so the child reads this configuration; the unset below lets later cases
  // in this process see the system one again.
  setenv("FONTCONFIG_FILE", config.c_str(), 1);
  EXPECT_EXIT(
      {
        logging::init("", "never");
        auto fonts = ui::font_loader::find_system_fonts();
        std::exit(fonts.size() == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
  unsetenv("FONTCONFIG_FILE");
}

// With an empty fonts folder nothing matches, so the list comes back empty and the warning must
// show on the child's standard error.
TEST_F(FontLoader, WarnsWhenNoFontIsFound) {
  auto config = write_config(folder_.path());
  setenv("FONTCONFIG_FILE", config.c_str(), 1);
  EXPECT_EXIT(
      {
        logging::init("", "never");
        std::exit(ui::font_loader::find_system_fonts().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "No system font found, some languages may not display properly\\.");
  unsetenv("FONTCONFIG_FILE");
}

TEST_F(FontLoader, SkipsAMatchWhoseFileCannotBeRead) {
  auto config = write_config(folder_.path());
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                folder_ / "fonts" / "DejaVuSans.ttf");
  setenv("FONTCONFIG_FILE", config.c_str(), 1);
  EXPECT_EXIT(
      {
        logging::init("", "never");
        FcInit();  // indexes the font, which then goes away before it is read
        fs::remove(folder_ / "fonts" / "DejaVuSans.ttf");
        std::exit(ui::font_loader::find_system_fonts().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "No system font found");
  unsetenv("FONTCONFIG_FILE");
}

}  // namespace
