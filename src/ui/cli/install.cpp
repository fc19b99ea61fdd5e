/*
 * Turns a subcommand's options into an installation request and hands it to the client, Prism pack
 * or server action. Each install overload calls select, which fetches the manifest and the
 * intermediary list for the chosen generation and picks the game version with this side's
 * intermediary entry, then the loader type and version. The overload then sends its notes on the
 * progress channel before it runs the action. Any lookup that fails throws InstallerError with a
 * message for the user.
 */
#include "ui/cli/install.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "actions/client.hpp"
#include "actions/prism_pack.hpp"
#include "actions/request.hpp"
#include "actions/rules.hpp"
#include "actions/server.hpp"
#include "actions/server_run.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "ui/cli/output.hpp"

namespace ui::cli {

namespace {

using actions::InstallationResult;
using net::manifest::MinecraftVersion;
using net::meta::IntermediaryVersion;
using net::meta::LaunchSide;
using net::meta::LoaderType;
using net::meta::LoaderVersion;

// Any side other than Server reads as "client".
std::string_view side_name(LaunchSide side) {
  return side == LaunchSide::Server ? "server" : "client";
}

// What every installing subcommand resolves before its action runs, for the target `folder`.
actions::InstallationRequest select(const InstallOptions& options, std::filesystem::path folder,
                                    LaunchSide side) {
  // Fetches the manifest and the intermediary versions, and throws when the requested id is
  // missing or has no entry for this side.
  auto [game_version, intermediary, information] = get_minecraft_version(options, side);
  const LoaderType loader_type = get_loader_type(options.loader_type);
  // Loader versions are fetched for the same generation as the game versions, so both lists come
  // from one generation.
  auto loader_lists = net::meta::fetch_loader_versions(information.generation);
  LoaderVersion loader_version =
      get_loader_version(options.loader_version, loader_lists[loader_type]);
  logging::debug(logging::CLI, "Chose Minecraft {} ({}), intermediary {}, {} loader {}, {}",
                 game_version.id, side_name(side), intermediary.version,
                 net::meta::display_name(loader_type), loader_version.version,
                 information.generation
                     ? fmt::format("intermediary generation {}", *information.generation)
                     : std::string("the stable intermediary generation"));
  // The request keeps the generation the user gave, which stays unset when none was given;
  // include_vrel is the negation of the exclude flag.
  return {.game_version = std::move(game_version),
          .intermediary = std::move(intermediary),
          .loader_type = loader_type,
          .loader_version = std::move(loader_version),
          .folder = std::move(folder),
          .generation = options.gen,
          .include_vrel = !options.exclude_vrel};
}

}  // namespace

InstallationResult install(ClientOptions options, actions::ProgressSender progress) {
  actions::InstallationRequest request =
      select(options.install, std::move(options.dir), LaunchSide::Client);
  // Notes go on the channel before the action starts, so they are shown ahead of the action's own
  // progress lines.
  if (!options.generate_profile) progress.send({0.0f, "Not generating profile entry."});
  if (!request.include_vrel) send_note_excluding_vrel(progress);
  actions::client::install(std::move(request), {.generate_profile = options.generate_profile},
                           std::move(progress));
  // Installed is reported as soon as the client action returns; this overload has no other result.
  return InstallationResult::Installed;
}

InstallationResult install(PrismOptions options, actions::ProgressSender progress) {
  actions::InstallationRequest request =
      select(options.install, std::move(options.dir), LaunchSide::Client);
  if (!request.include_vrel) send_note_excluding_vrel(progress);
  actions::prism_pack::install(
      std::move(request),
      {.copy_profile_path = options.copy_profile_path, .generate_zip = options.generate_zip},
      std::move(progress));
  return InstallationResult::Installed;
}

InstallationResult install(ServerOptions options, actions::ProgressSender progress) {
  actions::InstallationRequest request =
      select(options.install, std::move(options.dir), LaunchSide::Server);
  if (!request.include_vrel) send_note_excluding_vrel(progress);
  // Without `run`, the result is always Installed once the server action returns; with it, the
  // result is whatever install_and_run returns.
  if (!options.run) {
    actions::server::install(std::move(request), {.download_minecraft = options.download_minecraft},
                             std::move(progress));
    return InstallationResult::Installed;
  }
  std::optional<std::vector<std::string>> extra_arguments;
  // Left unset when no argument text was given, which differs from empty text: empty text splits
  // into one empty argument.
  if (options.run->args) extra_arguments = split_java_arguments(*options.run->args);
  return actions::server::install_and_run(
      std::move(request),
      {.java = std::move(options.run->java), .extra_arguments = std::move(extra_arguments)},
      std::move(progress));
}

MinecraftInformation get_minecraft_information(net::meta::Generation gen) {
  if (gen) print_out(fmt::format("Using Intermediary Generation: {}\n", *gen));
  auto manifest = net::manifest::fetch_versions(gen);
  auto intermediary_versions = net::meta::fetch_intermediary_versions(gen);
  MinecraftInformation information{{}, gen, std::move(intermediary_versions)};
  // Versions are moved out of the manifest, which is dropped afterwards; those with neither a
  // client nor a server entry are left out, and manifest order is kept.
  for (auto& version : manifest.versions) {
    const auto& map = information.intermediary_versions;
    if (actions::rules::find_intermediary_entry(map, version.id, LaunchSide::Client) ||
        actions::rules::find_intermediary_entry(map, version.id, LaunchSide::Server)) {
      information.versions.push_back(std::move(version));
    }
  }
  return information;
}

std::tuple<MinecraftVersion, IntermediaryVersion, MinecraftInformation> get_minecraft_version(
    const InstallOptions& options, LaunchSide side) {
  MinecraftInformation information = get_minecraft_information(options.gen);
  const std::string& requested = options.minecraft_version;
  // Used only in the message: a listed version that lacks this side's entry must have the other
  // side's, since the list holds only versions with one of the two.
  const LaunchSide other_side =
      side == LaunchSide::Server ? LaunchSide::Client : LaunchSide::Server;
  for (const MinecraftVersion& version : information.versions) {
    // Ids compare exactly, so a different letter case or extra spacing finds nothing.
    if (version.id != requested) continue;
    const IntermediaryVersion* entry = actions::rules::find_intermediary_entry(
        information.intermediary_versions, version.id, side);
    if (entry == nullptr) {
      throw InstallerError::from_message(
          fmt::format("Cannot install {} for the {}! This version is {}-only!", requested,
                      side_name(side), side_name(other_side)));
    }
    return {version, *entry, std::move(information)};
  }
  throw InstallerError::from_message(
      fmt::format("Could not find Minecraft version {} among supported versions!", requested));
}

LoaderType get_loader_type(std::string_view loader_type) {
  if (const auto type = net::meta::loader_named(loader_type)) return *type;
  throw InstallerError::from_message("Unsupported loader type!");
}

LoaderVersion get_loader_version(std::string_view loader_version,
                                 const std::vector<LoaderVersion>& versions) {
  // "latest" means the first entry of the list as fetched; an empty list throws instead of
  // returning nothing.
  if (loader_version == "latest") {
    if (versions.empty())
      throw InstallerError::from_message("Failed to find loader version in list");
    return versions.front();
  }
  // Any other text must equal a version string exactly, and the first match wins.
  for (const LoaderVersion& version : versions) {
    if (version.version == loader_version) return version;
  }
  throw InstallerError::from_message(
      fmt::format("Could not find loader version: {}", loader_version));
}

void send_note_excluding_vrel(const actions::ProgressSender& progress) {
  progress.send({0.0f, "Not installing Vrel."});
}

std::vector<std::string> split_java_arguments(const std::string& text) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  for (;;) {
    // For example, "-Xmx2G -Dx" finds the space at 6, pushes "-Xmx2G", resumes at 7, finds none
    // and pushes the rest, "-Dx"; with npos, npos minus start still takes the whole remainder.
    const std::size_t space = text.find(' ', start);
    arguments.push_back(text.substr(start, space - start));
    if (space == std::string::npos) return arguments;
    start = space + 1;
  }
}

}  // namespace ui::cli
