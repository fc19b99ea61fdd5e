#include "ui/cli/command.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "ui/cli/help_formatter.hpp"
#include "ui/locations.hpp"
#include "utf8.hpp"
#include "version.hpp"

namespace ui::cli {

namespace {

constexpr std::string_view ROOT_NAME = "quorvex-installer";
constexpr std::string_view DISPLAY_NAME = "Quorvex Installer";
constexpr std::string_view AFTER_HELP =
    "Additional arguments are available for subcommands. See their help pages for details.";
constexpr std::string_view HELP_COMMAND_TEXT =
    "Print this message or the help of the given subcommand(s)";
constexpr int USAGE_ERROR_STATUS = 2;

// The `help` subcommand names the command whose help to print.
struct HelpRequested {
  const CLI::App* command;
};

// A usage error that our own code finds, reported like the parser's.
struct UsageError {
  std::string message;
  const CLI::App* command;
};

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  return lower;
}

std::string describe_possible_values(ValueKind kind) {
  return fmt::format("[possible values: {}]", fmt::join(possible_values(kind), ", "));
}

CLI::App* add_command(CLI::App& parent, std::string name, std::string long_flag,
                      const std::vector<std::string>& hidden_aliases, std::string help) {
  CLI::App* command = parent.add_subcommand(name, help);
  if (!long_flag.empty()) command->alias(long_flag);
  for (const auto& alias : hidden_aliases) command->alias(alias);
  help_formatter(parent).describe(command, CommandSpec{std::move(long_flag), std::move(help)});
  return command;
}

const CLI::App* find_subcommand(const CLI::App& command, const std::string& name) {
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(name)) return sub;
  }
  return nullptr;
}

// `help` followed by a path of subcommand names, hidden aliases included.
void add_help_command(CLI::App& command) {
  CLI::App* help = add_command(command, "help", "", {}, std::string(HELP_COMMAND_TEXT));
  CLI::Option* names = add_option(*help, OptionSpec{.long_name = "command",
                                                    .value_name = "COMMAND",
                                                    .help = "Print help for the subcommand(s)",
                                                    .positional = true});
  help->parse_complete_callback([help, names] {
    const CLI::App* target = help->get_parent();
    for (const std::string& name : names->results()) {
      const CLI::App* sub = find_subcommand(*target, name);
      if (sub == nullptr || sub->get_name() == "help") {
        throw UsageError{fmt::format("unrecognized subcommand '{}'", name), help};
      }
      target = sub;
    }
    throw HelpRequested{target};
  });
}

// The parser takes the next argument as the value of `--name=`, so an empty value written that
// way would swallow whatever follows it. Splitting it into the name and an empty argument keeps
// it an empty value, which the value checks then judge.
std::vector<std::string> split_empty_assignments(const CLI::App& root,
                                                 std::vector<std::string> arguments) {
  const CLI::App* command = &root;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;
    if (const CLI::App* sub = find_subcommand(*command, argument)) {
      command = sub;
      continue;
    }
    if (argument.size() < 2 || argument[0] != '-') continue;
    const bool is_long = argument[1] == '-';
    if (!is_long && argument.size() != 2) continue;  // "-dVALUE" carries its value
    const std::size_t equals = is_long ? argument.find('=') : std::string::npos;
    const CLI::Option* option = command->get_option_no_throw(argument.substr(0, equals));
    if (option == nullptr || option->get_items_expected_max() == 0) continue;
    if (equals == std::string::npos) {
      ++i;  // the next argument is this option's value
    } else if (equals + 1 == argument.size()) {
      arguments[i] = argument.substr(0, equals);
      arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
      ++i;
    }
  }
  return arguments;
}

void collect_matches(const CLI::App& command, Matches& matches) {
  const HelpFormatter& formatter = help_formatter(command);
  for (const CLI::Option* option : command.get_options()) {
    const OptionSpec* spec = formatter.spec_of(option);
    if (spec == nullptr || spec->positional) continue;
    if (spec->kind == ValueKind::Flag) {
      matches.flags[spec->long_name] = option->count() > 0;
    } else if (option->count() > 0) {
      matches.values[spec->long_name] = option->results().back();
    } else if (spec->default_value) {
      matches.values[spec->long_name] = *spec->default_value;
    }
  }
  auto given = command.get_subcommands();
  if (!given.empty()) {
    auto sub = std::make_shared<Matches>();
    collect_matches(*given.front(), *sub);
    matches.subcommand_name = given.front()->get_name();
    matches.subcommand_matches = std::move(sub);
  }
}

const CLI::App* deepest_given(const CLI::App& root) {
  const CLI::App* command = &root;
  while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
  return command;
}

// The outermost command whose help flag was given.
const CLI::App* help_flag_owner(const CLI::App& root) {
  const CLI::App* command = &root;
  for (;;) {
    if (command->get_help_ptr() != nullptr && command->get_help_ptr()->count() > 0) return command;
    if (command->get_subcommands().empty()) return command;
    command = command->get_subcommands().front();
  }
}

std::string usage_error(const CLI::App& command, std::string_view message) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                     help_formatter(command).usage_line(&command));
}

std::string program_name(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::string(ROOT_NAME);
  std::string name = std::filesystem::path(arguments.front()).filename().string();
  return name.empty() ? std::string(ROOT_NAME) : name;
}

}  // namespace

std::vector<std::string> possible_values(ValueKind kind) {
  switch (kind) {
    case ValueKind::Boolean:
      return {"true", "false"};
    case ValueKind::LoaderType:
      return {"fabric", "quilt"};
    default:
      return {};
  }
}

std::optional<std::string> check_value(ValueKind kind, std::string_view value) {
  switch (kind) {
    case ValueKind::Path:
      if (value.empty()) return "a value is required but none was supplied (an empty path)";
      return std::nullopt;
    case ValueKind::Text:
      if (!utf8::is_valid(value)) return "invalid UTF-8 was detected in the value";
      return std::nullopt;
    case ValueKind::Boolean:
      if (value == "true" || value == "false") return std::nullopt;
      return fmt::format("invalid value '{}' {}", value, describe_possible_values(kind));
    case ValueKind::U32: {
      std::uint32_t number = 0;
      const char* end = value.data() + value.size();
      const bool digits_only =
          !value.empty() &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      const auto [stop, error] = std::from_chars(value.data(), end, number);
      if (digits_only && error == std::errc() && stop == end) return std::nullopt;
      return fmt::format("invalid value '{}': expected a whole number from 0 to {}", value,
                         std::numeric_limits<std::uint32_t>::max());
    }
    case ValueKind::LoaderType: {
      const auto values = possible_values(kind);
      const std::string lower = ascii_lower(value);
      if (std::find(values.begin(), values.end(), lower) != values.end()) return std::nullopt;
      return fmt::format("invalid value '{}' {}", value, describe_possible_values(kind));
    }
    case ValueKind::Flag:
      return std::nullopt;
  }
  return std::nullopt;
}

CLI::Option* add_option(CLI::App& command, OptionSpec spec) {
  std::vector<std::string> names;
  if (spec.positional) {
    names.push_back(spec.long_name);
  } else {
    if (spec.short_name != '\0') names.push_back(std::string("-") + spec.short_name);
    names.push_back("--" + spec.long_name);
    for (const auto& alias : spec.visible_aliases) names.push_back("--" + alias);
    for (const auto& alias : spec.hidden_aliases) names.push_back("--" + alias);
  }
  const std::string joined = fmt::format("{}", fmt::join(names, ","));

  CLI::Option* option = nullptr;
  if (spec.kind == ValueKind::Flag) {
    // A non-const string would be taken as the variable to store the flag in.
    const std::string description = spec.help;
    option = command.add_flag(joined, description);
    option->disable_flag_override();
  } else {
    option = command.add_option(joined, CLI::callback_t{}, spec.help);
    const ValueKind kind = spec.kind;
    option->check(CLI::Validator(
        [kind](std::string& value) { return check_value(kind, value).value_or(std::string()); },
        ""));
    if (spec.positional) {
      option->expected(0, std::numeric_limits<int>::max())->allow_extra_args();
    } else {
      option->type_name(spec.value_name);
    }
  }
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (spec.required) option->required();
  help_formatter(command).describe(option, std::move(spec));
  return option;
}

CLI::App& add_gen_argument(CLI::App& command) {
  add_option(command, OptionSpec{.long_name = "gen",
                                 .hidden_aliases = {"generation"},
                                 .value_name = "GENERATION",
                                 .kind = ValueKind::U32,
                                 .help = "The Intermediary Generation (Nivarol)"});
  return command;
}

CLI::App& add_arguments(CLI::App& command) {
  add_gen_argument(command);
  add_option(command, OptionSpec{.short_name = 'm',
                                 .long_name = "minecraft-version",
                                 .value_name = "VERSION",
                                 .kind = ValueKind::Text,
                                 .help = "Minecraft version to use",
                                 .required = true});
  add_option(command, OptionSpec{.long_name = "loader-type",
                                 .value_name = "TYPE",
                                 .kind = ValueKind::LoaderType,
                                 .default_value = "fabric",
                                 .help = "Loader type to use"});
  add_option(command, OptionSpec{.long_name = "loader-version",
                                 .value_name = "VERSION",
                                 .kind = ValueKind::Text,
                                 .default_value = "latest",
                                 .help = "Loader version to use"});
  add_option(command, OptionSpec{.long_name = "exclude-vrel",
                                 .kind = ValueKind::Flag,
                                 .help = "Do not include Vrel (Cross-Intermediary Remapper)"});
  return command;
}

std::unique_ptr<CLI::App> build_command(std::string program_name) {
  auto root = std::make_unique<CLI::App>("", std::string(ROOT_NAME));
  root->formatter(std::make_shared<HelpFormatter>(std::move(program_name)));
  root->name(std::string(DISPLAY_NAME));
  root->footer(std::string(AFTER_HELP));
  root->set_help_flag("-h,--help", "Print help");
  root->set_version_flag("-V,--version", fmt::format("{} {}", DISPLAY_NAME, VERSION),
                         "Print version");
  root->require_subcommand(0, 1);

  // Computed every time, in this order, whatever subcommand follows: they are the help's defaults.
  std::string client_dir = dot_minecraft_location();
  std::string prism_dir = current_location();
  std::string server_dir = server_location();

  CLI::App* client =
      add_command(*root, "client", "--client", {}, "Client installation for the official launcher");
  add_option(*client, OptionSpec{.short_name = 'd',
                                 .long_name = "dir",
                                 .value_name = "DIR",
                                 .kind = ValueKind::Path,
                                 .default_value = client_dir,
                                 .help = "Installation directory"});
  add_option(*client, OptionSpec{.short_name = 'p',
                                 .long_name = "generate-profile",
                                 .value_name = "VALUE",
                                 .kind = ValueKind::Boolean,
                                 .default_value = "true",
                                 .help = "Whether to generate a launch profile"});
  add_arguments(*client);

  CLI::App* prism = add_command(*root, "prism", "--prism", {"mmc", "--mmc"},
                                "Generate an instance for PrismLauncher");
  add_option(*prism, OptionSpec{.short_name = 'd',
                                .long_name = "dir",
                                .value_name = "DIR",
                                .kind = ValueKind::Path,
                                .default_value = prism_dir,
                                .help = "Output directory"});
  add_option(*prism,
             OptionSpec{.short_name = 'z',
                        .long_name = "generate-zip",
                        .value_name = "VALUE",
                        .kind = ValueKind::Boolean,
                        .default_value = "true",
                        .help = "Whether to generate an instance zip instead of installing an "
                                "instance into the directory"});
  add_option(
      *prism,
      OptionSpec{.short_name = 'c',
                 .long_name = "copy-profile-path",
                 .value_name = "VALUE",
                 .kind = ValueKind::Boolean,
                 .default_value = "false",
                 .help = "Whether to copy the path of the generated profile to the clipboard"});
  add_arguments(*prism);

  CLI::App* server = add_command(*root, "server", "--server", {}, "Server installation");
  add_option(*server, OptionSpec{.short_name = 'd',
                                 .long_name = "dir",
                                 .value_name = "DIR",
                                 .kind = ValueKind::Path,
                                 .default_value = server_dir,
                                 .help = "Installation directory"});
  add_option(*server, OptionSpec{.long_name = "download-minecraft",
                                 .visible_aliases = {"download-server", "download"},
                                 .value_name = "VALUE",
                                 .kind = ValueKind::Boolean,
                                 .default_value = "true",
                                 .help = "Whether to download the minecraft server jar"});
  CLI::App* run = add_command(*server, "run", "", {}, "Install and run the server");
  add_option(*run,
             OptionSpec{.long_name = "args",
                        .value_name = "ARGS",
                        .kind = ValueKind::Text,
                        .help = "Java arguments to pass to the server (before the server jar)"});
  add_option(*run, OptionSpec{.long_name = "java",
                              .value_name = "PATH",
                              .kind = ValueKind::Path,
                              .help = "The java binary to use to run the server"});
  add_help_command(*server);
  add_arguments(*server);

  CLI::App* game_versions = add_command(*root, "game-versions", "--list-game-versions",
                                        {"minecraft-versions", "--list-minecraft-versions"},
                                        "List supported game versions.");
  add_gen_argument(*game_versions);
  add_option(*game_versions, OptionSpec{.short_name = 's',
                                        .long_name = "show-snapshots",
                                        .kind = ValueKind::Flag,
                                        .help = "Include snapshot versions"});
  add_option(*game_versions, OptionSpec{.long_name = "show-historical",
                                        .kind = ValueKind::Flag,
                                        .help = "Include historical versions"});

  CLI::App* loader_versions = add_command(*root, "loader-versions", "--list-loader-versions", {},
                                          "List available loader versions.");
  add_option(*loader_versions, OptionSpec{.short_name = 'b',
                                          .long_name = "show-betas",
                                          .kind = ValueKind::Flag,
                                          .help = "Include beta versions"});
  add_option(*loader_versions, OptionSpec{.long_name = "loader-type",
                                          .value_name = "TYPE",
                                          .kind = ValueKind::LoaderType,
                                          .default_value = "fabric",
                                          .help = "Loader type to use"});
  add_gen_argument(*loader_versions);

  add_command(*root, "intermediary-generations", "--intermediary-generations", {},
              "List the latest & stable intermediary (Nivarol) generations");
  add_help_command(*root);
  return root;
}

std::variant<Matches, ParserExit> parse_command_line(const std::vector<std::string>& arguments) {
  auto root = build_command(program_name(arguments));
  std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  rest = split_empty_assignments(*root, std::move(rest));
  std::reverse(rest.begin(), rest.end());
  try {
    root->parse(rest);
  } catch (const HelpRequested& request) {
    return ParserExit{0, request.command->help(), ""};
  } catch (const UsageError& error) {
    return ParserExit{USAGE_ERROR_STATUS, "", usage_error(*error.command, error.message)};
  } catch (const CLI::CallForHelp&) {
    return ParserExit{0, help_flag_owner(*root)->help(), ""};
  } catch (const CLI::CallForVersion& version) {
    return ParserExit{0, std::string(version.what()) + "\n", ""};
  } catch (const CLI::ParseError& error) {
    return ParserExit{USAGE_ERROR_STATUS, "", usage_error(*deepest_given(*root), error.what())};
  }
  if (root->get_subcommands().empty()) return ParserExit{USAGE_ERROR_STATUS, "", root->help()};
  Matches matches;
  collect_matches(*root, matches);
  return matches;
}

Matches get_matches(int argc, char** argv) {
  auto outcome = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* matches = std::get_if<Matches>(&outcome)) return std::move(*matches);
  const auto& exit = std::get<ParserExit>(outcome);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // No task runs yet, but the runtime's threads may; end like the program's main does.
  _exit(exit.status);
}

}  // namespace ui::cli
