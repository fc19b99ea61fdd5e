#include "platform/program.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix.hpp"

namespace platform {

namespace {

// 127 is the status a spawned program gets when it could not be executed after all.
constexpr int NOT_EXECUTED = 127;
// Part of every glibc since 2.35, whatever locales the system has generated.
constexpr const char* ALWAYS_PRESENT_LOCALE = "C.UTF-8";

// Under a locale that the system has not generated, a desktop program falls back to plain
// ASCII and refuses any argument with another character (zenity ends with "This option is not
// available"). It is then given a locale that exists; otherwise it keeps the user's.
std::vector<std::string> program_environment() {
  if (locale_t users = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr))) {
    freelocale(users);
    return {};
  }
  return posix::environment_with("LC_ALL", ALWAYS_PRESENT_LOCALE);
}

std::string read_all(int fd) {
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return output;
    }
  }
}

}  // namespace

std::optional<ProgramResult> run_program(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix::UniqueFd read_end(pipe_fds[0]);
  posix::UniqueFd write_end(pipe_fds[1]);

  posix::SpawnActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY).dup2(write_end.get(), STDOUT_FILENO);
  pid_t pid = 0;
  try {
    pid = posix::spawn(argv, actions, program_environment());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  write_end.reset();

  ProgramResult result;
  result.output = read_all(read_end.get());
  read_end.reset();
  try {
    const int status = posix::wait_for(pid);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } catch (const std::system_error&) {
    result.exit_status = -1;
  }
  if (result.exit_status == NOT_EXECUTED) return std::nullopt;
  return result;
}

bool dialog_shown(const std::optional<ProgramResult>& result) {
  return result && (result->exit_status == 0 || result->exit_status == 1);
}

}  // namespace platform
