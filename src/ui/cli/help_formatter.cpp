/*
 * Renders help and usage text from the definitions that the binding code records for each option
 * and subcommand, in place of CLI11's own layout. `make_help` stacks the command's help line, its
 * usage line and three sections, each a two-column table. The parser's own help and version flags
 * have no definitions, so they are left out of the sections and added back as fixed rows. A usage
 * line starts with the program name and the path of subcommand names, spells out required and
 * positional options, and folds the rest into [OPTIONS].
 */
#include "ui/cli/help_formatter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace ui::cli {

namespace {

constexpr std::string_view HELP_TEXT = "Print help";
constexpr std::string_view VERSION_TEXT = "Print version";

using Row = std::pair<std::string, std::string>;

// Two columns, the second aligned after the widest first one.
std::string make_table(const std::vector<Row>& rows) {
  // For example, left columns of 16 and 4 characters are both padded to 16, followed by two spaces
  // and the text. A row with no text gets no padding.
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string text;
  for (const auto& [left, right] : rows) {
    if (right.empty()) {
      text += fmt::format("  {}\n", left);
    } else {
      text += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
  }
  return text;
}

std::vector<const CLI::App*> all_subcommands(const CLI::App* app) {
  return app->get_subcommands([](const CLI::App*) { return true; });
}

std::string option_usage(const OptionDefinition& definition) {
  // A positional with value name COMMAND reads "[COMMAND]...". A flag has no value part, while
  // "dir" with DIR gives "--dir <DIR>".
  if (definition.positional) return fmt::format("[{}]...", definition.value_name);
  std::string text = "--" + definition.long_name;
  if (definition.kind != ValueKind::Flag) text += fmt::format(" <{}>", definition.value_name);
  return text;
}

std::string option_left_column(const OptionDefinition& definition) {
  if (definition.positional) return option_usage(definition);
  std::string prefix =
      definition.short_name != '\0' ? fmt::format("-{}, ", definition.short_name) : "    ";
  return prefix + option_usage(definition);
}

std::string option_right_column(const OptionDefinition& definition) {
  std::string text = definition.help;
  // Annotations follow in a fixed order: the default, the kind's possible values, then visible
  // aliases.
  if (definition.default_value) text += fmt::format(" [default: {}]", *definition.default_value);
  if (auto values = possible_values(definition.kind); !values.empty()) {
    text += fmt::format(" [possible values: {}]", fmt::join(values, ", "));
  }
  if (!definition.visible_aliases.empty()) {
    std::vector<std::string> names;
    for (const auto& alias : definition.visible_aliases) names.push_back("--" + alias);
    text += fmt::format(" [aliases: {}]", fmt::join(names, ", "));
  }
  return text;
}

}  // namespace

HelpFormatter& help_formatter(const CLI::App& command) {
  // A reference `dynamic_cast` throws std::bad_cast if the command's formatter is not a
  // HelpFormatter.
  return dynamic_cast<HelpFormatter&>(*command.get_formatter());
}

const OptionDefinition* HelpFormatter::definition_of(const CLI::Option* option) const {
  auto found = options_.find(option);
  return found == options_.end() ? nullptr : &found->second;
}

std::string HelpFormatter::command_path(const CLI::App* app) const {
  std::vector<std::string> names;
  // Walks up to the root but not including it; the program name takes the root's place. For
  // example, `run` under `server` gives "<program> server run".
  for (const CLI::App* at = app; at->get_parent() != nullptr; at = at->get_parent()) {
    names.push_back(at->get_name());
  }
  std::string path = program_name_;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path += " " + *name;
  return path;
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string) const {
  std::string usage = command_path(app);
  bool has_optional = false;
  std::string required;
  std::string positional;
  for (const CLI::Option* option : app->get_options()) {
    const OptionDefinition* described = definition_of(option);
    // Options with no definition, or ones that are neither required nor positional, only turn on
    // [OPTIONS]. The help and version flags do not turn it on.
    if (described == nullptr || (!described->required && !described->positional)) {
      if (option != app->get_help_ptr() && option != app->get_version_ptr()) has_optional = true;
      continue;
    }
    if (described->positional) {
      positional += " " + option_usage(*described);
    } else {
      required += " " + option_usage(*described);
    }
  }
  if (has_optional) usage += " [OPTIONS]";
  // Required options come before positionals whatever their order in the command. For example,
  // server yields "<program> server [OPTIONS] --minecraft-version <VERSION> [COMMAND]".
  usage += required + positional;
  if (!all_subcommands(app).empty()) usage += " [COMMAND]";
  return usage;
}

std::string HelpFormatter::usage_line(const CLI::App* app) const {
  return "Usage: " + make_usage(app, "");
}

std::string HelpFormatter::commands_section(const CLI::App* app) const {
  std::vector<Row> rows;
  for (const CLI::App* sub : all_subcommands(app)) {
    auto found = commands_.find(sub);
    // Subcommands that were not added through `add_command` are left out of the table.
    if (found == commands_.end()) continue;
    std::string left = sub->get_name();
    if (!found->second.long_flag.empty()) left += ", " + found->second.long_flag;
    rows.emplace_back(std::move(left), found->second.help);
  }
  return rows.empty() ? std::string() : "Commands:\n" + make_table(rows);
}

std::string HelpFormatter::arguments_section(const CLI::App* app) const {
  std::vector<Row> rows;
  for (const CLI::Option* option : app->get_options()) {
    if (const OptionDefinition* described = definition_of(option);
        described != nullptr && described->positional) {
      rows.emplace_back(option_left_column(*described), described->help);
    }
  }
  return rows.empty() ? std::string() : "Arguments:\n" + make_table(rows);
}

std::string HelpFormatter::options_section(const CLI::App* app) const {
  std::vector<Row> rows;
  for (const CLI::Option* option : app->get_options()) {
    if (const OptionDefinition* described = definition_of(option);
        described != nullptr && !described->positional) {
      rows.emplace_back(option_left_column(*described), option_right_column(*described));
    }
  }
  // This row is always added, because the parser's own help flag has no recorded definition and so
  // never appears above.
  rows.emplace_back("-h, --help", std::string(HELP_TEXT));
  if (app->get_version_ptr() != nullptr)
    rows.emplace_back("-V, --version", std::string(VERSION_TEXT));
  return "Options:\n" + make_table(rows);
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  std::string text;
  // The root is never described, so its page starts at the usage line.
  if (auto found = commands_.find(app); found != commands_.end())
    text += found->second.help + "\n\n";
  text += usage_line(app) + "\n";
  for (std::string section :
       {commands_section(app), arguments_section(app), options_section(app)}) {
    // Empty sections are skipped, so no stray blank lines appear. The Options section is never
    // empty, because it always has the help row.
    if (!section.empty()) text += "\n" + section;
  }
  // The parser hands the root's after-help text down to every subcommand; only the root shows it.
  if (app->get_parent() == nullptr && !app->get_footer().empty())
    text += "\n" + app->get_footer() + "\n";
  return text;
}

}  // namespace ui::cli
