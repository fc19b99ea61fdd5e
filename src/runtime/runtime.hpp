#pragma once

// The process-wide side of the runtime: its start, and the work that the process must not
// abandon when the front end returns.
//
// No static destructor may run: abandoned tasks go on running on their threads until the
// process ends, and may still use any static object (the HTTP client, the logger, the message
// catalogue). So the process ends in one place, main: after wait_for_kept_alive() it flushes the
// standard streams and ends at once, without exit()'s clean-up. No other code ends the process.

#include <optional>
#include <string>

#include "runtime/task.hpp"

namespace runtime {

// Makes sure the system gives this process threads at all. Throws std::system_error with the
// system's reason when it does not.
void build();

// Registers a task that the process waits for before it exits (a started server's java
// process). Every other task is abandoned where it stands at exit.
void keep_alive(TaskHandle<void> task);

// Sets the status that the process ends with once kept-alive work has ended: a started server's
// own, so that whoever started the installer sees how the server ended.
void set_exit_status(int status);

// Blocks until every kept-alive task has ended; yields the status set by set_exit_status().
std::optional<int> wait_for_kept_alive();

}  // namespace runtime
