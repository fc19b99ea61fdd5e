#pragma once

// The one place that writes the files the program keeps. A file is never written over where it
// stands: its new content goes into a temporary file beside it, which is synced and then renamed
// into place, so a failure or a kill leaves the old file whole. The replaced file's mode is
// kept, and its owner and group where this process may set them; what a root process creates in
// someone else's folder is given to that folder's owner and group, so that the user's own
// programs can still change it. A file is found once: its folder is opened, and every later
// step names the file relative to that folder, never following a link at its name again.
// Failures throw InstallerError with the system's text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/posix.hpp"

namespace platform::files {

// The most that a file read into memory may hold; a larger one fails as unreadable.
inline constexpr std::size_t READ_LIMIT = std::size_t{256} << 20;

// What a symbolic link at the target's name stands for.
enum class LinkPolicy {
  // The file the link names is replaced; the link stays as it is.
  FollowLink,
  // The link itself is replaced by a regular file; what it named is left alone.
  ReplaceLink,
};

struct WriteOptions {
  LinkPolicy links = LinkPolicy::ReplaceLink;
  // When the folder refuses a new file but the file itself may be written, the content is
  // written into the file instead (space reserved first, then written whole and truncated).
  bool in_place_when_folder_refuses = false;
  // A placeholder that the real content replaces later is not logged, so that the log names
  // each file once, when it is written.
  bool logged = true;
};

// A folder opened once, so that a link swapped into its path later cannot redirect what is done
// to the names inside it.
class Folder {
 public:
  explicit Folder(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_.get(); }

 private:
  std::filesystem::path path_;
  posix::UniqueFd fd_;
};

// Whether the target's folder may hold temporaries of other processes: one that this process
// has only just created holds none, so it is not searched for them.
enum class FolderOrigin { Existing, JustCreated };

// Who makes a committed rename durable by syncing the folder: the commit itself, or its caller,
// who syncs the file systems (sync_file_systems) after all the files that it commits.
enum class FolderSync { OnCommit, ByCaller };

// How the content reaches the disk before the rename: the commit syncs the file, or
// sync_file_systems has synced it with the rest of its file system after the last append.
enum class ContentSync { OnCommit, Done };

// A replacement of one file under way: blocks are appended to a temporary file beside the
// target, named ".<target name>.<process id>.<n>.part" (the target name shortened as far as the
// file system's name limit needs), and only commit() puts it in the target's place. Released
// without commit(), the temporary is removed and the target is as it was. Starting one in an
// existing folder also removes the temporaries of the same target that were left by processes
// that no longer exist.
class Replacement {
 public:
  // The target's folder must exist. A target that is a folder fails at once.
  Replacement(const std::filesystem::path& target, LinkPolicy links,
              FolderOrigin origin = FolderOrigin::Existing);
  // Replaces the entry `name` of `folder`, whatever it is now (a link included).
  Replacement(const Folder& folder, std::string name);
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  void append(std::span<const unsigned char> block);
  // Syncs the content and renames it over the target; logs it as written when `logged`. With
  // ContentSync::Done the content is only checked for a failure on its way to the disk.
  void commit(FolderSync folder_sync = FolderSync::OnCommit, bool logged = true,
              ContentSync content_sync = ContentSync::OnCommit);
  // Removes the temporary; the target stays as it was. Nothing happens after commit().
  void abandon() noexcept;

  // The file that is replaced: the target, or with FollowLink the file its links lead to.
  const std::filesystem::path& destination() const { return destination_; }
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  friend void sync_file_systems(std::span<Replacement* const> contents,
                                std::span<Replacement* const> renamed);

  void start(FolderOrigin origin);
  void create_beside(FolderOrigin origin);

  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  posix::UniqueFd folder_;
  std::string name_;
  std::string temporary_name_;
  posix::UniqueFd file_;
  int slot_ = -1;
  // How much was appended, and up to where the disk was asked to write it.
  std::uint64_t appended_ = 0;
  std::uint64_t written_back_ = 0;
};

// A user's file, found once: the links at its path are resolved when it is found, and from
// then on it is read, checked and replaced through its folder, so that a link swapped in at its
// name during the run sends no read and no write elsewhere.
class UserFile {
 public:
  explicit UserFile(const std::filesystem::path& path, LinkPolicy links = LinkPolicy::FollowLink);

  // The file found: with FollowLink, the one its links lead to.
  const std::filesystem::path& path() const { return path_; }

  // The whole file. Anything but a regular file (a FIFO, a device, a socket, a link swapped in)
  // is refused at once, without blocking, and so is a file larger than `limit`.
  std::vector<unsigned char> read(std::size_t limit = READ_LIMIT) const;
  // The file opened for reading, for a reader that takes only the parts it needs; refused as
  // read() refuses it.
  posix::UniqueFd open_for_reading() const;
  // Whether the user may change the file: it is a regular file, the process may write it, and it
  // has a write permission bit at all, which also holds a root process back from a file the
  // user made read-only.
  bool user_may_write() const;
  void replace(std::span<const unsigned char> content, bool in_place_when_folder_refuses,
               bool logged = true) const;

 private:
  std::filesystem::path path_;
  Folder folder_;
  std::string name_;
};

// Replaces (or creates) `target` with `content`.
void write_file(const std::filesystem::path& target, std::span<const unsigned char> content,
                const WriteOptions& options = {});

// Creates `folder` and every missing folder above it; one that is there already is fine. True
// when `folder` itself was made now.
bool create_folders(const std::filesystem::path& folder);

// Makes the content of each replacement in `contents` durable, and the rename of each one in
// `renamed` that was committed with FolderSync::ByCaller, with one sync of each file system that
// holds one of them: whatever that file system holds in memory is written and waited for, and
// the disk's cache is flushed. A file system that reports a failure to write fails the call;
// only a content that may have missed the disk counts, a rename that may not be durable yet
// loses nothing. The contents are then committed with ContentSync::Done.
void sync_file_systems(std::span<Replacement* const> contents,
                       std::span<Replacement* const> renamed);

// The whole file, as UserFile::read does, links followed.
std::vector<unsigned char> read_file(const std::filesystem::path& path,
                                     std::size_t limit = READ_LIMIT);

// An advisory lock on a folder, held until released, which serialises the processes that
// change a file in it. It leaves nothing behind on disk.
class FolderLock {
 public:
  // Blocks until the lock is held.
  explicit FolderLock(const std::filesystem::path& folder);
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  posix::UniqueFd fd_;
};

}  // namespace platform::files
