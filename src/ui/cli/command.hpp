#pragma once

// The command tree: the subcommands and their options, and the parse of the process arguments.

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/cli/options.hpp"

namespace ui::cli {

// `--gen` (alias `--generation`): the intermediary generation.
CLI::App& add_gen_argument(CLI::App& command, net::meta::Generation& gen);
// The options that every installing subcommand shares, after `--gen`.
CLI::App& add_arguments(CLI::App& command, InstallOptions& options);

// The records the tree's options are bound to while it parses.
struct CommandLine {
  ClientOptions client;
  PrismOptions prism;
  ServerOptions server;
  RunOptions run;
  GameVersionsOptions game_versions;
  LoaderVersionsOptions loader_versions;
  std::optional<Command> given;  // set once the given subcommand's parse is complete
};

// The whole tree, bound to `line`; `program_name` names the program in usage lines.
std::unique_ptr<CLI::App> build_command(std::string program_name, CommandLine& line);

// What the parser shows before it ends the process instead of handing back a command.
struct ParserExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the process arguments (the first is the program's path): the command given, or what
// to print instead (help, the version, a usage error) and the status to end with.
std::variant<Command, ParserExit> parse_command_line(const std::vector<std::string>& arguments);

// The name that usage lines and messages give the program: the file name it was started under.
std::string program_name(const std::vector<std::string>& arguments);

}  // namespace ui::cli
