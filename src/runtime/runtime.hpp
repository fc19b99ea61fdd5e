#pragma once

// The process-wide side of the runtime: its start, and the work that the process must not
// abandon when the front end returns.

#include <string>

#include "runtime/task.hpp"

namespace runtime {

// Makes sure the system gives this process threads at all. Throws std::system_error with the
// system's reason when it does not.
void build();

// Registers a task that the process waits for before it exits (a started server's java
// process). Every other task is abandoned where it stands at exit.
void keep_alive(TaskHandle<void> task);

// Blocks until every kept-alive task has ended.
void wait_for_kept_alive();

}  // namespace runtime
