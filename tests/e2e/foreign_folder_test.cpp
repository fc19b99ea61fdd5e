// Installations run as root (with sudo) into a folder that belongs to another user: whatever the
// installer creates or recreates there must belong to that user, so that the user's own launcher
// or server can still write it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/installer_process.hpp"
#include "support/world_suite.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::InstallerProcess;

constexpr uid_t USER = 12345;
constexpr gid_t GROUP = 12346;
constexpr auto RUN_LIMIT = std::chrono::seconds(120);

struct TargetCase {
  const char* label;
  std::vector<std::string> args;  // the folder follows as the last argument
  bool with_profiles;             // whether the folder holds the user's launcher profile file
  int runs;  // a second run removes and recreates what the first made, where it may run again
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.label; }

class ForeignFolderTest : public testing_support::WorldSuite,
                          public testing::WithParamInterface<TargetCase> {
 protected:
  testing_support::TestFolder folder_{"foreign-folder"};
};

TEST_P(ForeignFolderTest, EverythingCreatedBelongsToTheFoldersOwner) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root, as the sandbox and CI do";
  const fs::path target = folder_ / "users-folder";
  fs::create_directory(target);
  if (GetParam().with_profiles) {
    testing_support::write_file(target / "launcher_profiles.json", R"({"profiles":{}})");
    ASSERT_EQ(::chown((target / "launcher_profiles.json").c_str(), USER, GROUP), 0);
  }
  ASSERT_EQ(::chown(target.c_str(), USER, GROUP), 0);
  for (int run = 1; run <= GetParam().runs; ++run) {
    std::vector<std::string> args = GetParam().args;
    args.push_back(target.string());
    InstallerProcess installer(args, {QUORVEX_INSTALLER_BIN, folder_.path(), {}, false});
    ASSERT_EQ(installer.wait_for_end(RUN_LIMIT), 0) << installer.out();
  }

  std::size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    struct stat status {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, USER) << entry.path();
    EXPECT_EQ(status.st_gid, GROUP) << entry.path();
    ++entries;
  }
  EXPECT_GT(entries, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ForeignFolderTest,
    testing::Values(
        TargetCase{"Client", {"client", "-m", "1.20.1", "-d"}, true, 2},
        TargetCase{"Server", {"server", "-m", "1.20.1", "-d"}, false, 2},
        TargetCase{"InstanceFolder", {"prism", "-m", "1.20.1", "-z", "false", "-d"}, false, 1}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
