#pragma once

// Installation of a loader profile into the official launcher's folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "actions/progress.hpp"
#include "actions/request.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::client {

struct Options {
  // Also add or update the loader's profile in the launcher's profile file.
  bool generate_profile = true;
};

// Installs into the launcher folder `request.folder`.
void install(InstallationRequest request, Options options, ProgressSender progress);

}  // namespace actions::client
