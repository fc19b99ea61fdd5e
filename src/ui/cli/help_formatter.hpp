#pragma once

// Our help layout: usage line, subcommands with their long-flag forms, options with value
// names, defaults, possible values and visible aliases; hidden aliases never appear.

#include <CLI/CLI.hpp>
#include <map>
#include <string>

#include "ui/cli/option_spec.hpp"

namespace ui::cli {

struct CommandSpec {
  std::string long_flag;  // empty when the subcommand has none
  std::string help;
};

class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::string program_name) : program_name_(std::move(program_name)) {}

  void describe(const CLI::Option* option, OptionSpec spec) { options_[option] = std::move(spec); }
  void describe(const CLI::App* command, CommandSpec spec) { commands_[command] = std::move(spec); }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;

  // What add_option() recorded for `option`; nothing for the parser's own flags.
  const OptionSpec* spec_of(const CLI::Option* option) const;

  // "Usage: " and the command's usage, for error reports.
  std::string usage_line(const CLI::App* app) const;

 private:
  std::string command_path(const CLI::App* app) const;
  std::string commands_section(const CLI::App* app) const;
  std::string arguments_section(const CLI::App* app) const;
  std::string options_section(const CLI::App* app) const;

  std::string program_name_;
  std::map<const CLI::Option*, OptionSpec> options_;
  std::map<const CLI::App*, CommandSpec> commands_;
};

// The formatter that the tree's commands share.
HelpFormatter& help_formatter(const CLI::App& command);

}  // namespace ui::cli
