#include "platform/temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/posix.hpp"

namespace platform::files {

namespace {

constexpr std::string_view TEMPORARY_SUFFIX = ".part";
constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The process id in a temporary's name, when `entry` is one of the temporaries of `name`; a
// shortened name counts when it fills the name limit exactly, as only a shortened one does.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name,
                                     std::size_t limit) {
  const std::size_t length = entry.size();
  if (!entry.starts_with('.') || !entry.ends_with(TEMPORARY_SUFFIX)) return std::nullopt;
  entry.remove_prefix(1);
  entry.remove_suffix(TEMPORARY_SUFFIX.size());
  const auto split_number = [&entry]() -> std::optional<std::string_view> {
    const std::size_t dot = entry.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view number = entry.substr(dot + 1);
    entry = entry.substr(0, dot);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return number;
  };
  if (!split_number()) return std::nullopt;
  const std::optional<std::string_view> pid_text = split_number();
  if (!pid_text) return std::nullopt;
  const bool same_name = entry == name || (entry.size() < name.size() && name.starts_with(entry) &&
                                           length == limit && !entry.empty());
  if (!same_name) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] =
      std::from_chars(pid_text->data(), pid_text->data() + pid_text->size(), pid);
  if (error != std::errc() || end != pid_text->data() + pid_text->size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// Whether an interrupting signal has come: from then on no temporary is created and nothing is
// written on the terminal. Each thread records what it starts before it reads this, and the
// handler sets it before it reads those records, so that whatever was started without seeing
// it is seen by the handler.
std::atomic<bool> interrupted{false};

// A thread that finds the process ending waits for its end, which the handler is bringing.
[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

// What the handler may still wait, in all, for work under way on other threads, in milliseconds:
// a write to a terminal that nobody reads never ends, nor does a creation on a hung file system.
// Atomic, as two different signals may each run the handler on a thread of its own.
std::atomic<int> handler_wait_left{1000};

template <typename Done>
void wait_in_handler_until(const Done& done) {
  while (!done() && handler_wait_left.fetch_sub(1) > 0) ::poll(nullptr, 0, 1);
}

// The temporaries under way, where a signal handler can find them: it may use neither locks
// nor the heap, so each is a fixed slot claimed and given back through its state alone.
// CREATING: recorded, and its file being created by the owner; LIVE: recorded and created;
// BUSY: being recorded, or being removed by the handler.
enum SlotState : int { FREE, BUSY, CREATING, LIVE };

struct TemporarySlot {
  std::atomic<int> state{FREE};
  std::atomic<pid_t> owner{0};
  int folder = -1;
  char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

std::array<TemporarySlot, 512> temporary_slots;

void remove_registered_temporaries() {
  const pid_t self = ::gettid();
  for (TemporarySlot& slot : temporary_slots) {
    // A file that another thread is creating would be created after its removal. On this
    // thread, the creation was cut short by the handler and will not go on.
    if (slot.state.load() == CREATING && slot.owner.load() != self) {
      wait_in_handler_until([&slot] { return slot.state.load() != CREATING; });
    }
    // Taken from whichever recorded state it is in, as a creation whose wait ran out may turn
    // LIVE meanwhile.
    for (int state = slot.state.load(); state == CREATING || state == LIVE;) {
      if (slot.state.compare_exchange_weak(state, BUSY)) {
        ::unlinkat(slot.folder, slot.name, 0);
        break;
      }
    }
  }
}

// Read by the signal handler, so kept in lock-free atomics.
std::atomic<int> interruption_fd{-1};
std::atomic<const std::string_view*> interruption_text{nullptr};
std::atomic<const std::string_view*> interruption_text_after_echo{nullptr};
static_assert(std::atomic<const std::string_view*>::is_always_lock_free);

// The thread whose terminal write is under way; 0: none.
std::atomic<pid_t> writing_thread{0};

void wait_for_terminal_write() {
  const pid_t self = ::gettid();
  // On the writer's own thread the write was cut short by the handler and will not go on.
  wait_in_handler_until([self] {
    const pid_t writer = writing_thread.load();
    return writer == 0 || writer == self;
  });
}

// A key typed on the terminal raises its signal from the kernel, and the terminal echoes the
// key ("^C") where its cursor stands, before the handler runs.
bool echoed_on(int fd, const siginfo_t* info) {
  if (info == nullptr || info->si_code != SI_KERNEL) return false;
  termios settings{};
  return ::tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) != 0 &&
         (settings.c_lflag & ECHOCTL) != 0;
}

void write_interruption_text(const siginfo_t* info) {
  const int fd = interruption_fd.load();
  if (fd < 0) return;
  const std::string_view* text =
      echoed_on(fd, info) ? interruption_text_after_echo.load() : interruption_text.load();
  // The terminal may be gone (SIGHUP); there is nothing left to do about a failed write then.
  [[maybe_unused]] const ssize_t written = ::write(fd, text->data(), text->size());
}

void end_after_removing_temporaries(int signal, siginfo_t* info, void*) {
  interrupted.store(true);
  remove_registered_temporaries();
  wait_for_terminal_write();
  write_interruption_text(info);
  // The handler was reset to the default when it was entered, and the signal is not blocked.
  ::raise(signal);
}

}  // namespace

std::size_t name_limit(int folder) {
  const long limit = ::fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 && limit < NAME_MAX ? static_cast<std::size_t>(limit) : NAME_MAX;
}

std::string temporary_name(std::string_view name, pid_t pid, unsigned long counter,
                           std::size_t limit) {
  const std::string tail = fmt::format(".{}.{}{}", pid, counter, TEMPORARY_SUFFIX);
  const std::size_t room = limit - 1 - tail.size();
  return fmt::format(".{}{}", name.substr(0, room), tail);
}

void remove_stale_temporaries(int folder, std::string_view name) {
  using posix::UniqueFd;
  // A descriptor of its own, so that reading the folder moves no shared offset.
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DIR* entries = ::fdopendir(listing.get());
  if (entries == nullptr) return;
  // From here on closing the listing closes its descriptor.
  listing.release();
  const std::size_t limit = name_limit(folder);
  while (const dirent* entry = ::readdir(entries)) {
    const std::optional<pid_t> owner = temporary_owner(entry->d_name, name, limit);
    if (!owner || *owner == ::getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    struct stat status;
    if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      ::unlinkat(folder, entry->d_name, 0);
    }
  }
  ::closedir(entries);
}

int register_temporary(int folder, const std::string& name) {
  for (std::size_t i = 0; i < temporary_slots.size(); ++i) {
    TemporarySlot& slot = temporary_slots[i];
    int expected = FREE;
    if (!slot.state.compare_exchange_strong(expected, BUSY)) continue;
    slot.folder = folder;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.owner.store(::gettid());
    slot.state.store(CREATING);
    if (interrupted.load()) {
      slot.state.store(FREE);
      wait_for_the_end();
    }
    return static_cast<int>(i);
  }
  if (interrupted.load()) wait_for_the_end();
  return -1;
}

void temporary_created(int index) {
  if (index < 0) return;
  int expected = CREATING;
  // Failing only when the handler took it, and the process ends then.
  temporary_slots[static_cast<std::size_t>(index)].state.compare_exchange_strong(expected, LIVE);
}

void unregister_temporary(int index) {
  if (index < 0) return;
  TemporarySlot& slot = temporary_slots[static_cast<std::size_t>(index)];
  for (;;) {
    int state = slot.state.load();
    if (state != BUSY && slot.state.compare_exchange_weak(state, FREE)) return;
    std::this_thread::yield();
  }
}

void remove_temporaries_on_interruption() {
  struct sigaction cleanup {};
  cleanup.sa_sigaction = end_after_removing_temporaries;
  cleanup.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&cleanup.sa_mask);
  for (const int signal : INTERRUPTING_SIGNALS) posix::handle_unless_ignored(signal, cleanup);
}

void write_on_interruption(int fd, const std::string_view& text,
                           const std::string_view& after_echo) {
  // Withdrawn first and set last, so that the handler never pairs a descriptor with text that
  // was not meant for it.
  interruption_fd.store(-1);
  interruption_text.store(&text);
  interruption_text_after_echo.store(&after_echo);
  interruption_fd.store(fd);
}

void withdraw_interruption_text() { interruption_fd.store(-1); }

TerminalWrite::TerminalWrite() { writing_thread.store(::gettid()); }

TerminalWrite::~TerminalWrite() { writing_thread.store(0); }

bool TerminalWrite::permitted() const { return !interrupted.load(); }

}  // namespace platform::files
