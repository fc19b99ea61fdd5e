/*
 * Binds each option to a field the caller owns. A bool field declared as a flag is written by the
 * parser directly. Any other field gets a callback that converts each value with an overload of
 * `assign`. Each option and subcommand is also recorded with the formatter the tree shares, and an
 * optional option's help default is read from its field when it is bound. The `help` subcommand
 * gets a positional name list that exists only for its help page, and `find_subcommand` resolves a
 * name against every subcommand of a command.
 */
#include "ui/cli/binding.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <type_traits>

#include "net/meta.hpp"
#include "ui/cli/help_formatter.hpp"

namespace ui::cli {

namespace {

constexpr std::string_view HELP_COMMAND = "help";
constexpr std::string_view HELP_COMMAND_TEXT =
    "Print this message or the help of the given subcommand(s)";

void assign(std::string& field, const std::string& value) { field = value; }
void assign(std::optional<std::string>& field, const std::string& value) { field = value; }
void assign(std::filesystem::path& field, const std::string& value) { field = value; }
void assign(std::optional<std::filesystem::path>& field, const std::string& value) {
  field = value;
}
// Only the exact text "true" sets the field; any other value, such as "TRUE" or "1", clears it.
void assign(bool& field, const std::string& value) { field = value == "true"; }
// The value was checked to be a decimal number in range before it gets here.
void assign(net::meta::Generation& field, const std::string& value) {
  std::uint32_t number = 0;
  std::from_chars(value.data(), value.data() + value.size(), number);
  field = number;
}

// What the help shows as the default of an option bound to `field`: its value before parsing.
std::optional<std::string> shown_default(const std::string& field) { return field; }
std::optional<std::string> shown_default(const std::filesystem::path& field) {
  return field.string();
}
// A boolean default is shown as the same text that `assign` turns back into that value.
std::optional<std::string> shown_default(bool field) { return field ? "true" : "false"; }
// Optional fields and the generation resolve here, so their options show no default in help.
template <typename T>
std::optional<std::string> shown_default(const T&) {
  return std::nullopt;
}

// Builds the single comma-separated name string CLI11 takes, short name first: e.g. 'd' with "dir"
// gives "-d,--dir". Hidden aliases are joined too, so the parser accepts them; the help leaves
// them out because the formatter lists only visible aliases.
std::string joined_names(const OptionDefinition& definition) {
  std::vector<std::string> names;
  if (definition.short_name != '\0') names.push_back(std::string("-") + definition.short_name);
  names.push_back("--" + definition.long_name);
  for (const auto& alias : definition.visible_aliases) names.push_back("--" + alias);
  for (const auto& alias : definition.hidden_aliases) names.push_back("--" + alias);
  return fmt::format("{}", fmt::join(names, ","));
}

}  // namespace

template <typename Field>
CLI::Option* add_option(CLI::App& command, OptionDefinition definition, Field& field) {
  CLI::Option* option = nullptr;
  // Only a bool declared as Flag becomes a parser flag; a bool of kind Boolean takes a value like
  // any other option.
  if constexpr (std::is_same_v<Field, bool>) {
    if (definition.kind == ValueKind::Flag)
      option = command.add_flag(joined_names(definition), field, definition.help);
  }
  if (option == nullptr) {
    // The callback captures `field` by reference, so the bound record must outlive every parse of
    // this command.
    option =
        command.add_option(joined_names(definition), CLI::callback_t([&field](const auto& values) {
                             // Values are assigned in order, so the last one to reach the callback
                             // is what the field keeps.
                             for (const std::string& value : values) assign(field, value);
                             return true;
                           }),
                           definition.help);
    option->type_name(definition.value_name);
  }
  // Repeating an option keeps its last value instead of failing.
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (definition.required) {
    option->required();
  } else if (definition.kind != ValueKind::Flag) {
    definition.default_value = shown_default(field);
  }
  // The definition is handed over only after its default is filled in, so the formatter keeps the
  // final form.
  help_formatter(command).describe(option, std::move(definition));
  return option;
}

// The template is defined in this file, so these six field types are the only ones callers can
// bind.
template CLI::Option* add_option(CLI::App&, OptionDefinition, std::string&);
template CLI::Option* add_option(CLI::App&, OptionDefinition, std::optional<std::string>&);
template CLI::Option* add_option(CLI::App&, OptionDefinition, std::filesystem::path&);
template CLI::Option* add_option(CLI::App&, OptionDefinition,
                                 std::optional<std::filesystem::path>&);
template CLI::Option* add_option(CLI::App&, OptionDefinition, bool&);
template CLI::Option* add_option(CLI::App&, OptionDefinition, net::meta::Generation&);

CLI::App* add_command(CLI::App& parent, std::string name, std::string long_flag,
                      const std::vector<std::string>& hidden_aliases, std::string help) {
  CLI::App* command = parent.add_subcommand(name, help);
  // The long-flag form, e.g. "--client", becomes an alias, so `check_name` matches it as it
  // matches the name.
  if (!long_flag.empty()) command->alias(long_flag);
  for (const auto& alias : hidden_aliases) command->alias(alias);
  // Only the long flag and help are recorded, which keeps hidden aliases out of the Commands
  // section.
  help_formatter(parent).describe(command,
                                  CommandDefinition{std::move(long_flag), std::move(help)});
  return command;
}

const CLI::App* find_subcommand(const CLI::App& command, const std::string& name) {
  // A filter that accepts everything yields every subcommand, not only the ones given in a parse.
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(name)) return sub;
  }
  return nullptr;
}

void add_help_command(CLI::App& command) {
  CLI::App* help =
      add_command(command, std::string(HELP_COMMAND), "", {}, std::string(HELP_COMMAND_TEXT));
  // This positional has no callback or field: its values are handled while the arguments are
  // walked, and it exists so the help page can list it.
  CLI::Option* names = help->add_option("command");
  help_formatter(*help).describe(names, OptionDefinition{.long_name = "command",
                                                         .value_name = "COMMAND",
                                                         .help = "Print help for the subcommand(s)",
                                                         .positional = true});
}

bool is_help_command(const CLI::App& command) {
  // The parent check keeps a root that happens to be named "help" from counting as this
  // subcommand.
  return command.get_parent() != nullptr && command.get_name() == HELP_COMMAND;
}

}  // namespace ui::cli
