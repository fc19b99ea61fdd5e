#pragma once

// The install task: resolves the game version, its intermediary entry, the loader type and
// version from the options, sends the command line's notes, then runs the chosen installation.

#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "actions/progress.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"
#include "ui/cli/options.hpp"

namespace ui::cli {

struct MinecraftInformation {
  // The manifest's versions, in manifest order, that have an intermediary entry under their id
  // or their id followed by "-client" or "-server".
  std::vector<net::manifest::MinecraftVersion> versions;
  net::meta::Generation generation;
  std::unordered_map<std::string, net::meta::IntermediaryVersion> intermediary_versions;
};

// One installation per target: a target that has none does not compile.
actions::InstallationResult install(ClientOptions options, actions::ProgressSender progress);
actions::InstallationResult install(PrismOptions options, actions::ProgressSender progress);
actions::InstallationResult install(ServerOptions options, actions::ProgressSender progress);

MinecraftInformation get_minecraft_information(net::meta::Generation gen);

std::tuple<net::manifest::MinecraftVersion, net::meta::IntermediaryVersion, MinecraftInformation>
get_minecraft_version(const InstallOptions& options, net::meta::LaunchSide side);

// `loader_type` as typed.
net::meta::LoaderType get_loader_type(std::string_view loader_type);

net::meta::LoaderVersion get_loader_version(std::string_view loader_version,
                                            const std::vector<net::meta::LoaderVersion>& versions);

void send_note_excluding_vrel(const actions::ProgressSender& progress);

// The extra java arguments: the text split at every single space, empty pieces kept.
std::vector<std::string> split_java_arguments(const std::string& text);

}  // namespace ui::cli
