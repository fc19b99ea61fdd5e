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
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t id() const { return pid_; }

  // Blocks until the child has ended and yields its wait status (as waitpid reports it).
  // Throws InstallerError with the system's text when it cannot be waited for.
  int wait();

 private:
  pid_t pid_;
};

// Starts `program` (looked up in PATH when it has no '/') with `arguments` after the program
// name, in `working_folder`, with this process's environment and standard streams. No shell
// is involved, so no argument is ever interpreted. Throws InstallerError with the system's text
// when the program cannot be started.
ChildProcess start_process(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_folder);

}  // namespace platform
