#pragma once

// Our options and subcommands on CLI11: each option writes its values into the field it is
// bound to and tells the help formatter how to show it.

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "ui/cli/option_definition.hpp"

namespace ui::cli {

// Adds an option that writes each value it is given into `field`, and tells the command's
// formatter about it. Its values are checked while the arguments are read, before the parser
// sees them. `Field` is a string, a path, either of them optional, a bool or a generation.
template <typename Field>
CLI::Option* add_option(CLI::App& command, OptionDefinition definition, Field& field);

CLI::App* add_command(CLI::App& parent, std::string name, std::string long_flag,
                      const std::vector<std::string>& hidden_aliases, std::string help);

// `help` followed by a path of subcommand names, hidden aliases included. The names are read
// while the arguments are walked; the parser is told of them only for the help page.
void add_help_command(CLI::App& command);

bool is_help_command(const CLI::App& command);

// The subcommand of `command` known as `name`, hidden aliases included.
const CLI::App* find_subcommand(const CLI::App& command, const std::string& name);

}  // namespace ui::cli
