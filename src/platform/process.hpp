#pragma once

// Starting a program as a child process that shares this process's terminal.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// A started child process. Whoever holds it waits for it, so the child never stays a zombie.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid, bool forwards_signals = false)
      : pid_(pid), forwards_signals_(forwards_signals) {}

  pid_t id() const { return pid_; }

  // Blocks until the child has ended and yields its wait status (as waitpid reports it).
  // Throws InstallerError with the system's text when it cannot be waited for.
  int wait();

 private:
  pid_t pid_;
  bool forwards_signals_;
};

// Starts `program` (looked up in PATH when it has no '/') with `arguments` after the program
// name, in `working_folder`, with this process's environment and standard streams. No shell
// is involved, so no argument is ever interpreted. Throws InstallerError with the system's text
// when the program cannot be started.
ChildProcess start_process(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_folder);

// The same for a child that this process stands for, such as a server that a service manager
// stops by signalling this process: until the child has been waited for, SIGINT, SIGTERM and
// SIGHUP no longer end this process but are passed on to the child, so that it stops cleanly
// and this process ends after it. A signal from the terminal, which reached the child already
// through the process group, is not passed on a second time; a signal that this process was
// started with ignored stays ignored. One such child at a time.
ChildProcess start_process_forwarding_signals(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              const std::filesystem::path& working_folder);

}  // namespace platform
