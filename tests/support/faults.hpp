#pragma once

// Faults a test can bring about without special privileges or mounts: a limit on the size of a
// file this process writes (as a full disk would stop it), and running a step as another user,
// for the checks that root passes anyway.

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/errors.hpp"

namespace testing_support {

// The InstallerError's message that `step` fails with, "" when it succeeds.
inline std::string error_text(const std::function<void()>& step) {
  try {
    step();
  } catch (const InstallerError& error) {
    return error.message;
  }
  return "";
}

// The kind of InstallerError that `step` fails with, nothing when it succeeds.
inline std::optional<InstallerError::Kind> error_kind(const std::function<void()>& step) {
  try {
    step();
  } catch (const InstallerError& error) {
    return error.kind;
  }
  return std::nullopt;
}

// The system's text for an error number, as InstallerError::from_io_error gives it.
inline std::string system_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

// While it lives, a write that would make any file longer than `bytes` fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previous_handler_ = SIG_DFL;
};

// Runs `step` in a child process with the given user and group ids and no supplementary groups.
// Yields the InstallerError's message, "" when the step succeeded.
inline std::string run_as_user(uid_t uid, gid_t gid, const std::function<void()>& step) {
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(channel[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    std::string message;
    try {
      step();
    } catch (const InstallerError& error) {
      message = error.message.empty() ? "<empty error>" : error.message;
    }
    if (::write(channel[1], message.data(), message.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string message;
  char buffer[512];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    message.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "<the step as user " + std::to_string(uid) + " did not end normally>";
  }
  return message;
}

}  // namespace testing_support
