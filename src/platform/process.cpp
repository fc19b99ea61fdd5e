#include "platform/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/errors.hpp"
#include "platform/posix.hpp"

namespace platform {

namespace {

InstallerError system_error(int code) {
  return InstallerError::from_io_error(std::error_code(code, std::system_category()));
}

constexpr int FORWARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Shared with the signal handler, which runs on any thread: lock-free atomics only.
std::atomic<pid_t> forwarding_target{0};
// A signal that came before the child existed, passed on once it does.
std::atomic<int> pending_signal{0};
std::atomic<int> handlers_running{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void forward_signal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  handlers_running.fetch_add(1);
  pid_t child = forwarding_target.load();
  if (child > 0) {
    // The kernel sends the terminal's signals to the whole foreground process group.
    if (info->si_code != SI_KERNEL) ::kill(child, signal);
  } else {
    pending_signal.store(signal);
    child = forwarding_target.load();
    if (child > 0 && pending_signal.exchange(0) != 0) ::kill(child, signal);
  }
  handlers_running.fetch_sub(1);
  errno = saved_errno;
}

void install_forwarding() {
  pending_signal.store(0);
  struct sigaction forwarding {};
  forwarding.sa_sigaction = forward_signal;
  forwarding.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&forwarding.sa_mask);
  for (const int signal : FORWARDED_SIGNALS) posix::handle_unless_ignored(signal, forwarding);
}

void start_forwarding_to(pid_t child) {
  forwarding_target.store(child);
  if (const int signal = pending_signal.exchange(0)) ::kill(child, signal);
}

// Called while the ended child is not yet reaped, so no signal can reach another process that
// was given its id in the meantime.
void stop_forwarding() {
  forwarding_target.store(0);
  while (handlers_running.load() != 0) std::this_thread::yield();
  for (const int signal : FORWARDED_SIGNALS) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || !(current.sa_flags & SA_SIGINFO) ||
        current.sa_sigaction != forward_signal) {
      continue;
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
  }
}

void wait_for_end_without_reaping(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) throw system_error(errno);
  }
}

}  // namespace

int ChildProcess::wait() {
  if (forwards_signals_) {
    wait_for_end_without_reaping(pid_);
    stop_forwarding();
  }
  try {
    return posix::wait_for(pid_);
  } catch (const std::system_error& error) {
    throw system_error(error.code().value());
  }
}

ChildProcess start_process(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_folder) {
  posix::SpawnActions actions;
  actions.chdir(working_folder.c_str());
  std::vector<std::string> command = {program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  try {
    return ChildProcess(posix::spawn(command, actions));
  } catch (const std::system_error& error) {
    // The child fails the same way when the folder it is to start in is missing.
    std::error_code ignored;
    const InstallerError cause = system_error(error.code().value());
    if (!std::filesystem::is_directory(working_folder, ignored))
      throw cause.about("start a program in", working_folder);
    throw cause.about("start", std::string_view(program));
  }
}

ChildProcess start_process_forwarding_signals(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              const std::filesystem::path& working_folder) {
  // Installed before the start, so that no stop request falls between the two.
  install_forwarding();
  pid_t pid = 0;
  try {
    pid = start_process(program, arguments, working_folder).id();
  } catch (const InstallerError&) {
    stop_forwarding();
    throw;
  }
  start_forwarding_to(pid);
  return ChildProcess(pid, true);
}

}  // namespace platform
