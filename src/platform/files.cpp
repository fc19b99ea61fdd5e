#include "platform/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "errors.hpp"
#include "log.hpp"

namespace platform::files {

namespace {

namespace fs = std::filesystem;

constexpr int MAX_LINKS_FOLLOWED = 40;
constexpr std::string_view TEMPORARY_SUFFIX = ".part";

InstallerError io_error(int code) {
  return InstallerError::from_io_error(std::error_code(code, std::system_category()));
}

// Thrown when the folder will not take the temporary file, so that a caller that may write the
// file in place can tell this failure from the others.
class NewFileRefused : public InstallerError {
 public:
  explicit NewFileRefused(int code) : InstallerError(io_error(code)) {}
};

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
    if (followed == MAX_LINKS_FOLLOWED) throw io_error(ELOOP);
    std::error_code error;
    const fs::path link = fs::read_symlink(path, error);
    if (error) throw InstallerError::from_io_error(error);
    path = link.is_absolute() ? link : folder_of(path) / link;
  }
}

// The process id in a temporary's name ".<name>.<pid>.<n>.part", when `entry` is one of the
// temporaries of `name`.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  if (!entry.starts_with(prefix) || !entry.ends_with(TEMPORARY_SUFFIX)) return std::nullopt;
  entry.remove_prefix(prefix.size());
  entry.remove_suffix(TEMPORARY_SUFFIX.size());
  const std::size_t dot = entry.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view counter = entry.substr(dot + 1);
  if (counter.empty() || counter.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(entry.data(), entry.data() + dot, pid);
  if (error != std::errc() || end != entry.data() + dot || pid <= 0) return std::nullopt;
  return pid;
}

// A temporary whose process is gone will never be committed; one of a process that still runs,
// or that this process cannot tell, is left to it.
void remove_stale_temporaries(const fs::path& destination) {
  const std::string name = destination.filename().native();
  std::error_code error;
  for (fs::directory_iterator it(folder_of(destination), error), end; !error && it != end;
       it.increment(error)) {
    const std::string entry = it->path().filename().native();
    const std::optional<pid_t> owner = temporary_owner(entry, name);
    if (!owner || *owner == ::getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    struct stat status;
    if (::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      ::unlink(it->path().c_str());
    }
  }
}

// Creates the temporary beside `destination`; with the replaced file's status, it is made
// private until that file's owner, group and mode are set on it.
std::pair<fs::path, int> create_temporary(const fs::path& destination,
                                          const struct stat* replaced) {
  static std::atomic<unsigned long> counter{0};
  const fs::path folder = destination.parent_path();
  for (;;) {
    const fs::path temporary =
        folder / ("." + destination.filename().native() + "." + std::to_string(::getpid()) + "." +
                  std::to_string(counter++) + std::string(TEMPORARY_SUFFIX));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          replaced ? 0600 : 0666);
    if (fd >= 0) return {temporary, fd};
    if (errno == EACCES || errno == EPERM || errno == EROFS) throw NewFileRefused(errno);
    if (errno != EEXIST) throw io_error(errno);
  }
}

// The owner first: changing it may clear the set-user and set-group bits that the mode sets.
void take_over_status(int fd, const struct stat& replaced) {
  if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
    static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid));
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

// The rename is durable only once the folder's entry is on disk; the file itself already is, so
// a failure here loses nothing and is not reported.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Reserving the space first means a full disk or a size limit fails before a byte of the old
// content is overwritten; a file system that cannot reserve is written all the same.
void write_in_place(const fs::path& destination, std::span<const unsigned char> content) {
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw io_error(errno);
  const auto fail = [fd](int code) {
    ::close(fd);
    return io_error(code);
  };
  if (!content.empty() && ::fallocate(fd, 0, 0, static_cast<off_t>(content.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    throw fail(errno);
  }
  try {
    write_all(fd, content);
  } catch (const InstallerError&) {
    ::close(fd);
    throw;
  }
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) throw fail(errno);
  if (::fsync(fd) != 0) throw fail(errno);
  if (::close(fd) != 0) throw io_error(errno);
}

}  // namespace

Replacement::Replacement(fs::path target, LinkPolicy links)
    : destination_(links == LinkPolicy::FollowLink ? resolve_links(target) : std::move(target)) {
  if (!destination_.has_parent_path()) destination_ = fs::path(".") / destination_;
  struct stat replaced;
  const bool exists = ::lstat(destination_.c_str(), &replaced) == 0;
  if (exists && S_ISDIR(replaced.st_mode)) throw io_error(EISDIR);
  const bool keeps_status = exists && S_ISREG(replaced.st_mode);
  remove_stale_temporaries(destination_);
  std::tie(temporary_, fd_) = create_temporary(destination_, keeps_status ? &replaced : nullptr);
  if (keeps_status) {
    try {
      take_over_status(fd_, replaced);
    } catch (const InstallerError&) {
      abandon();
      throw;
    }
  }
}

Replacement::Replacement(Replacement&& other) noexcept
    : destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)) {}

Replacement::~Replacement() { abandon(); }

void Replacement::append(std::span<const unsigned char> block) {
  if (fd_ < 0) throw io_error(EBADF);
  try {
    write_all(fd_, block);
  } catch (const InstallerError&) {
    abandon();
    throw;
  }
}

void Replacement::commit() {
  if (fd_ < 0) throw io_error(EBADF);
  if (::fsync(fd_) != 0) {
    const InstallerError error = io_error(errno);
    abandon();
    throw error;
  }
  const int closing = std::exchange(fd_, -1);
  if (::close(closing) != 0 || ::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    const InstallerError error = io_error(errno);
    ::unlink(temporary_.c_str());
    throw error;
  }
  sync_folder(destination_.parent_path());
  logging::debug(logging::FILES, "Wrote {}", destination_.string());
}

void Replacement::abandon() noexcept {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(temporary_.c_str());
}

void write_file(const fs::path& target, std::span<const unsigned char> content,
                const WriteOptions& options) {
  std::optional<Replacement> replacement;
  try {
    replacement.emplace(target, options.links);
  } catch (const NewFileRefused&) {
    if (!options.in_place_when_folder_refuses) throw;
    const fs::path destination =
        options.links == LinkPolicy::FollowLink ? resolve_links(target) : target;
    if (::access(destination.c_str(), W_OK) != 0) throw;
    write_in_place(destination, content);
    return;
  }
  replacement->append(content);
  replacement->commit();
}

void create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw InstallerError::from_io_error(error);
}

bool user_may_write(const fs::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}

std::vector<unsigned char> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io_error(errno);
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      throw io_error(code);
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fd);
  return bytes;
}

FolderLock::FolderLock(const fs::path& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw io_error(errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd_);
    throw io_error(code);
  }
}

FolderLock::~FolderLock() { ::close(fd_); }

}  // namespace platform::files
