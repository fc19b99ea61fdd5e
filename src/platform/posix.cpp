/*
 * Wraps the POSIX calls that other modules share: read-only file mapping with page release,
 * program start through posix_spawnp, waiting, environment building, display detection and signal
 * installation. SpawnActions gathers the steps applied in the child and keeps the first failure,
 * which spawn turns into a std::system_error before anything starts. spawn builds null-terminated
 * pointer vectors over the caller's strings, and these live only until posix_spawnp returns.
 */
#include "platform/posix.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

// This process's own environment, used when spawn is given no entries and copied by
// environment_with.
extern char** environ;

namespace platform::posix {

namespace {

// The null-terminated vector of C strings that the exec family takes, pointing into `texts`,
// which must outlive it.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

bool variable_names_something(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const char* path) {
  // Not blocking on a FIFO that stands where a file was expected; refused below.
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  // A zero-length mapping fails in mmap, so an empty file yields nothing, as does a FIFO or device
  // opened without blocking.
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0)
    return nullptr;
  const auto size = static_cast<std::size_t>(status.st_size);
  // The mapping stays valid after `fd` closes on return; only munmap in the destructor ends it.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return nullptr;
  return std::shared_ptr<const MappedFile>(
      new MappedFile(static_cast<const unsigned char*>(data), size));
}

MappedFile::~MappedFile() { ::munmap(const_cast<unsigned char*>(data_), size_); }

void release_pages(std::span<const unsigned char> bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only whole pages are released: with 4096-byte pages, data at 0x1010 and size 0x3000, begin
  // rounds up to 0x2000 and end down to 0x4000. The edge pages may hold other data and are kept.
  const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) / page * page;
  // Pages of a private file mapping that were never written hold nothing the file does not.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void MappedFile::release_pages() const { platform::posix::release_pages(bytes()); }

SpawnActions::SpawnActions() {
  check(posix_spawn_file_actions_init(&actions_));
  // If init failed, every later step is skipped and error_ already holds the failure for spawn to
  // report.
  initialised_ = error_ == 0;
}

SpawnActions::~SpawnActions() {
  if (initialised_) posix_spawn_file_actions_destroy(&actions_);
}

void SpawnActions::check(int result) {
  // Only the first nonzero result is kept, so the error reported names the step that failed first.
  if (error_ == 0) error_ = result;
}

SpawnActions& SpawnActions::open(int fd, const char* path, int flags) {
  if (initialised_) check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
  return *this;
}

SpawnActions& SpawnActions::dup2(int from, int to) {
  if (initialised_) check(posix_spawn_file_actions_adddup2(&actions_, from, to));
  return *this;
}

SpawnActions& SpawnActions::close_from(int lowest) {
  if (initialised_) check(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
  return *this;
}

SpawnActions& SpawnActions::chdir(const char* folder) {
  if (initialised_) check(posix_spawn_file_actions_addchdir_np(&actions_, folder));
  return *this;
}

pid_t spawn(const std::vector<std::string>& argv, const SpawnActions& actions,
            const std::vector<std::string>& environment) {
  if (argv.empty()) throw std::system_error(EINVAL, std::system_category());
  if (actions.error() != 0) throw std::system_error(actions.error(), std::system_category());
  std::vector<char*> arguments = c_strings(argv);
  std::vector<char*> variables = c_strings(environment);
  // An empty vector selects this process's environment, not an empty one.
  char** envp = environment.empty() ? environ : variables.data();
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno; zero means started.
  if (const int code =
          posix_spawnp(&pid, arguments[0], actions.get(), nullptr, arguments.data(), envp)) {
    throw std::system_error(code, std::system_category());
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  // Retried only for EINTR; any other failure, such as ECHILD for an already reaped child, throws.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category());
  }
  return status;
}

std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
  std::vector<std::string> entries;
  const std::string prefix = name + "=";
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    // The trailing '=' keeps "LC_ALLX=1" from matching "LC_ALL". Every existing entry for `name`,
    // duplicates included, is dropped, so exactly one remains.
    if (!text.starts_with(prefix)) entries.push_back(std::move(text));
  }
  entries.push_back(prefix + value);
  return entries;
}

Displays reachable_displays() {
  return {.x11 = variable_names_something("DISPLAY"),
          .wayland = variable_names_something("WAYLAND_DISPLAY")};
}

bool has_display() {
  const Displays displays = reachable_displays();
  return displays.x11 || displays.wayland;
}

void handle_unless_ignored(int signal, const struct sigaction& action) {
  struct sigaction current {};
  // When the current disposition cannot be read, nothing is installed.
  if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace platform::posix
