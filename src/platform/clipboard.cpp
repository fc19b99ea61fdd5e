#include "platform/clipboard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "platform/posix.hpp"

namespace platform {

namespace {

// The clipboard tools fork into the background once they have read their input; a tool still
// running after this long is taken to be serving the selection in the foreground.
constexpr auto TOOL_EXIT_WAIT = std::chrono::seconds(2);

using Command = std::vector<std::string>;

// The tools that can reach the desktop session we are in, in order of preference.
std::vector<Command> candidate_tools() {
  const posix::Displays displays = posix::reachable_displays();
  std::vector<Command> tools;
  if (displays.wayland) tools.push_back({"wl-copy"});
  if (displays.x11) {
    tools.push_back({"xclip", "-selection", "clipboard"});
    tools.push_back({"xsel", "--clipboard", "--input"});
  }
  return tools;
}

// A tool that stays behind to serve the selection must not hold our output streams open (a
// test harness reading them would wait for it), nor any other descriptor of ours.
std::optional<pid_t> start_tool(const Command& command, int input_fd, std::string& failure) {
  posix::SpawnActions actions;
  actions.dup2(input_fd, STDIN_FILENO)
      .open(STDOUT_FILENO, "/dev/null", O_WRONLY)
      .open(STDERR_FILENO, "/dev/null", O_WRONLY)
      .close_from(STDERR_FILENO + 1);
  try {
    return posix::spawn(command, actions);
  } catch (const std::system_error& error) {
    failure = fmt::format("{}: {}", command[0], error.code().message());
    return std::nullopt;
  }
}

// Writes everything, or stops early when the tool closed its end; SIGPIPE is held back for
// this thread so that a tool that dies cannot take the process with it.
bool feed_input(int fd, std::string_view text) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);

  bool complete = true;
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      complete = false;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (!complete) {
    const timespec no_wait{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return complete;
}

// The exit status when the tool ends soon, nullopt when it keeps running. The tool is always
// reaped, by a thread of its own when it outlives the wait.
std::optional<int> wait_briefly(pid_t pid) {
  auto status = std::make_shared<std::promise<int>>();
  std::future<int> exited = status->get_future();
  std::thread([pid, status] {
    try {
      status->set_value(posix::wait_for(pid));
    } catch (const std::system_error&) {
      status->set_value(-1);  // not a normal end, so the tool counts as failed
    }
  }).detach();
  if (exited.wait_for(TOOL_EXIT_WAIT) != std::future_status::ready) return std::nullopt;
  return exited.get();
}

// True when the tool took the text; otherwise `failure` says why.
bool copy_with(const Command& command, std::string_view text, std::string& failure) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure = std::system_category().message(errno);
    return false;
  }
  posix::UniqueFd read_end(fds[0]);
  posix::UniqueFd write_end(fds[1]);

  std::optional<pid_t> pid = start_tool(command, read_end.get(), failure);
  if (!pid) return false;
  read_end.reset();

  bool fed = feed_input(write_end.get(), text);
  write_end.reset();

  std::optional<int> status = wait_briefly(*pid);
  if (!fed) {
    failure = fmt::format("{} did not read the text", command[0]);
    return false;
  }
  if (status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
    failure = fmt::format("{} failed", command[0]);
    return false;
  }
  return true;
}

}  // namespace

void set_clipboard_text(std::string_view text) {
  std::vector<Command> tools = candidate_tools();
  if (tools.empty()) {
    throw InstallerError::from_message("No desktop session to hold the clipboard");
  }
  std::vector<std::string> failures;
  for (const auto& tool : tools) {
    std::string failure;
    if (copy_with(tool, text, failure)) return;
    failures.push_back(std::move(failure));
  }
  throw InstallerError::from_message(
      fmt::format("No clipboard tool could take the text ({})", fmt::join(failures, "; ")));
}

}  // namespace platform
