#pragma once

// The built installer as a running process that a test can signal, kill or wait for: standard
// output in a file, standard error in a file or on a pseudo-terminal, in a process group of its
// own, so that whatever it started can be ended with it. A terminal is read all the time, as a
// terminal emulator reads it: a program whose terminal is not read blocks in its writes, and a
// typed Ctrl-C discards what it wrote and nobody read yet.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace testing_support {

class InstallerProcess {
 public:
  struct Options {
    std::filesystem::path program;  // the built installer
    std::filesystem::path folder;   // the working folder; the output files go here too
    std::vector<std::pair<std::string, std::string>> env;  // set on top of this environment
    bool on_terminal = false;  // standard error, and the controlling terminal, a pseudo-terminal
  };

  InstallerProcess(const std::vector<std::string>& args, Options options)
      : out_path_(options.folder / ("installer-" + std::to_string(counter()++) + ".out")) {
    std::vector<std::string> storage = {"quorvex-installer"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (options.on_terminal) {
      winsize size{};
      size.ws_col = 100;
      size.ws_row = 30;
      pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    } else {
      pid_ = ::fork();
    }
    if (pid_ == 0) {
      if (!options.on_terminal) ::setpgid(0, 0);
      const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0 || ::chdir(options.folder.c_str()) != 0) ::_exit(126);
      ::dup2(out, STDOUT_FILENO);
      if (!options.on_terminal) {
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execv(options.program.c_str(), argv.data());
      ::_exit(127);
    }
    if (!options.on_terminal) ::setpgid(pid_, pid_);
    if (options.on_terminal) reader_ = std::thread([this] { read_terminal(); });
  }
  InstallerProcess(const InstallerProcess&) = delete;
  InstallerProcess& operator=(const InstallerProcess&) = delete;
  ~InstallerProcess() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait_for_end(std::chrono::seconds(10));
    }
    ended_ = true;
    if (reader_.joinable()) reader_.join();
    if (terminal_ >= 0) ::close(terminal_);
  }

  pid_t pid() const { return pid_; }

  void signal(int signal) const { ::kill(pid_, signal); }

  // Types on the terminal, as a user would.
  void type(std::string_view keys) const {
    if (::write(terminal_, keys.data(), keys.size()) < 0) return;
  }

  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    return false;
  }

  // The exit status, or 128 plus the signal that ended it; absent when it did not end in time.
  std::optional<int> wait_for_end(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ::poll(nullptr, 0, 20);
    }
    // What it wrote last is read before its status is given.
    ended_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  // Ends the process at once, with no chance to clean up.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    wait_for_end(std::chrono::seconds(10));
  }

  std::string out() const { return read_file(out_path_); }
  // What the terminal received so far.
  std::string terminal_text() const {
    const std::lock_guard lock(text_mutex_);
    return terminal_text_;
  }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }

  // Reads the terminal until nothing holds it open any more. Once the installer has ended, a
  // terminal that something it started still holds is read until it stays quiet for a moment.
  void read_terminal() {
    for (;;) {
      pollfd fd{terminal_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (ready == 0 && ended_)) return;
      if (ready == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(terminal_, buffer, sizeof buffer);
      if (got <= 0) return;  // EIO: every writer has closed it
      const std::lock_guard lock(text_mutex_);
      terminal_text_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  std::filesystem::path out_path_;
  pid_t pid_ = -1;
  int terminal_ = -1;
  std::optional<int> status_;
  std::atomic<bool> ended_{false};
  mutable std::mutex text_mutex_;
  std::string terminal_text_;
  std::thread reader_;
};

}  // namespace testing_support
