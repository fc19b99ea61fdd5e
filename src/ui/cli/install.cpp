#include "ui/cli/install.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "actions/client.hpp"
#include "actions/prism_pack.hpp"
#include "actions/server.hpp"
#include "errors.hpp"

namespace ui::cli {

namespace {

using actions::InstallationResult;
using net::manifest::MinecraftVersion;
using net::meta::IntermediaryVersion;
using net::meta::LoaderType;
using net::meta::LoaderVersion;

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

// What every installing subcommand resolves before its action runs.
struct Selection {
  MinecraftVersion game_version;
  IntermediaryVersion intermediary;
  MinecraftInformation information;
  LoaderType loader_type;
  LoaderVersion loader_version;
  std::filesystem::path dir;
};

Selection select(const Matches& matches, bool server) {
  auto [game_version, intermediary, information] = get_minecraft_version(matches, server);
  const LoaderType loader_type = get_loader_type(matches);
  auto loader_lists = net::meta::fetch_loader_versions(information.generation);
  LoaderVersion loader_version = get_loader_version(matches, loader_lists[loader_type]);
  return Selection{
      std::move(game_version),   std::move(intermediary),
      std::move(information),    loader_type,
      std::move(loader_version), matches.get_path("dir").value_or(std::filesystem::path())};
}

InstallationResult install_client(const Matches& matches, actions::ProgressSender progress) {
  Selection selection = select(matches, false);
  const bool generate_profile = matches.get_bool("generate-profile");
  if (!generate_profile) progress.send({0.0f, "Not generating profile entry."});
  const bool exclude_vrel = matches.get_bool("exclude-vrel");
  if (exclude_vrel) print_note_excluding_vrel(progress);
  const net::meta::Generation generation = selection.information.generation;
  actions::client::install(std::move(selection.game_version), std::move(selection.intermediary),
                           std::move(selection.loader_version), std::move(selection.dir),
                           generation, std::move(progress), selection.loader_type, generate_profile,
                           !exclude_vrel);
  return InstallationResult::Installed;
}

InstallationResult install_prism(const Matches& matches, actions::ProgressSender progress) {
  Selection selection = select(matches, false);
  const bool copy_profile_path = matches.get_bool("copy-profile-path");
  const bool generate_zip = matches.get_bool("generate-zip");
  const bool exclude_vrel = matches.get_bool("exclude-vrel");
  if (exclude_vrel) print_note_excluding_vrel(progress);
  const net::meta::Generation generation = selection.information.generation;
  actions::prism_pack::install(std::move(selection.game_version), std::move(selection.intermediary),
                               std::move(selection.loader_version), std::move(selection.dir),
                               generation, std::move(progress), selection.loader_type,
                               copy_profile_path, generate_zip, !exclude_vrel);
  return InstallationResult::Installed;
}

InstallationResult install_server(const Matches& matches, actions::ProgressSender progress) {
  Selection selection = select(matches, true);
  const bool exclude_vrel = matches.get_bool("exclude-vrel");
  if (exclude_vrel) print_note_excluding_vrel(progress);
  const net::meta::Generation generation = selection.information.generation;
  const Matches* run = matches.subcommand("run");
  if (run == nullptr) {
    const bool download_minecraft = matches.get_bool("download-minecraft");
    actions::server::install(std::move(selection.game_version), std::move(selection.intermediary),
                             selection.loader_type, std::move(selection.loader_version),
                             std::move(selection.dir), generation, download_minecraft,
                             !exclude_vrel, std::move(progress));
    return InstallationResult::Installed;
  }
  std::optional<std::filesystem::path> java = run->get_path("java");
  std::optional<std::vector<std::string>> extra_arguments;
  if (auto args = run->get_text("args")) extra_arguments = split_java_arguments(*args);
  return actions::server::install_and_run(
      std::move(selection.game_version), std::move(selection.intermediary), selection.loader_type,
      std::move(selection.loader_version), std::move(selection.dir), generation, !exclude_vrel,
      std::move(progress), std::move(java), std::move(extra_arguments));
}

}  // namespace

InstallationResult do_install(Matches matches, actions::ProgressSender progress) {
  if (const Matches* client = matches.subcommand("client"))
    return install_client(*client, std::move(progress));
  if (const Matches* server = matches.subcommand("server"))
    return install_server(*server, std::move(progress));
  if (const Matches* prism = matches.subcommand("prism"))
    return install_prism(*prism, std::move(progress));
  return InstallationResult::NothingInstalled;
}

MinecraftInformation get_minecraft_information(const Matches& matches) {
  const net::meta::Generation generation = matches.get_u32("gen");
  if (generation) {
    std::fputs(fmt::format("Using Intermediary Generation: {}\n", *generation).c_str(), stdout);
    std::fflush(stdout);
  }
  auto manifest = net::manifest::fetch_versions(generation);
  auto intermediary_versions = net::meta::fetch_intermediary_versions(generation);
  MinecraftInformation information{{}, generation, std::move(intermediary_versions)};
  for (auto& version : manifest.versions) {
    const auto& map = information.intermediary_versions;
    if (map.contains(version.id) || map.contains(version.id + "-client") ||
        map.contains(version.id + "-server")) {
      information.versions.push_back(std::move(version));
    }
  }
  return information;
}

std::tuple<MinecraftVersion, IntermediaryVersion, MinecraftInformation> get_minecraft_version(
    const Matches& matches, bool server) {
  MinecraftInformation information = get_minecraft_information(matches);
  const std::string requested = matches.get_text("minecraft-version").value_or(std::string());
  const std::string_view side = server ? "server" : "client";
  const std::string_view other_side = server ? "client" : "server";
  for (const MinecraftVersion& version : information.versions) {
    if (version.id != requested) continue;
    const auto& map = information.intermediary_versions;
    auto entry = map.find(version.id);
    if (entry == map.end()) entry = map.find(fmt::format("{}-{}", version.id, side));
    if (entry == map.end()) {
      throw InstallerError::from_message(fmt::format(
          "Cannot install {} for the {}! This version is {}-only!", requested, side, other_side));
    }
    return {version, entry->second, std::move(information)};
  }
  throw InstallerError::from_message(
      fmt::format("Could not find Minecraft version {} among supported versions!", requested));
}

LoaderType get_loader_type(const Matches& matches) {
  const std::string type = ascii_lower(matches.get_text("loader-type").value_or("fabric"));
  if (type == "fabric") return LoaderType::Fabric;
  if (type == "quilt") return LoaderType::Quilt;
  throw InstallerError::from_message("Unsupported loader type!");
}

LoaderVersion get_loader_version(const Matches& matches,
                                 const std::vector<LoaderVersion>& versions) {
  const std::string requested = matches.get_text("loader-version").value_or("latest");
  if (requested == "latest") {
    if (versions.empty())
      throw InstallerError::from_message("Failed to find loader version in list");
    return versions.front();
  }
  for (const LoaderVersion& version : versions) {
    if (version.version == requested) return version;
  }
  throw InstallerError::from_message("Could not find loader version: " + requested);
}

void print_note_excluding_vrel(const actions::ProgressSender& progress) {
  progress.send({0.0f, "Not installing Vrel."});
}

std::vector<std::string> split_java_arguments(const std::string& text) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = text.find(' ', start);
    arguments.push_back(text.substr(start, space - start));
    if (space == std::string::npos) return arguments;
    start = space + 1;
  }
}

}  // namespace ui::cli
