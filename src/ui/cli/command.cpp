#include "ui/cli/command.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "ascii.hpp"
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

std::string describe_possible_values(ValueKind kind) {
  return fmt::format("[possible values: {}]", fmt::join(possible_values(kind), ", "));
}

// ---- Binding an option to its field ----

void assign(std::string& field, const std::string& value) { field = value; }
void assign(std::optional<std::string>& field, const std::string& value) { field = value; }
void assign(std::filesystem::path& field, const std::string& value) { field = value; }
void assign(std::optional<std::filesystem::path>& field, const std::string& value) {
  field = value;
}
void assign(bool& field, const std::string& value) { field = value == "true"; }
// The value was checked to be a decimal number in range before it gets here.
void assign(net::meta::Generation& field, const std::string& value) {
  std::uint32_t number = 0;
  std::from_chars(value.data(), value.data() + value.size(), number);
  field = number;
}
void assign(std::vector<std::string>& field, const std::string& value) { field.push_back(value); }

// What the help shows as the default of an option bound to `field`: its value before parsing.
std::optional<std::string> shown_default(const std::string& field) { return field; }
std::optional<std::string> shown_default(const std::filesystem::path& field) {
  return field.string();
}
std::optional<std::string> shown_default(bool field) { return field ? "true" : "false"; }
template <typename T>
std::optional<std::string> shown_default(const T&) {
  return std::nullopt;
}

std::string joined_names(const OptionSpec& spec) {
  if (spec.positional) return spec.long_name;
  std::vector<std::string> names;
  if (spec.short_name != '\0') names.push_back(std::string("-") + spec.short_name);
  names.push_back("--" + spec.long_name);
  for (const auto& alias : spec.visible_aliases) names.push_back("--" + alias);
  for (const auto& alias : spec.hidden_aliases) names.push_back("--" + alias);
  return fmt::format("{}", fmt::join(names, ","));
}

// Adds an option that writes each value it is given into `field`, with its checks, and tells
// the command's formatter about it.
template <typename Field>
CLI::Option* add_option(CLI::App& command, OptionSpec spec, Field& field) {
  CLI::Option* option = nullptr;
  if constexpr (std::is_same_v<Field, bool>) {
    if (spec.kind == ValueKind::Flag) {
      option = command.add_flag(joined_names(spec), field, spec.help);
      option->disable_flag_override();
    }
  }
  if (option == nullptr) {
    option = command.add_option(joined_names(spec), CLI::callback_t([&field](const auto& values) {
                                  for (const std::string& value : values) assign(field, value);
                                  return true;
                                }),
                                spec.help);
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
  option->multi_option_policy(spec.positional ? CLI::MultiOptionPolicy::TakeAll
                                              : CLI::MultiOptionPolicy::TakeLast);
  if (spec.required) {
    option->required();
  } else if (spec.kind != ValueKind::Flag) {
    spec.default_value = shown_default(field);
  }
  help_formatter(command).describe(option, std::move(spec));
  return option;
}

// ---- Subcommands ----

CLI::App* add_command(CLI::App& parent, std::string name, std::string long_flag,
                      const std::vector<std::string>& hidden_aliases, std::string help) {
  CLI::App* command = parent.add_subcommand(name, help);
  if (!long_flag.empty()) command->alias(long_flag);
  for (const auto& alias : hidden_aliases) command->alias(alias);
  help_formatter(parent).describe(command, CommandSpec{std::move(long_flag), std::move(help)});
  return command;
}

// Records `options` as the command given once its own parse is complete.
template <typename Options>
void give_on_completion(CLI::App& command, CommandLine& line, Options& options) {
  command.callback([&line, &options] { line.given = std::move(options); });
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
  auto names = std::make_shared<std::vector<std::string>>();
  add_option(*help,
             OptionSpec{.long_name = "command",
                        .value_name = "COMMAND",
                        .help = "Print help for the subcommand(s)",
                        .positional = true},
             *names);
  help->parse_complete_callback([help, names] {
    const CLI::App* target = help->get_parent();
    for (const std::string& name : *names) {
      const CLI::App* sub = find_subcommand(*target, name);
      if (sub == nullptr || sub->get_name() == "help") {
        throw UsageError{fmt::format("unrecognized subcommand '{}'", name), help};
      }
      target = sub;
    }
    throw HelpRequested{target};
  });
}

// ---- Arguments no command takes ----

struct ScannedArguments {
  std::vector<std::string> arguments;
  std::vector<std::string> unexpected;  // as typed, in the order given
  const CLI::App* owner = nullptr;      // the command at the first unexpected argument
};

bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

bool has_positionals(const CLI::App& command) {
  const auto options = command.get_options();
  return std::any_of(options.begin(), options.end(),
                     [](const CLI::Option* option) { return option->get_positional(); });
}

// Whether `argument` names short options of `command` only, as one flag or a run of flags
// ("-sb"), or a short option with its value attached or next ("-dDIR", "-d DIR"); `value_next`
// tells which.
bool is_short_option_of(const CLI::App& command, const std::string& argument, bool& value_next) {
  std::string name;
  std::string rest;
  std::string current = argument;
  while (CLI::detail::split_short(current, name, rest)) {
    const CLI::Option* option = command.get_option_no_throw("-" + name);
    if (option == nullptr) return false;
    if (takes_value(*option)) {
      value_next = rest.empty();
      return true;
    }
    if (rest.empty()) return true;
    current = "-" + rest;
  }
  return false;
}

// Walks the arguments the way the parser will, so that every argument that no command takes
// (an unknown option or command, an option of another command, a stray argument) is named
// before the parser could complain about anything else, such as a missing option.
//
// It also splits an empty value written as "--name=" into the name and an empty argument: the
// parser would take the next argument as that value and swallow whatever follows.
ScannedArguments scan_arguments(const CLI::App& root, std::vector<std::string> arguments) {
  ScannedArguments scanned;
  const CLI::App* command = &root;
  bool positional_only = false;
  auto reject = [&](const std::string& argument) {
    if (scanned.unexpected.empty()) scanned.owner = command;
    scanned.unexpected.push_back(argument);
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string argument = arguments[i];
    const bool positional = has_positionals(*command);
    if (positional_only) {
      if (!positional) reject(argument);
      continue;
    }
    if (argument == "--") {
      positional_only = true;
      continue;
    }
    if (const CLI::App* sub = find_subcommand(*command, argument)) {
      command = sub;
      continue;
    }
    std::string name;
    std::string value;
    if (CLI::detail::split_long(argument, name, value)) {
      const CLI::Option* option = command->get_option_no_throw("--" + name);
      const std::size_t equals = argument.find('=');
      if (option == nullptr) {
        reject(argument);
      } else if (takes_value(*option) && equals == std::string::npos) {
        ++i;
      } else if (takes_value(*option) && equals + 1 == argument.size()) {
        arguments[i] = argument.substr(0, equals);
        arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
        ++i;
      }
      continue;
    }
    bool value_next = false;
    if (is_short_option_of(*command, argument, value_next)) {
      if (value_next) ++i;
      continue;
    }
    if (!positional) reject(argument);
  }
  scanned.arguments = std::move(arguments);
  return scanned;
}

std::string not_expected(const std::vector<std::string>& arguments) {
  std::vector<std::string> quoted;
  for (const auto& argument : arguments) quoted.push_back(fmt::format("'{}'", argument));
  return fmt::format("{}: {}",
                     arguments.size() == 1 ? "The following argument was not expected"
                                           : "The following arguments were not expected",
                     fmt::join(quoted, " "));
}

// ---- Reports ----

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

// The help of `command` itself; the parser's own help() would show that of the subcommand
// given after it, and `help` is one.
std::string help_text(const CLI::App& command) {
  return command.get_formatter()->make_help(&command, command.get_name(),
                                            CLI::AppFormatMode::Normal);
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
      const std::string lower = ascii::to_lower(value);
      if (std::find(values.begin(), values.end(), lower) != values.end()) return std::nullopt;
      return fmt::format("invalid value '{}' {}", value, describe_possible_values(kind));
    }
    case ValueKind::Flag:
      return std::nullopt;
  }
  return std::nullopt;
}

CLI::App& add_gen_argument(CLI::App& command, net::meta::Generation& gen) {
  add_option(command,
             OptionSpec{.long_name = "gen",
                        .hidden_aliases = {"generation"},
                        .value_name = "GENERATION",
                        .kind = ValueKind::U32,
                        .help = "The Intermediary Generation (Nivarol)"},
             gen);
  return command;
}

CLI::App& add_arguments(CLI::App& command, InstallOptions& options) {
  add_gen_argument(command, options.gen);
  add_option(command,
             OptionSpec{.short_name = 'm',
                        .long_name = "minecraft-version",
                        .value_name = "VERSION",
                        .kind = ValueKind::Text,
                        .help = "Minecraft version to use",
                        .required = true},
             options.minecraft_version);
  add_option(command,
             OptionSpec{.long_name = "loader-type",
                        .value_name = "TYPE",
                        .kind = ValueKind::LoaderType,
                        .help = "Loader type to use"},
             options.loader_type);
  add_option(command,
             OptionSpec{.long_name = "loader-version",
                        .value_name = "VERSION",
                        .kind = ValueKind::Text,
                        .help = "Loader version to use"},
             options.loader_version);
  add_option(command,
             OptionSpec{.long_name = "exclude-vrel",
                        .kind = ValueKind::Flag,
                        .help = "Do not include Vrel (Cross-Intermediary Remapper)"},
             options.exclude_vrel);
  return command;
}

std::unique_ptr<CLI::App> build_command(std::string program_name, CommandLine& line) {
  auto root = std::make_unique<CLI::App>("", std::string(ROOT_NAME));
  root->formatter(std::make_shared<HelpFormatter>(std::move(program_name)));
  root->name(std::string(DISPLAY_NAME));
  root->footer(std::string(AFTER_HELP));
  root->set_help_flag("-h,--help", "Print help");
  root->set_version_flag("-V,--version", fmt::format("{} {}", DISPLAY_NAME, VERSION),
                         "Print version");
  root->require_subcommand(0, 1);

  // Computed every time, in this order, whatever subcommand follows: they are the help's defaults.
  line.client.dir = dot_minecraft_location();
  line.prism.dir = current_location();
  line.server.dir = server_location();

  CLI::App* client =
      add_command(*root, "client", "--client", {}, "Client installation for the official launcher");
  add_option(*client,
             OptionSpec{.short_name = 'd',
                        .long_name = "dir",
                        .value_name = "DIR",
                        .kind = ValueKind::Path,
                        .help = "Installation directory"},
             line.client.dir);
  add_option(*client,
             OptionSpec{.short_name = 'p',
                        .long_name = "generate-profile",
                        .value_name = "VALUE",
                        .kind = ValueKind::Boolean,
                        .help = "Whether to generate a launch profile"},
             line.client.generate_profile);
  add_arguments(*client, line.client.install);
  give_on_completion(*client, line, line.client);

  CLI::App* prism = add_command(*root, "prism", "--prism", {"mmc", "--mmc"},
                                "Generate an instance for PrismLauncher");
  add_option(*prism,
             OptionSpec{.short_name = 'd',
                        .long_name = "dir",
                        .value_name = "DIR",
                        .kind = ValueKind::Path,
                        .help = "Output directory"},
             line.prism.dir);
  add_option(*prism,
             OptionSpec{.short_name = 'z',
                        .long_name = "generate-zip",
                        .value_name = "VALUE",
                        .kind = ValueKind::Boolean,
                        .help = "Whether to generate an instance zip instead of installing an "
                                "instance into the directory"},
             line.prism.generate_zip);
  add_option(
      *prism,
      OptionSpec{.short_name = 'c',
                 .long_name = "copy-profile-path",
                 .value_name = "VALUE",
                 .kind = ValueKind::Boolean,
                 .help = "Whether to copy the path of the generated profile to the clipboard"},
      line.prism.copy_profile_path);
  add_arguments(*prism, line.prism.install);
  give_on_completion(*prism, line, line.prism);

  CLI::App* server = add_command(*root, "server", "--server", {}, "Server installation");
  add_option(*server,
             OptionSpec{.short_name = 'd',
                        .long_name = "dir",
                        .value_name = "DIR",
                        .kind = ValueKind::Path,
                        .help = "Installation directory"},
             line.server.dir);
  add_option(*server,
             OptionSpec{.long_name = "download-minecraft",
                        .visible_aliases = {"download-server", "download"},
                        .value_name = "VALUE",
                        .kind = ValueKind::Boolean,
                        .help = "Whether to download the minecraft server jar"},
             line.server.download_minecraft);
  CLI::App* run = add_command(*server, "run", "", {}, "Install and run the server");
  add_option(*run,
             OptionSpec{.long_name = "args",
                        .value_name = "ARGS",
                        .kind = ValueKind::Text,
                        .help = "Java arguments to pass to the server (before the server jar)"},
             line.run.args);
  add_option(*run,
             OptionSpec{.long_name = "java",
                        .value_name = "PATH",
                        .kind = ValueKind::Path,
                        .help = "The java binary to use to run the server"},
             line.run.java);
  // A subcommand completes before its parent, so `run` is in place when `server` is given.
  run->callback([&line] { line.server.run = std::move(line.run); });
  add_help_command(*server);
  add_arguments(*server, line.server.install);
  give_on_completion(*server, line, line.server);

  CLI::App* game_versions = add_command(*root, "game-versions", "--list-game-versions",
                                        {"minecraft-versions", "--list-minecraft-versions"},
                                        "List supported game versions.");
  add_gen_argument(*game_versions, line.game_versions.gen);
  add_option(*game_versions,
             OptionSpec{.short_name = 's',
                        .long_name = "show-snapshots",
                        .kind = ValueKind::Flag,
                        .help = "Include snapshot versions"},
             line.game_versions.show_snapshots);
  add_option(*game_versions,
             OptionSpec{.long_name = "show-historical",
                        .kind = ValueKind::Flag,
                        .help = "Include historical versions"},
             line.game_versions.show_historical);
  give_on_completion(*game_versions, line, line.game_versions);

  CLI::App* loader_versions = add_command(*root, "loader-versions", "--list-loader-versions", {},
                                          "List available loader versions.");
  add_option(*loader_versions,
             OptionSpec{.short_name = 'b',
                        .long_name = "show-betas",
                        .kind = ValueKind::Flag,
                        .help = "Include beta versions"},
             line.loader_versions.show_betas);
  add_option(*loader_versions,
             OptionSpec{.long_name = "loader-type",
                        .value_name = "TYPE",
                        .kind = ValueKind::LoaderType,
                        .help = "Loader type to use"},
             line.loader_versions.loader_type);
  add_gen_argument(*loader_versions, line.loader_versions.gen);
  give_on_completion(*loader_versions, line, line.loader_versions);

  CLI::App* generations =
      add_command(*root, "intermediary-generations", "--intermediary-generations", {},
                  "List the latest & stable intermediary (Nivarol) generations");
  generations->callback([&line] { line.given = IntermediaryGenerationsOptions{}; });
  add_help_command(*root);
  return root;
}

std::variant<Command, ParserExit> parse_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  auto root = build_command(program_name(arguments), line);
  ScannedArguments scanned = scan_arguments(
      *root,
      std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()));
  if (!scanned.unexpected.empty()) {
    return ParserExit{USAGE_ERROR_STATUS, "",
                      usage_error(*scanned.owner, not_expected(scanned.unexpected))};
  }
  std::vector<std::string> rest = std::move(scanned.arguments);
  std::reverse(rest.begin(), rest.end());
  try {
    root->parse(rest);
  } catch (const HelpRequested& request) {
    return ParserExit{0, help_text(*request.command), ""};
  } catch (const UsageError& error) {
    return ParserExit{USAGE_ERROR_STATUS, "", usage_error(*error.command, error.message)};
  } catch (const CLI::CallForHelp&) {
    return ParserExit{0, help_text(*help_flag_owner(*root)), ""};
  } catch (const CLI::CallForVersion& version) {
    return ParserExit{0, std::string(version.what()) + "\n", ""};
  } catch (const CLI::ParseError& error) {
    return ParserExit{USAGE_ERROR_STATUS, "", usage_error(*deepest_given(*root), error.what())};
  }
  if (!line.given) return ParserExit{USAGE_ERROR_STATUS, "", help_text(*root)};
  return std::move(*line.given);
}

Command get_command(int argc, char** argv) {
  auto outcome = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* command = std::get_if<Command>(&outcome)) return std::move(*command);
  const auto& exit = std::get<ParserExit>(outcome);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // No task runs yet, but the runtime's threads may; end like the program's main does.
  _exit(exit.status);
}

}  // namespace ui::cli
