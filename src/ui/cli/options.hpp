#pragma once

// What the command line asked for: one record per subcommand, each field bound to its option
// when the tree is built. An option keeps its field's initial value when it is not given, and
// the help shows that value as its default.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "net/meta.hpp"

namespace ui::cli {

// The options that `client`, `prism` and `server` share.
struct InstallOptions {
  net::meta::Generation gen;
  std::string minecraft_version;
  std::string loader_type = "fabric";  // as typed; any letter case
  std::string loader_version = "latest";
  bool exclude_vrel = false;
};

struct ClientOptions {
  std::filesystem::path dir;
  bool generate_profile = true;
  InstallOptions install;
};

struct PrismOptions {
  std::filesystem::path dir;
  bool generate_zip = true;
  bool copy_profile_path = false;
  InstallOptions install;
};

// `server run`.
struct RunOptions {
  std::optional<std::string> args;
  std::optional<std::filesystem::path> java;
};

struct ServerOptions {
  std::filesystem::path dir;
  bool download_minecraft = true;
  InstallOptions install;
  std::optional<RunOptions> run;  // present when `run` was given
};

struct GameVersionsOptions {
  net::meta::Generation gen;
  bool show_snapshots = false;
  bool show_historical = false;
};

struct LoaderVersionsOptions {
  bool show_betas = false;
  std::string loader_type = "fabric";  // as typed; any letter case
  net::meta::Generation gen;
};

struct IntermediaryGenerationsOptions {};

// The subcommand given, with its options.
using Command = std::variant<ClientOptions, PrismOptions, ServerOptions, GameVersionsOptions,
                             LoaderVersionsOptions, IntermediaryGenerationsOptions>;

}  // namespace ui::cli
