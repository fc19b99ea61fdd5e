#pragma once

// The one place that writes the files the program keeps. A file is never written over where it
// stands: its new content goes into a temporary file beside it, which is synced and then renamed
// into place, so a failure or a kill leaves the old file whole. The replaced file's mode is
// kept, and its owner and group where this process may set them (a root process writing in a
// user's folder leaves the user's files the user's). Failures throw InstallerError with the
// system's text.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace platform::files {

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
};

// Whether the target's folder may hold temporaries of other processes: one that this process
// has only just created holds none, so it is not searched for them.
enum class FolderOrigin { Existing, JustCreated };

// Who makes a committed rename durable by syncing the folder: the commit itself, or its caller,
// who syncs a folder once (sync_folder) after all the files that it commits into it.
enum class FolderSync { OnCommit, ByCaller };

// A replacement of one file under way: blocks are appended to a temporary file beside the
// target, named ".<target name>.<process id>.<n>.part", and only commit() puts it in the
// target's place. Released without commit(), the temporary is removed and the target is as it
// was. Starting one in an existing folder also removes the temporaries of the same target that
// were left by processes that no longer exist.
class Replacement {
 public:
  // The target's folder must exist. A target that is a folder fails at once.
  Replacement(std::filesystem::path target, LinkPolicy links,
              FolderOrigin folder = FolderOrigin::Existing);
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  void append(std::span<const unsigned char> block);
  // Syncs the content and renames it over the target.
  void commit(FolderSync folder_sync = FolderSync::OnCommit);
  // Removes the temporary; the target stays as it was. Nothing happens after commit().
  void abandon() noexcept;

  // The file that is replaced: the target, or with FollowLink the file its links lead to.
  const std::filesystem::path& destination() const { return destination_; }
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  int fd_ = -1;
};

// Replaces (or creates) `target` with `content`.
void write_file(const std::filesystem::path& target, std::span<const unsigned char> content,
                const WriteOptions& options = {});

// Creates `folder` and every missing folder above it; one that is there already is fine. True
// when `folder` itself was made now.
bool create_folders(const std::filesystem::path& folder);

// Makes the renames done in `folder` durable. A folder that cannot be synced is not an error:
// the files themselves already are on disk.
void sync_folder(const std::filesystem::path& folder);

// Whether the user may change `path`: the process may write it, and it has a write permission
// bit at all, which also holds a root process back from a file the user made read-only.
bool user_may_write(const std::filesystem::path& path);

// The whole file; a folder or an unreadable file fails with the system's text.
std::vector<unsigned char> read_file(const std::filesystem::path& path);

// An advisory lock on a folder, held until released, which serialises the processes that
// change a file in it. It leaves nothing behind on disk.
class FolderLock {
 public:
  // Blocks until the lock is held.
  explicit FolderLock(const std::filesystem::path& folder);
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  int fd_ = -1;
};

}  // namespace platform::files
