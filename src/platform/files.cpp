#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/temporaries.hpp"

namespace platform::files {

namespace {

namespace fs = std::filesystem;
using posix::UniqueFd;

constexpr int MAX_LINKS_FOLLOWED = 40;
// How much of a replacement is appended before the disk is asked to start writing it: a large
// file is then written while the rest of it arrives, and the sync of its commit waits only for
// the tail (4 files of 256 MiB spent nearly half their time in the final syncs without it).
constexpr std::uint64_t WRITE_BACK_STEP = 8 * 1024 * 1024;

InstallerError io_error(int code) {
  return InstallerError::from_io_error(std::error_code(code, std::system_category()));
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// The file that links at `target` lead to, each link resolved against its own folder. A dangling
// link yields the missing file it names, which the write then creates.
fs::path resolve_links(const fs::path& target) {
  fs::path path = target;
  for (int followed = 0;; ++followed) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    if (followed == MAX_LINKS_FOLLOWED) throw io_error(ELOOP).about("follow", target);
    std::error_code error;
    const fs::path link = fs::read_symlink(path, error);
    if (error) throw InstallerError::from_io_error(error).about("follow", path);
    path = link.is_absolute() ? link : folder_of(path) / link;
  }
}

// The entry that a path names inside its folder; a path that names no entry (such as "a/..")
// cannot be replaced.
std::string entry_name(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") throw io_error(EISDIR).about("open", path);
  return name;
}

// A folder that may be searched but not listed still takes new files; its descriptor then only
// names entries, and listing or syncing it is skipped.
UniqueFd open_folder(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw io_error(errno).about("open", path);
  return fd;
}

UniqueFd duplicate(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) throw io_error(errno);
  return copy;
}

// Only a root process can give a file away, and only a root process would otherwise leave its
// own files in a user's folder. A failure leaves the entry the process's, which still works.
void give_to_folder_owner(int folder, int created) {
  if (::geteuid() != 0) return;
  struct stat owner;
  struct stat status;
  if (::fstat(folder, &owner) != 0 || ::fstat(created, &status) != 0) return;
  if (owner.st_uid == status.st_uid && owner.st_gid == status.st_gid) return;
  if (::fchown(created, owner.st_uid, owner.st_gid) != 0) {
    logging::debug(logging::FILES, "Could not give a new entry to its folder's owner: {}",
                   std::system_category().message(errno));
  }
}

// Creates the temporary beside the target; with the replaced file's status, it is made private
// until that file's owner, group and mode are set on it.
UniqueFd create_temporary(int folder, const std::string& name, const struct stat* replaced,
                          std::string& temporary, int& slot) {
  static std::atomic<unsigned long> counter{0};
  const std::size_t limit = name_limit(folder);
  for (;;) {
    temporary = temporary_name(name, ::getpid(), counter++, limit);
    // Registered first, so that no interruption falls between its creation and its record.
    slot = register_temporary(folder, temporary);
    UniqueFd fd(::openat(folder, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         replaced ? 0600 : 0666));
    if (fd) {
      temporary_created(slot);
      return fd;
    }
    const int code = errno;
    unregister_temporary(std::exchange(slot, -1));
    // A refusal comes out as a permission error, which a caller that may write the file in
    // place tells from the other failures.
    if (code != EEXIST) throw io_error(code);
  }
}

// The owner first: changing it may clear the set-user and set-group bits that the mode sets.
// A process that may not give the file away keeps at least the group where it may; failing
// both, the file is the process's own, which the user can still replace.
void take_over_status(int fd, const struct stat& replaced) {
  if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0) {
    logging::debug(logging::FILES, "Could not keep the replaced file's owner and group: {}",
                   std::system_category().message(errno));
  }
  if (::fchmod(fd, replaced.st_mode & 07777) != 0) throw io_error(errno);
}

void write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

// Opens the entry `name` of `folder` for reading or writing only when it is a regular file: no
// link is followed, and a FIFO or a device neither blocks the open nor is read.
UniqueFd open_regular(int folder, const std::string& name, int access) {
  UniqueFd fd(
      ::openat(folder, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw io_error(errno);
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) throw io_error(errno);
  if (S_ISDIR(status.st_mode)) throw io_error(EISDIR);
  if (!S_ISREG(status.st_mode)) throw InstallerError::from_message("Not a regular file");
  return fd;
}

std::vector<unsigned char> read_all(int fd, std::size_t limit) {
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    if (bytes.size() + static_cast<std::size_t>(got) > limit) throw io_error(EFBIG);
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

// Reserving the space first means a full disk or a size limit fails before a byte of the old
// content is overwritten; a file system that cannot reserve is written all the same.
void write_in_place(int folder, const std::string& name, std::span<const unsigned char> content) {
  const UniqueFd fd = open_regular(folder, name, O_WRONLY);
  if (!content.empty() && ::fallocate(fd.get(), 0, 0, static_cast<off_t>(content.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    throw io_error(errno);
  }
  write_all(fd.get(), content);
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) throw io_error(errno);
  if (::fsync(fd.get()) != 0) throw io_error(errno);
}

// An existing level ends the climb whatever it is: the level below it then fails with the
// system's own error when it cannot hold a folder. True when `folder` was made now.
bool create_missing_levels(const fs::path& folder) {
  struct stat status;
  if (::stat(folder.c_str(), &status) == 0) return false;
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) create_missing_levels(parent);
  if (::mkdir(folder.c_str(), 0777) != 0) {
    if (errno == EEXIST) return false;
    throw io_error(errno).about("create", folder);
  }
  const UniqueFd created(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const UniqueFd above(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (created && above) give_to_folder_owner(above.get(), created.get());
  return true;
}

bool may_write_entry(int folder, const std::string& name) {
  struct stat status;
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(status.st_mode) && (status.st_mode & 0222) != 0 &&
         ::faccessat(folder, name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

Folder::Folder(fs::path path) : path_(std::move(path)), fd_(open_folder(path_)) {}

Replacement::Replacement(const fs::path& target, LinkPolicy links, FolderOrigin origin)
    : destination_(links == LinkPolicy::FollowLink ? resolve_links(target) : target),
      folder_(open_folder(folder_of(destination_))),
      name_(entry_name(destination_)) {
  if (!destination_.has_parent_path()) destination_ = fs::path(".") / destination_;
  start(origin);
}

Replacement::Replacement(const Folder& folder, std::string name)
    : destination_(folder.path() / name),
      folder_(duplicate(folder.descriptor())),
      name_(std::move(name)) {
  start(FolderOrigin::Existing);
}

void Replacement::start(FolderOrigin origin) {
  try {
    create_beside(origin);
  } catch (const InstallerError& error) {
    throw error.about("write", destination_);
  }
}

void Replacement::create_beside(FolderOrigin origin) {
  struct stat replaced;
  const bool exists = ::fstatat(folder_.get(), name_.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(replaced.st_mode)) throw io_error(EISDIR);
  const bool keeps_status = exists && S_ISREG(replaced.st_mode);
  if (origin == FolderOrigin::Existing) remove_stale_temporaries(folder_.get(), name_);
  file_ = create_temporary(folder_.get(), name_, keeps_status ? &replaced : nullptr,
                           temporary_name_, slot_);
  temporary_ = destination_.parent_path() / temporary_name_;
  try {
    if (keeps_status) {
      take_over_status(file_.get(), replaced);
    } else {
      give_to_folder_owner(folder_.get(), file_.get());
    }
  } catch (const InstallerError&) {
    abandon();
    throw;
  }
}

Replacement::Replacement(Replacement&& other) noexcept
    : destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temporary_name_(std::move(other.temporary_name_)),
      file_(std::move(other.file_)),
      slot_(std::exchange(other.slot_, -1)),
      appended_(other.appended_),
      written_back_(other.written_back_) {}

Replacement::~Replacement() { abandon(); }

void Replacement::append(std::span<const unsigned char> block) {
  if (!file_) throw io_error(EBADF).about("write", destination_);
  try {
    write_all(file_.get(), block);
  } catch (const InstallerError& error) {
    abandon();
    throw error.about("write", destination_);
  }
  appended_ += block.size();
  if (appended_ - written_back_ >= WRITE_BACK_STEP) {
    // Only starts the writing, without waiting for it; a failure shows in the commit's sync.
    ::sync_file_range(file_.get(), static_cast<off64_t>(written_back_),
                      static_cast<off64_t>(appended_ - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = appended_;
  }
}

void Replacement::commit(FolderSync folder_sync, bool logged, ContentSync content_sync) {
  if (!file_) throw io_error(EBADF).about("write", destination_);
  // After sync_file_systems the content is on disk; waiting on its range costs no write and no
  // flush, and still reports a failure to write this file that the file system met meanwhile.
  const int synced = content_sync == ContentSync::Done
                         ? ::sync_file_range(file_.get(), 0, 0,
                                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                 SYNC_FILE_RANGE_WAIT_AFTER)
                         : ::fsync(file_.get());
  if (synced != 0) {
    const InstallerError error = io_error(errno).about("write", destination_);
    abandon();
    throw error;
  }
  const int closed = ::close(file_.release());
  if (closed != 0 ||
      ::renameat(folder_.get(), temporary_name_.c_str(), folder_.get(), name_.c_str()) != 0) {
    const InstallerError error = io_error(errno).about("write", destination_);
    ::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
    unregister_temporary(std::exchange(slot_, -1));
    throw error;
  }
  unregister_temporary(std::exchange(slot_, -1));
  // The rename is durable only once the folder's entry is on disk; the file itself already is,
  // so a failure here loses nothing and is not reported.
  if (folder_sync == FolderSync::OnCommit) ::fsync(folder_.get());
  if (logged) logging::debug(logging::FILES, "Wrote {}", destination_.string());
}

void Replacement::abandon() noexcept {
  if (!file_) return;
  file_.reset();
  ::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
  unregister_temporary(std::exchange(slot_, -1));
}

UserFile::UserFile(const fs::path& path, LinkPolicy links)
    : path_(links == LinkPolicy::FollowLink ? resolve_links(path) : path),
      folder_(folder_of(path_)),
      name_(entry_name(path_)) {}

std::vector<unsigned char> UserFile::read(std::size_t limit) const {
  try {
    return read_all(open_regular(folder_.descriptor(), name_, O_RDONLY).get(), limit);
  } catch (const InstallerError& error) {
    throw error.about("read", path_);
  }
}

posix::UniqueFd UserFile::open_for_reading() const {
  return open_regular(folder_.descriptor(), name_, O_RDONLY);
}

bool UserFile::user_may_write() const { return may_write_entry(folder_.descriptor(), name_); }

void UserFile::replace(std::span<const unsigned char> content, bool in_place_when_folder_refuses,
                       bool logged) const {
  std::optional<Replacement> replacement;
  try {
    replacement.emplace(folder_, name_);
  } catch (const InstallerError& error) {
    if (error.kind != InstallerError::Kind::Permission || !in_place_when_folder_refuses ||
        !may_write_entry(folder_.descriptor(), name_))
      throw;
    try {
      write_in_place(folder_.descriptor(), name_, content);
    } catch (const InstallerError& in_place) {
      throw in_place.about("write", path_);
    }
    if (logged) logging::debug(logging::FILES, "Wrote {} in place", path_.string());
    return;
  }
  replacement->append(content);
  replacement->commit(FolderSync::OnCommit, logged);
}

void write_file(const fs::path& target, std::span<const unsigned char> content,
                const WriteOptions& options) {
  UserFile(target, options.links)
      .replace(content, options.in_place_when_folder_refuses, options.logged);
}

bool create_folders(const fs::path& folder) {
  const bool created = create_missing_levels(folder);
  struct stat status;
  if (::stat(folder.c_str(), &status) != 0) throw io_error(errno).about("create", folder);
  if (!S_ISDIR(status.st_mode)) throw io_error(EEXIST).about("create", folder);
  return created;
}

// syncfs reports a failure to write anything of the file system since the descriptor given to
// it was opened, so a content's own descriptor, opened when its temporary was made, is given
// where there is one. A folder opened only to name entries cannot be synced; its renames then
// wait for the system's own write-back.
void sync_file_systems(std::span<Replacement* const> contents,
                       std::span<Replacement* const> renamed) {
  std::vector<dev_t> synced;
  const auto sync = [&synced](const Replacement& replacement, bool content) {
    const int fd = content ? replacement.file_.get() : replacement.folder_.get();
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0) {
      if (content) throw io_error(fd < 0 ? EBADF : errno).about("write", replacement.destination_);
      return;
    }
    if (std::find(synced.begin(), synced.end(), status.st_dev) != synced.end()) return;
    if (::syncfs(fd) != 0) {
      if (content) throw io_error(errno).about("write", replacement.destination_);
      return;
    }
    synced.push_back(status.st_dev);
  };
  for (const Replacement* replacement : contents) sync(*replacement, true);
  for (const Replacement* replacement : renamed) sync(*replacement, false);
}

std::vector<unsigned char> read_file(const fs::path& path, std::size_t limit) {
  return UserFile(path).read(limit);
}

FolderLock::FolderLock(const fs::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_) throw io_error(errno).about("lock", folder);
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw io_error(errno).about("lock", folder);
  }
}

}  // namespace platform::files
