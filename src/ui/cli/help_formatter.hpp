#pragma once

// Our help layout: usage line, subcommands with their long-flag forms, options with value
// names, defaults, possible values and visible aliases; hidden aliases never appear.

#include <CLI/CLI.hpp>
#include <map>
#include <string>

#include "ui/cli/option_definition.hpp"

namespace ui::cli {

struct CommandDefinition {
  std::string long_flag;  // empty when the subcommand has none
  std::string help;
};

class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::string program_name) : program_name_(std::move(program_name)) {}

  void describe(const CLI::Option* option, OptionDefinition definition) {
    options_[option] = std::move(definition);
  }
  void describe(const CLI::App* command, CommandDefinition definition) {
    commands_[command] = std::move(definition);
  }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;

  // What add_option() recorded for `option`; nothing for the parser's own flags.
  const OptionDefinition* definition_of(const CLI::Option* option) const;

  // "Usage: " and the command's usage, for error reports.
  std::string usage_line(const CLI::App* app) const;

 private:
  std::string command_path(const CLI::App* app) const;
  std::string commands_section(const CLI::App* app) const;
  std::string arguments_section(const CLI::App* app) const;
  std::string options_section(const CLI::App* app) const;

  std::string program_name_;
  std::map<const CLI::Option*, OptionDefinition> options_;
  std::map<const CLI::App*, CommandDefinition> commands_;
};

// The formatter that the tree's commands share.
HelpFormatter& help_formatter(const CLI::App& command);

}  // namespace ui::cli
