// quorvex-world: the local stand-in for the internet as a program of its own, for the demo and
// for trying the installer by hand. Prints the environment to use, then serves until it gets
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "world/world.hpp"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so that every thread inherits the mask and the signal
  // reaches sigwait below instead of killing the process mid-reply.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    auto world = world::World::start();
    for (const auto& [name, value] : world->environment()) {
      std::printf("export %s='%s'\n", name.c_str(), value.c_str());
    }
    std::printf("unset NO_PROXY no_proxy\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-world: %s\n", error.what());
    return 1;
  }
  return 0;
}
