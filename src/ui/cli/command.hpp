#pragma once

// The command tree: subcommands, their options, value checks and help, on CLI11.

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/cli/options.hpp"

namespace ui::cli {

enum class ValueKind {
  Path,        // any non-empty bytes, UTF-8 or not
  Text,        // valid UTF-8, possibly empty
  Boolean,     // exactly "true" or "false"
  U32,         // decimal, 0 to 4294967295
  LoaderType,  // "fabric" or "quilt" in any letter case, kept as typed
  Flag,        // no value
};

// How an option is named, checked and shown in the help.
struct OptionSpec {
  char short_name = '\0';
  std::string long_name{};
  std::vector<std::string> visible_aliases{};
  std::vector<std::string> hidden_aliases{};
  std::string value_name{};
  ValueKind kind = ValueKind::Text;
  std::optional<std::string> default_value{};  // filled from the bound field
  std::string help{};
  bool required = false;
  bool positional = false;
};

// The values the help lists for a kind; empty when any value of the kind goes.
std::vector<std::string> possible_values(ValueKind kind);

// Why `value` is refused for `kind`; nothing when it is accepted.
std::optional<std::string> check_value(ValueKind kind, std::string_view value);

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
