#pragma once

// The temporary files that replacements write beside their targets: how they are named, how
// those that a process left behind when it died are found, and the record of those under way
// that lets an interrupting signal remove them before the process ends, and the text it writes
// then to put the terminal right, after the writes on the terminal that are under way.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::files {

// The longest file name that the folder's file system takes.
std::size_t name_limit(int folder);

// ".<name>.<pid>.<counter>.part", the name shortened so that the whole fits `limit`.
std::string temporary_name(std::string_view name, pid_t pid, unsigned long counter,
                           std::size_t limit);

// A temporary whose process is gone will never be committed; one of a process that still runs,
// or that this process cannot tell, is left to it.
void remove_stale_temporaries(int folder, std::string_view name);

// Records the temporary `name` in `folder` for the signal handler, before it is created; the
// slot it took, or -1. A temporary that finds no free slot is still cleaned up by a later run's
// stale scan. Once an interrupting signal has come, it never returns: the process is ending,
// and a temporary created then could stay behind.
int register_temporary(int folder, const std::string& name);

// Says that the recorded temporary now exists: until then, a signal handler on another thread
// waits for its creation before it removes it.
void temporary_created(int slot);

// Gives the slot back (nothing for -1). Waits while a signal handler on another thread removes
// this temporary; the process ends then.
void unregister_temporary(int slot);

// From now on SIGINT, SIGTERM and SIGHUP first remove the temporaries of the replacements under
// way and then end the process as the signal would have. A signal that is ignored stays ignored.
void remove_temporaries_on_interruption();

// Until withdrawn, an interrupting signal writes `text` on `fd` before the process ends: a
// progress bar would otherwise stay on the terminal above the shell's prompt. When the signal
// comes from a key typed on that terminal, which echoes the key first, `after_echo` is written
// instead. Both must stay valid as long as they are set.
void write_on_interruption(int fd, const std::string_view& text,
                           const std::string_view& after_echo);
void withdraw_interruption_text();

// Marks, while it lives, a write on the terminal that the interruption's text must follow: an
// interrupting signal on another thread waits for it to end (with its other waits, a second at
// most) before it writes its text, and once a signal has come, nothing more is to be written,
// as a progress bar drawn after that text would stay on the terminal. One at a time: the caller
// keeps them apart, and sets its interruption text inside, so that the handler never sees it
// half changed.
class TerminalWrite {
 public:
  TerminalWrite();
  ~TerminalWrite();
  TerminalWrite(const TerminalWrite&) = delete;
  TerminalWrite& operator=(const TerminalWrite&) = delete;

  // False once an interrupting signal has come.
  bool permitted() const;
};

}  // namespace platform::files
