#pragma once

// What an installation reports while it runs, and how the command line's task ends.

#include <cstdint>
#include <string>

#include "runtime/channel.hpp"

namespace actions {

// A fraction from 0.0 to 1.0 and a message; an empty message only moves the progress.
struct ProgressUpdate {
  float fraction = 0.0f;
  std::string message;
};

// The sending end of an installation's progress channel. A send never blocks, and a send
// after the receiver is gone is ignored.
using ProgressSender = runtime::Sender<ProgressUpdate>;
using ProgressReceiver = runtime::Receiver<ProgressUpdate>;

enum class InstallationResult : std::uint8_t { Installed = 0, NothingInstalled = 1 };

}  // namespace actions
