/*
 * Tests platform::files end to end on a real file system: whole writes and streamed Replacements
 * that build a hidden temporary beside the target and rename it in on commit, reads bounded by
 * file type and size, UserFile checks and writes that must not be redirected by links swapped in
 * between steps, folder locks, and the removal of temporaries that ended processes or a signal
 * left behind. Each test works in a fresh TestFolder that SetUp opens to other users, because
 * several cases chown files to OTHER_UID or run code as that user through run_as_user. Those chown
 * calls need the tests to run as root. Errors are compared as whole texts built from system_text
 * of an errno, so the message format is checked as well.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/posix.hpp"
#include "platform/temporaries.hpp"
#include "support/faults.hpp"
#include "support/files.hpp"

namespace {

using testing_support::error_text;
using testing_support::system_text;

namespace fs = std::filesystem;
namespace files = platform::files;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing_support::entries_of;
using testing_support::read_file;
using testing_support::write_file;

// An owner and group other than root's 0, so whether ownership was kept or changed shows in lstat.
constexpr uid_t OTHER_UID = 1234;
constexpr gid_t OTHER_GID = 1234;

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// lstat reports on a link itself rather than what it points at; a failed call is reported and the
// zeroed status is still returned.
struct stat status_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// A process id that no process has any more.
pid_t ended_process() {
  // Reaping the child with waitpid means the id no longer names even a zombie.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Other users must reach the folder for the cases that run as one.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  // folder_ is declared before dir and target, so it is constructed first and their initializers
  // can read its path.
  testing_support::TestFolder folder_{"files-test"};
  const fs::path dir = folder_.path();
  const fs::path target = dir / "target.json";
};

struct StatusCase {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

TEST_F(FilesTest, AReplacedFileKeepsItsModeOwnerAndGroup) {
  // The modes include the setgid bit (02775) and a read-only file (0444), and the owners mix root
  // with OTHER_UID, so each of mode, owner and group is checked against a value that differs from
  // a new file's.
  const StatusCase cases[] = {
      {0600, OTHER_UID, OTHER_GID},  {0640, 0, OTHER_GID}, {0751, OTHER_UID, 0},
      {02775, OTHER_UID, OTHER_GID}, {0444, 0, 0},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::oct << c.mode << std::dec << " " << c.uid << ":" << c.gid);
    // The old content is longer than the new, so a write that did not truncate would leave a tail
    // that the comparison with "new" catches.
    write_file(target, "a longer old content");
    ASSERT_EQ(::chown(target.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);

    files::write_file(target, bytes_of("new"));

    EXPECT_EQ(read_file(target), "new");
    const struct stat status = status_of(target);
    // Masking with 07777 drops the file type bits but keeps setuid, setgid and sticky, so 02775
    // must come back whole.
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    EXPECT_EQ(status.st_uid, c.uid);
    EXPECT_EQ(status.st_gid, c.gid);
    // Only the target remains: the temporary was renamed into place and not left beside it.
    EXPECT_THAT(entries_of(dir), ElementsAre("target.json"));
  }
}

TEST_F(FilesTest, ANewFileGetsTheUsualModeAndThisProcesssOwner) {
  // umask can only be read by setting it, so 022 is set and the old mask put back at once; with a
  // mask of 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);

  files::write_file(target, {});

  const struct stat status = status_of(target);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_size, 0);
}

struct LinkCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> links;  // name, what it points at
  files::LinkPolicy policy;
  std::string written;  // the regular file that ends up holding the new content
};

TEST_F(FilesTest, ASymbolicLinkAtTheNameIsFollowedOrReplacedAsTheCallerChose) {
  const LinkCase cases[] = {
      {"relative link followed",
       {{"target.json", "real.json"}},
       files::LinkPolicy::FollowLink,
       "real.json"},
      {"link into another folder followed",
       {{"target.json", "sub/real.json"}},
       files::LinkPolicy::FollowLink,
       "sub/real.json"},
      {"chain of links followed",
       {{"target.json", "middle.json"}, {"middle.json", "sub/real.json"}},
       files::LinkPolicy::FollowLink,
       "sub/real.json"},
      {"dangling link followed creates its file",
       {{"target.json", "sub/absent.json"}},
       files::LinkPolicy::FollowLink,
       "sub/absent.json"},
      {"link replaced",
       {{"target.json", "real.json"}},
       files::LinkPolicy::ReplaceLink,
       "target.json"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case rebuilds the folder from nothing, since the previous case may have left links or a
    // new file in place.
    fs::remove_all(dir / "sub");
    for (const char* name : {"target.json", "middle.json", "real.json"}) fs::remove(dir / name);
    write_file(dir / "real.json", "old");
    write_file(dir / "sub" / "real.json", "old");
    for (const auto& [name, points_at] : c.links) fs::create_symlink(points_at, dir / name);

    // The second option is the in-place flag that the in-place test sets; here it is off, so only
    // the link policy decides.
    files::write_file(target, bytes_of("new"), {c.policy, false});

    // The file that takes the content must be a regular file: a link is either followed to its end
    // or replaced, never written through and kept.
    EXPECT_EQ(read_file(dir / c.written), "new");
    EXPECT_FALSE(fs::is_symlink(dir / c.written));
    // Every link other than the written name keeps pointing where it did; in the "link replaced"
    // case target.json is itself the written file and is skipped.
    for (const auto& [name, points_at] : c.links) {
      if (name == c.written) continue;
      EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
      EXPECT_EQ(fs::read_symlink(dir / name), points_at);
    }
    for (const char* other : {"real.json", "sub/real.json"}) {
      if (other != c.written) {
        EXPECT_EQ(read_file(dir / other), "old") << other;
      }
    }
  }
}

struct FailureCase {
  const char* label;
  std::function<void(const fs::path&)> arrange;
  std::function<void(const fs::path&)> write;
  std::string error;
};

TEST_F(FilesTest, AFailedWriteLeavesTheOldFileAsItWasAndNoTemporary) {
  // 64 KiB is far past the 4096-byte limit each failing case sets.
  const std::string big(64 * 1024, 'x');
  const FailureCase cases[] = {
      {"file size limit", [](const fs::path& path) { write_file(path, "old content"); },
       [&](const fs::path& path) {
         testing_support::FileSizeLimit limit(4096);
         files::write_file(path, bytes_of(big));
       },
       "Could not write " + target.string() + ": " + system_text(EFBIG)},
      {"file size limit while streaming",
       [](const fs::path& path) { write_file(path, "old content"); },
       [&](const fs::path& path) {
         testing_support::FileSizeLimit limit(4096);
         files::Replacement replacement(path, files::LinkPolicy::ReplaceLink);
         // The first 1000 bytes fit under the limit, so the failure only comes with the second
         // append, mid-stream, and must still name the target, not the temporary.
         replacement.append(bytes_of(big.substr(0, 1000)));
         replacement.append(bytes_of(big));
         replacement.commit();
       },
       "Could not write " + target.string() + ": " + system_text(EFBIG)},
      {"a folder at the name",
       [](const fs::path& path) { fs::create_directories(path / "inside"); },
       [](const fs::path& path) { files::write_file(path, bytes_of("x")); },
       "Could not write " + target.string() + ": " + system_text(EISDIR)},
      {"a missing parent folder", [](const fs::path&) {},
       [](const fs::path& path) { files::write_file(path / "below", bytes_of("x")); },
       "Could not open " + target.string() + ": " + system_text(ENOENT)},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all, not remove, since the folder case leaves a non-empty folder at the name.
    fs::remove_all(target);
    c.arrange(target);
    // Taken after arranging, so a temporary left by the failed write would show as an extra entry.
    const std::vector<std::string> before = entries_of(dir);
    const std::string old = fs::is_regular_file(target) ? read_file(target) : "";

    EXPECT_EQ(error_text([&] { c.write(target); }), c.error);

    EXPECT_EQ(entries_of(dir), before);
    // A missing target, or one that is a folder, has no old content to compare.
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_file(target), old);
    }
  }
}

TEST_F(FilesTest, AStreamedReplacementAppearsOnlyWhenCommitted) {
  write_file(target, "old");
  {
    files::Replacement replacement(target, files::LinkPolicy::ReplaceLink);
    // The temporary is "." + name + "." + pid + "." + counter + ".part", in the target's own
    // folder, so the commit's rename stays within one file system.
    EXPECT_THAT(
        replacement.temporary().filename().string(),
        MatchesRegex("\\.target\\.json\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.part"));
    EXPECT_EQ(replacement.temporary().parent_path(), target.parent_path());
    replacement.append(bytes_of("first "));
    replacement.append(bytes_of("second"));
    // Appends touch only the temporary; the target stays "old" until commit.
    EXPECT_EQ(read_file(target), "old");
  }
  // Leaving scope without commit removes the temporary and leaves the target as it was.
  EXPECT_EQ(read_file(target), "old");
  EXPECT_THAT(entries_of(dir), ElementsAre("target.json"));

  files::Replacement abandoned(target, files::LinkPolicy::ReplaceLink);
  abandoned.append(bytes_of("never"));
  abandoned.abandon();
  EXPECT_THAT(entries_of(dir), ElementsAre("target.json"));

  files::Replacement replacement(target, files::LinkPolicy::ReplaceLink);
  replacement.append(bytes_of("first "));
  // An empty append adds nothing and does not fail.
  replacement.append({});
  replacement.append(bytes_of("second"));
  replacement.commit();
  // abandon after commit does nothing: the committed content stays and no file is removed.
  replacement.abandon();
  EXPECT_EQ(read_file(target), "first second");
  EXPECT_THAT(entries_of(dir), ElementsAre("target.json"));
}

// Files whose contents one sync of their file system made durable take their names with the
// content that was appended, and until then leave the old files as they were.
TEST_F(FilesTest, ReplacementsSyncedTogetherAreCommittedWithTheirContent) {
  const fs::path other = dir / "sub" / "other.jar";
  fs::create_directories(other.parent_path());
  write_file(target, "old");
  files::Replacement earlier(dir / "earlier", files::LinkPolicy::ReplaceLink);
  earlier.append(bytes_of("earlier"));
  // With FolderSync::ByCaller the rename is done but its folder is not synced here; this
  // replacement is then handed to sync_file_systems among the renamed ones.
  earlier.commit(files::FolderSync::ByCaller);
  files::Replacement first(target, files::LinkPolicy::ReplaceLink);
  files::Replacement second(other, files::LinkPolicy::ReplaceLink);
  first.append(bytes_of("first"));
  second.append(bytes_of("second"));
  files::Replacement* const contents[] = {&first, &second};
  files::Replacement* const renamed[] = {&earlier};
  // One call syncs the appended contents of first and second and the folder of the earlier rename;
  // the targets still hold their old contents until each is committed.
  files::sync_file_systems(contents, renamed);
  EXPECT_EQ(read_file(target), "old");
  for (files::Replacement* replacement : contents) {
    // ContentSync::Done tells commit that the content was already made durable by the sync above.
    replacement->commit(files::FolderSync::ByCaller, true, files::ContentSync::Done);
  }
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(read_file(other), "second");
  EXPECT_EQ(read_file(dir / "earlier"), "earlier");
  EXPECT_THAT(entries_of(dir), ElementsAre("earlier", "sub", "target.json"));
  EXPECT_THAT(entries_of(other.parent_path()), ElementsAre("other.jar"));
}

TEST_F(FilesTest, AWriteRemovesTheTemporariesOfItsTargetLeftByEndedProcesses) {
  const std::string ended = std::to_string(ended_process());
  // The parent process is certainly alive while this test runs, so its id stands for a running
  // process.
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> removed = {".target.json." + ended + ".0.part",
                                            ".target.json." + ended + ".17.part"};
  const std::vector<std::string> kept = {
      ".target.json." + alive + ".0.part",      // its process still runs
      ".target.json." + self + ".999999.part",  // this process's own
      ".other.json." + ended + ".0.part",       // another target's
      ".target.json." + ended + ".part",        // not a temporary's name
      ".target.json." + ended + ".x.part",     "target.json." + ended + ".0.part",
  };
  for (const auto& name : removed) write_file(dir / name, "stale");
  for (const auto& name : kept) write_file(dir / name, "kept");
  // A folder under a temporary's name from an ended process must be left alone.
  fs::create_directory(dir / (".target.json." + ended + ".1.part"));

  files::write_file(target, bytes_of("new"));

  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("target.json");
  expected.insert(".target.json." + ended + ".1.part");  // a folder is never removed
  EXPECT_THAT(entries_of(dir), ElementsAreArray(expected));
}

struct InPlaceCase {
  const char* label;
  mode_t file_mode;
  bool in_place;
  std::optional<rlim_t> size_limit;
  std::string error;  // "" when written
};

// Root writes in any folder, so the folder's refusal is seen by another user.
TEST_F(FilesTest, AFolderThatRefusesANewFileLeavesAWritableFileToBeWrittenInPlace) {
  // 20000 bytes, twice the 10000-byte limit of the last case.
  const std::string content(20000, 'n');
  const fs::path locked = dir / "locked";
  const fs::path file = locked / "profiles.json";
  const std::string failed = "Could not write " + file.string() + ": ";
  const InPlaceCase cases[] = {
      {"written in place", 0644, true, std::nullopt, ""},
      {"not asked to", 0644, false, std::nullopt, failed + system_text(EACCES)},
      {"the file is read-only too", 0444, true, std::nullopt, failed + system_text(EACCES)},
      {"no room for the content", 0644, true, 10000, failed + system_text(EFBIG)},
  };
  for (const InPlaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(locked);
    write_file(file, "old content");
    // The folder goes to OTHER_UID with mode 0555, so that user cannot create a temporary in it
    // and can only write the existing file in place, and only if the file's own mode allows.
    ASSERT_EQ(::chown(locked.c_str(), OTHER_UID, OTHER_GID), 0);
    ASSERT_EQ(::chown(file.c_str(), OTHER_UID, OTHER_GID), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

    // The debug log goes to a file opened here, before the step takes the other user's rights.
    const fs::path log = dir / "in-place.log";
    // Opened as root before the step runs as OTHER_UID, who could not create a file in the test
    // folder; O_CLOEXEC keeps the descriptor from passing into programs that are started.
    const platform::posix::UniqueFd log_fd(
        ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(log_fd);
    const std::string error = testing_support::run_as_user(OTHER_UID, OTHER_GID, [&] {
      ::dup2(log_fd.get(), STDERR_FILENO);
      logging::init("quorvex_installer::platform::files=debug", "never");
      std::optional<testing_support::FileSizeLimit> limit;
      if (c.size_limit) limit.emplace(*c.size_limit);
      files::write_file(file, bytes_of(content), {files::LinkPolicy::FollowLink, c.in_place});
    });

    EXPECT_EQ(error, c.error);
    // A failed in-place write, even one stopped by the size limit partway, must leave the old
    // content whole.
    EXPECT_EQ(read_file(file), c.error.empty() ? content : "old content");
    EXPECT_THAT(entries_of(locked), ElementsAre("profiles.json"));
    // A file written in place is logged as written, like one that replaced it would be.
    const std::string logged = read_file(log);
    if (c.error.empty()) {
      EXPECT_THAT(logged, EndsWith(": Wrote " + file.string() + " in place\n"));
    } else {
      EXPECT_THAT(logged, Not(HasSubstr("Wrote")));
    }
  }
}

struct MayWriteCase {
  const char* label;
  mode_t mode;
  uid_t owner;
  std::optional<uid_t> as_user;  // absent: this process (root)
  bool may_write;
};

TEST_F(FilesTest, TheUserMayWriteAFileOnlyWhereItsModeLetsThem) {
  const MayWriteCase cases[] = {
      {"read-only, even for root", 0444, 0, std::nullopt, false},
      {"owner may write", 0644, 0, std::nullopt, true},
      {"write only", 0200, 0, std::nullopt, true},
      {"another user's file", 0644, 0, OTHER_UID, false},
      {"the user's own file", 0644, OTHER_UID, OTHER_UID, true},
      {"the user's own read-only file", 0444, OTHER_UID, OTHER_UID, false},
      {"open to everyone", 0666, 0, OTHER_UID, true},
  };
  for (const MayWriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(target, "{}");
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.as_user) {
      const std::string answer = testing_support::run_as_user(*c.as_user, *c.as_user, [&] {
        if (!files::UserFile(target).user_may_write()) throw InstallerError("refused");
      });
      EXPECT_EQ(answer.empty(), c.may_write) << answer;
    } else {
      EXPECT_EQ(files::UserFile(target).user_may_write(), c.may_write);
    }
  }
  // A file that does not exist is never writable.
  EXPECT_FALSE(files::UserFile(dir / "absent").user_may_write());
}

TEST_F(FilesTest, ReadingAFolderOrAMissingFileIsTheSystemsError) {
  fs::create_directories(dir / "folder");
  EXPECT_EQ(error_text([&] { files::read_file(dir / "folder"); }),
            "Could not read " + (dir / "folder").string() + ": " + system_text(EISDIR));
  EXPECT_EQ(error_text([&] { files::read_file(dir / "absent"); }),
            "Could not read " + (dir / "absent").string() + ": " + system_text(ENOENT));
  const std::string content(200000, 'c');
  write_file(target, content);
  const auto bytes = files::read_file(target);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
}

struct SwapCase {
  const char* label;
  // Swaps something in between the read and the replace; yields the file that must stay as it was.
  std::function<fs::path(const fs::path& launcher)> swap;
  const char* replaced;  // the file, relative to the test folder, that ends up with the new content
};

// A user's file in the user's folder, and a file of root's that the user would like written: a
// link swapped in after the file was found must neither be read nor written through.
TEST_F(FilesTest, ALinkSwappedInAfterTheFileWasFoundRedirectsNothing) {
  const SwapCase cases[] = {
      {"a link at the file's name",
       [](const fs::path& launcher) {
         // The link is made under another name and renamed over profiles.json, so the name turns
         // from file to link in one step.
         fs::create_symlink(launcher.parent_path() / "secret", launcher / "swap");
         fs::rename(launcher / "swap", launcher / "profiles.json");
         return launcher.parent_path() / "secret";
       },
       "launcher/profiles.json"},
      {"a link in place of the file's folder",
       [](const fs::path& launcher) {
         // The user's folder is moved away and a link to a folder holding root's file put in its
         // place; the new content must land in the moved folder that was found first.
         fs::rename(launcher, launcher.parent_path() / "moved");
         fs::create_directory(launcher.parent_path() / "elsewhere");
         write_file(launcher.parent_path() / "elsewhere/profiles.json", "root's");
         fs::create_symlink(launcher.parent_path() / "elsewhere", launcher);
         return launcher.parent_path() / "elsewhere/profiles.json";
       },
       "moved/profiles.json"},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : {"launcher", "moved", "elsewhere", "secret"})
      fs::remove_all(dir / name);
    write_file(dir / "secret", "root's");
    write_file(dir / "launcher/profiles.json", "the user's");

    const files::UserFile file(dir / "launcher/profiles.json");
    // Read before the swap, so only the later replace could be redirected.
    const std::vector<unsigned char> read = file.read();
    const fs::path kept = c.swap(dir / "launcher");
    file.replace(bytes_of("new"), true);

    EXPECT_EQ(std::string(read.begin(), read.end()), "the user's");
    EXPECT_EQ(read_file(kept), "root's");
    EXPECT_EQ(read_file(dir / c.replaced), "new");
    // symlink_status shows that a link at the name was replaced by a regular file, not written
    // through.
    EXPECT_EQ(fs::symlink_status(dir / c.replaced).type(), fs::file_type::regular);
  }
  // Nor is a link that appeared at the name taken for a file the user may write.
  write_file(dir / "launcher2/profiles.json", "the user's");
  const files::UserFile file(dir / "launcher2/profiles.json");
  // The file was found, then its name turned into a link to root's file; the check must refuse
  // rather than follow it.
  fs::remove(dir / "launcher2/profiles.json");
  fs::create_symlink(dir / "secret", dir / "launcher2/profiles.json");
  EXPECT_FALSE(file.user_may_write());
}

struct SpecialFileCase {
  const char* label;
  std::function<void(const fs::path& path)> make;
  std::size_t limit;
  std::string error;
};

TEST_F(FilesTest, OnlyARegularFileWithinTheLimitIsRead) {
  const std::string failed = "Could not read " + target.string() + ": ";
  // Opening a FIFO could block forever and /dev/zero never ends; a followed link's error names
  // /dev/zero, and a limit of 10 admits exactly 10 bytes while 11 fail with EFBIG.
  const SpecialFileCase cases[] = {
      {"a FIFO, which would block",
       [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, files::READ_LIMIT,
       failed + "Not a regular file"},
      {"a link to an endless device",
       [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }, files::READ_LIMIT,
       "Could not read /dev/zero: Not a regular file"},
      {"a file one byte past the limit",
       [](const fs::path& path) { write_file(path, "0123456789a"); }, 10,
       failed + system_text(EFBIG)},
      {"a file at the limit", [](const fs::path& path) { write_file(path, "0123456789"); }, 10, ""},
  };
  for (const SpecialFileCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(target);
    c.make(target);
    EXPECT_EQ(error_text([&] { files::read_file(target, c.limit); }), c.error);
  }
}

// The name limit of the file system, whatever the target's name takes of it.
TEST_F(FilesTest, ATargetWithALongNameGetsATemporaryThatFitsAndIsFoundWhenStale) {
  // The name is 254 bytes, so adding "." and a tail would pass a 255-byte name limit; for an ended
  // id 12345 the tail ".12345.3.part" is 13 bytes, the stale name keeps 241 bytes of the target's
  // and comes to 255.
  const std::string name = std::string(250, 'n') + ".jar";
  const std::string ended = std::to_string(ended_process());
  const std::string tail = "." + ended + ".3.part";
  const std::string stale = "." + name.substr(0, 254 - tail.size()) + tail;
  write_file(dir / stale, "stale");

  files::Replacement replacement(dir / name, files::LinkPolicy::ReplaceLink);
  EXPECT_LE(replacement.temporary().filename().native().size(), 255u);
  EXPECT_THAT(replacement.temporary().filename().native(),
              testing::StartsWith("." + name.substr(0, 200)));
  replacement.append(bytes_of("library"));
  replacement.commit();

  EXPECT_EQ(read_file(dir / name), "library");
  // The stale temporary with the shortened name was recognised as this target's and removed.
  EXPECT_THAT(entries_of(dir), ElementsAre(name));
}

// Run as root over a user's folder (sudo into a user's launcher or server folder).
TEST_F(FilesTest, WhatRootCreatesInAUsersFolderIsTheUsers) {
  const fs::path users = dir / "users";
  fs::create_directory(users);
  // The folder belongs to OTHER_UID while root writes into it; kept-roots is made by root first.
  ASSERT_EQ(::chown(users.c_str(), OTHER_UID, OTHER_GID), 0);
  write_file(users / "kept-roots", "root's");

  // The folders created here, and everything written below them, must take the folder owner's uid
  // and gid.
  files::create_folders(users / "versions/a/b");
  files::write_file(users / "versions/a/file.json", bytes_of("{}"));
  {
    files::Replacement streamed(users / "versions/a/b/streamed.jar",
                                files::LinkPolicy::ReplaceLink);
    streamed.append(bytes_of("jar"));
    streamed.commit();
  }
  // Replacing a file that already exists keeps its owner, so root's file stays root's.
  files::write_file(users / "kept-roots", bytes_of("replaced"));

  for (const auto& entry : fs::recursive_directory_iterator(users)) {
    SCOPED_TRACE(entry.path());
    const struct stat status = status_of(entry.path());
    const bool roots = entry.path().filename() == "kept-roots";
    EXPECT_EQ(status.st_uid, roots ? 0 : OTHER_UID);
    EXPECT_EQ(status.st_gid, roots ? 0 : OTHER_GID);
  }
}

TEST_F(FilesTest, AFolderLockWaitsForTheHolderAndLeavesNothingBehind) {
  std::atomic<bool> second_holds{false};
  std::thread second;
  {
    files::FolderLock first(dir);
    second = std::thread([&] {
      files::FolderLock lock(dir);
      second_holds = true;
    });
    // Two hundred milliseconds only shows that the second lock was not taken in that time while
    // the first was held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second_holds);
  }
  // The first lock was released at the end of its scope, so the thread can finish.
  second.join();
  EXPECT_TRUE(second_holds);
  // Locking leaves no file behind in the folder.
  EXPECT_TRUE(entries_of(dir).empty());
  EXPECT_EQ(error_text([&] { files::FolderLock lock(dir / "absent"); }),
            "Could not lock " + (dir / "absent").string() + ": " + system_text(ENOENT));
}

// A process whose threads start and abandon replacements without a pause, in `folder`, until
// `signal` ends it; whether it ended of that signal.
bool signalled_while_replacing(const fs::path& folder, int signal) {
  // The child writes one byte to this pipe once it is ready for the signal.
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // The handler is installed in the child only, before any thread starts creating temporaries.
    files::remove_temporaries_on_interruption();
    const std::vector<unsigned char> block(4096, 'x');
    // Four threads each create a Replacement, append 4096 bytes and let it be destroyed, over and
    // over, to one target each.
    for (int thread = 0; thread < 4; ++thread) {
      std::thread([&, thread] {
        const fs::path target = folder / ("file-" + std::to_string(thread));
        for (;;) {
          files::Replacement replacement(target, files::LinkPolicy::ReplaceLink);
          replacement.append(block);
        }
      }).detach();
    }
    // Once every thread has a temporary under way.
    while (std::distance(fs::directory_iterator(folder), fs::directory_iterator()) < 4) {
      std::this_thread::yield();
    }
    [[maybe_unused]] const ssize_t written = ::write(ready[1], "x", 1);
    // The child then idles until the signal ends it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent closed its write end, so if the child ends without writing, read sees end of file
  // and returns 0.
  const bool started = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, signal);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The handler must not swallow the signal: the child has to end of that very signal.
  return started && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// The signal may come while other threads create temporaries: each of them is removed before
// the process ends, created before the handler came or after.
TEST_F(FilesTest, ASignalAmidReplacementsOnOtherThreadsLeavesNoTemporary) {
  // Thirty rounds, each in its own folder, give the signal many chances to land at different
  // points of creation.
  for (int round = 0; round < 30; ++round) {
    const fs::path folder = dir / std::to_string(round);
    fs::create_directory(folder);
    ASSERT_TRUE(signalled_while_replacing(folder, SIGTERM)) << "round " << round;
    ASSERT_THAT(entries_of(folder), ElementsAre()) << "round " << round;
  }
}

}  // namespace
