#include "platform/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "errors.hpp"
#include "platform/argument_vector.hpp"

extern char** environ;

namespace platform {

namespace {

InstallerError system_error(int code) {
  return InstallerError::from_io_error(std::error_code(code, std::system_category()));
}

// posix_spawn's file actions, released on every way out.
class FileActions {
 public:
  FileActions() {
    if (const int code = posix_spawn_file_actions_init(&actions_)) throw system_error(code);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

int ChildProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw system_error(errno);
  }
  return status;
}

ChildProcess start_process(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_folder) {
  FileActions actions;
  if (const int code =
          posix_spawn_file_actions_addchdir_np(actions.get(), working_folder.c_str())) {
    throw system_error(code);
  }
  std::vector<std::string> command = {program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = argument_vector(command);

  pid_t pid = 0;
  // glibc reports a failed chdir or exec in the child as the spawn's own error.
  if (const int code =
          posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ)) {
    throw system_error(code);
  }
  return ChildProcess(pid);
}

}  // namespace platform
