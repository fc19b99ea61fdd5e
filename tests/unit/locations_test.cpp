/*
 * Tests the functions that choose the launcher folder under the home folder and the instance and
 * server folders under the working folder. Each test runs with HOME and the working folder pointed
 * at fresh temporary folders, and TearDown puts both back. Tests can therefore create, link or
 * delete folders and change HOME freely.
 */
#include "ui/locations.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/files.hpp"

namespace ui {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary home and working folder; HOME and the working folder are
// put back afterwards.
class LocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    work_ = root_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    // HOME may be unset; saved_home_ then stays empty and TearDown unsets HOME again instead of
    // setting it to an empty value.
    if (const char* home = getenv("HOME")) saved_home_ = home;
    saved_cwd_ = fs::current_path();
    setenv("HOME", home_.c_str(), 1);
    fs::current_path(work_);
  }

  void TearDown() override {
    fs::current_path(saved_cwd_);
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  testing_support::TestFolder root_{"locations-test"};
  fs::path home_, work_, saved_cwd_;
  std::optional<std::string> saved_home_;
};

// The launcher folder inside a sandboxed app's data, relative to home.
const char* FLATPAK = ".var/app/com.mojang.Minecraft/.minecraft";

TEST_F(LocationsTest, LauncherFolderPrefersTheFlatpakOnlyWhenTheUsualOneIsMissing) {
  struct Case {
    bool usual;
    bool flatpak;
    std::string expected;
  };
  // The sandboxed folder is chosen only in the third case, where it exists and the usual one does
  // not; with neither present the usual path is still returned.
  for (const Case& c : {Case{false, false, ".minecraft"}, Case{true, false, ".minecraft"},
                        Case{false, true, FLATPAK}, Case{true, true, ".minecraft"}}) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (c.usual) fs::create_directories(home_ / ".minecraft");
    if (c.flatpak) fs::create_directories(home_ / FLATPAK);
    EXPECT_EQ(dot_minecraft_location(), (home_ / c.expected).string())
        << "usual=" << c.usual << " flatpak=" << c.flatpak;
  }
}

TEST_F(LocationsTest, ADanglingLinkCountsAsMissing) {
  fs::create_directories(home_ / FLATPAK);
  // A link to nowhere counts as missing, so the sandboxed folder wins.
  fs::create_symlink(root_ / "nowhere", home_ / ".minecraft");
  EXPECT_EQ(dot_minecraft_location(), (home_ / FLATPAK).string());
  fs::remove(home_ / ".minecraft");
  // A link to an existing folder counts as present, and the link's own path is returned, not its
  // target.
  fs::create_directory_symlink(home_ / FLATPAK, home_ / ".minecraft");
  EXPECT_EQ(dot_minecraft_location(), (home_ / ".minecraft").string());
}

TEST_F(LocationsTest, InstanceAndServerFoldersFollowTheWorkingFolder) {
  EXPECT_EQ(current_location(), work_.string());
  EXPECT_EQ(server_location(), (work_ / "server").string());
}

TEST_F(LocationsTest, EmptyHomeUsesTheAccountEntry) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  setenv("HOME", entry->pw_dir, 1);
  const std::string with_home = dot_minecraft_location();
  // An empty HOME and an unset HOME both fall back to the home in the account entry, giving the
  // same result as setting HOME to it.
  setenv("HOME", "", 1);
  EXPECT_EQ(dot_minecraft_location(), with_home);
  unsetenv("HOME");
  EXPECT_EQ(dot_minecraft_location(), with_home);
}

TEST_F(LocationsTest, RootWorkingFolder) {
  fs::current_path("/");
  // The server folder of "/" is "/server", with no doubled slash.
  EXPECT_EQ(current_location(), "/");
  EXPECT_EQ(server_location(), "/server");
}

TEST_F(LocationsTest, WithoutAWorkingFolderTheHomeStandsIn) {
  const fs::path gone = work_ / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  // The working folder is deleted while still current, so it can no longer be resolved and home
  // takes its place.
  fs::remove(gone);
  EXPECT_EQ(current_location(), home_.string());
  EXPECT_EQ(server_location(), (home_ / "server").string());
}

TEST_F(LocationsTest, PathsThatAreNotUtf8BecomeTheRoot) {
  // This name holds a byte that is not valid UTF-8; such a working folder or HOME yields "/" for
  // every location.
  const fs::path odd = work_ / "caf\xE9";
  fs::create_directories(odd);
  fs::current_path(odd);
  EXPECT_EQ(current_location(), "/");
  EXPECT_EQ(server_location(), "/");

  setenv("HOME", (root_ / "h\xFF").c_str(), 1);
  EXPECT_EQ(dot_minecraft_location(), "/");
}

TEST_F(LocationsTest, HomeEndingInASlashGetsNoSecondOne) {
  setenv("HOME", (home_.string() + "/").c_str(), 1);
  EXPECT_EQ(dot_minecraft_location(), home_.string() + "/.minecraft");
}

}  // namespace
}  // namespace ui
