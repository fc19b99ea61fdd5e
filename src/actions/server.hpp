#pragma once

// Installation of a dedicated server folder, its launcher jar, and starting the server.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/progress.hpp"
#include "actions/request.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::server {

struct Options {
  // Also download the game's own server jar as "server.jar".
  bool download_minecraft = true;
};

// Installs into the server folder `request.folder`.
void install(InstallationRequest request, Options options, ProgressSender progress);

// The installation without its closing message, for callers that go on after it.
void install_path(const InstallationRequest& request, const Options& options,
                  const ProgressSender& progress);

}  // namespace actions::server
