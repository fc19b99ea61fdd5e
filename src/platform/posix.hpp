#pragma once

// The thin layer over the POSIX calls that several modules make: an owned descriptor, starting
// a program and waiting for it, so that no module repeats the checks and the retries.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::posix {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Hands back to the system the pages that lie wholly inside `bytes`, which must be read-only
// data mapped from a file and never written (a MappedFile, the program's own constants): a page
// read again comes from the page cache, or from the file.
void release_pages(std::span<const unsigned char> bytes);

// A whole file mapped read-only into memory: its pages are read from the file when first used
// and shared with every other process that maps it, instead of being copied.
class MappedFile {
 public:
  // The file at `path` mapped whole; nothing when it cannot be opened, is not a regular file,
  // is empty or cannot be mapped.
  static std::shared_ptr<const MappedFile> open(const char* path);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const unsigned char> bytes() const { return {data_, size_}; }

  // Hands the pages read so far back to the system; the next read of a page takes it from the
  // page cache again (or from the file). For a file read in bursts and then left for long.
  void release_pages() const;

 private:
  MappedFile(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

  const unsigned char* data_;
  std::size_t size_;
};

// What a started program's descriptors and folder are set to before it runs. Each step's
// result is checked; the first that failed makes `spawn` fail with its error.
class SpawnActions {
 public:
  SpawnActions();
  ~SpawnActions();
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  SpawnActions& open(int fd, const char* path, int flags);
  SpawnActions& dup2(int from, int to);
  // Closes every descriptor from `lowest` up, so that the program inherits none of ours.
  SpawnActions& close_from(int lowest);
  SpawnActions& chdir(const char* folder);

  int error() const { return error_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  void check(int result);

  posix_spawn_file_actions_t actions_;
  bool initialised_ = false;
  int error_ = 0;
};

// Starts `argv[0]` (looked up in PATH when it has no '/') with the argument vector `argv`, so
// that no shell ever interprets an argument, and with `environment` ("NAME=value" entries; this
// process's own when empty). Yields the child's id. Throws std::system_error when it cannot be
// started; glibc reports a failed exec or folder change of the child here too.
pid_t spawn(const std::vector<std::string>& argv, const SpawnActions& actions,
            const std::vector<std::string>& environment = {});

// Waits for child `pid` to end, through any signal that interrupts the wait, and yields its
// wait status. Throws std::system_error when it cannot be waited for.
int wait_for(pid_t pid);

// This process's environment as "NAME=value" entries, with `name` set to `value`.
std::vector<std::string> environment_with(const std::string& name, const std::string& value);

// The desktop sessions this process can reach: DISPLAY names an X display, WAYLAND_DISPLAY a
// Wayland one. A variable that is set but empty names none, as it does for the toolkits.
struct Displays {
  bool x11 = false;
  bool wayland = false;
};
Displays reachable_displays();

// Whether any desktop session can be reached, so that a dialog can be shown at all.
bool has_display();

// Installs `action` for `signal` unless the signal is ignored: a program started with a signal
// ignored (under nohup, or by a service manager) must keep ignoring it.
void handle_unless_ignored(int signal, const struct sigaction& action);

}  // namespace platform::posix
