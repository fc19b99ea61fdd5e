#include "ui/cli/command.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "core/version.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "ui/cli/help_formatter.hpp"
#include "ui/locations.hpp"

namespace ui::cli {

namespace {

constexpr std::string_view ROOT_NAME = "quorvex-installer";
constexpr std::string_view DISPLAY_NAME = "Quorvex Installer";
constexpr std::string_view AFTER_HELP =
    "Additional arguments are available for subcommands. See their help pages for details.";
constexpr std::string_view HELP_COMMAND = "help";
constexpr std::string_view HELP_COMMAND_TEXT =
    "Print this message or the help of the given subcommand(s)";
constexpr int USAGE_ERROR_STATUS = 2;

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
  std::vector<std::string> names;
  if (spec.short_name != '\0') names.push_back(std::string("-") + spec.short_name);
  names.push_back("--" + spec.long_name);
  for (const auto& alias : spec.visible_aliases) names.push_back("--" + alias);
  for (const auto& alias : spec.hidden_aliases) names.push_back("--" + alias);
  return fmt::format("{}", fmt::join(names, ","));
}

// Adds an option that writes each value it is given into `field`, and tells the command's
// formatter about it. Its values are checked while the arguments are read, before the parser
// sees them.
template <typename Field>
CLI::Option* add_option(CLI::App& command, OptionSpec spec, Field& field) {
  CLI::Option* option = nullptr;
  if constexpr (std::is_same_v<Field, bool>) {
    if (spec.kind == ValueKind::Flag)
      option = command.add_flag(joined_names(spec), field, spec.help);
  }
  if (option == nullptr) {
    option = command.add_option(joined_names(spec), CLI::callback_t([&field](const auto& values) {
                                  for (const std::string& value : values) assign(field, value);
                                  return true;
                                }),
                                spec.help);
    option->type_name(spec.value_name);
  }
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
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

// `help` followed by a path of subcommand names, hidden aliases included. The names are read
// while the arguments are walked; the parser is told of them only for the help page.
void add_help_command(CLI::App& command) {
  CLI::App* help =
      add_command(command, std::string(HELP_COMMAND), "", {}, std::string(HELP_COMMAND_TEXT));
  CLI::Option* names = help->add_option("command");
  help_formatter(*help).describe(names, OptionSpec{.long_name = "command",
                                                   .value_name = "COMMAND",
                                                   .help = "Print help for the subcommand(s)",
                                                   .positional = true});
}

bool is_help_command(const CLI::App& command) {
  return command.get_parent() != nullptr && command.get_name() == HELP_COMMAND;
}

// ---- Reading the arguments as typed ----

bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

// The name an option is known by in messages and is handed to the parser under.
std::string long_name(const CLI::Option& option) { return "--" + option.get_lnames().front(); }

// What the walk over the arguments makes of them.
struct Reading {
  // For the parser: each option by its long name, each value as an argument of its own.
  std::vector<std::string> arguments;
  std::optional<UsageError> error;
  // The command whose help the `help` subcommand asks for.
  const CLI::App* help_for = nullptr;
};

// Walks the arguments the way a user reads them, left to right, and stops at the first one that
// no command takes or whose value is refused. The parser alone would report a refused value only
// after every unknown argument, and the values in the order the options are defined.
class ArgumentReader {
 public:
  explicit ArgumentReader(const CLI::App& root) : command_(&root) { path_.push_back(&root); }

  Reading read(const std::vector<std::string>& arguments) {
    for (next_ = 0; next_ < arguments.size() && !error_;) {
      read_one(arguments, arguments[next_++]);
    }
    return finish();
  }

 private:
  void read_one(const std::vector<std::string>& arguments, const std::string& argument) {
    const bool help_command = is_help_command(*command_);
    if (help_command && (positional_only_ || !argument.starts_with('-') || argument == "-")) {
      help_names_.push_back(argument);
    } else if (positional_only_) {
      reject(argument);
    } else if (argument == "--") {
      positional_only_ = true;
    } else if (const CLI::App* sub = find_subcommand(*command_, argument)) {
      command_ = sub;
      path_.push_back(sub);
      reading_.arguments.push_back(argument);
    } else if (argument.starts_with("--") && argument.size() > 2) {
      read_long(arguments, argument);
    } else if (argument.starts_with('-') && argument.size() > 1) {
      read_short(arguments, argument);
    } else {
      reject(argument);
    }
  }

  // "--name", "--name VALUE" or "--name=VALUE".
  void read_long(const std::vector<std::string>& arguments, const std::string& argument) {
    const std::size_t equals = argument.find('=');
    const CLI::Option* option = command_->get_option_no_throw(argument.substr(0, equals));
    if (option == nullptr) return reject(argument);
    if (equals == std::string::npos) return take(arguments, *option);
    give(*option, argument.substr(equals + 1));
  }

  // A run of flags ("-sb"), each possibly the last, an option with its value attached
  // ("-dDIR", "-d=DIR") or following ("-d DIR").
  void read_short(const std::vector<std::string>& arguments, const std::string& argument) {
    std::vector<const CLI::Option*> flags;
    for (std::size_t at = 1; at < argument.size(); ++at) {
      const CLI::Option* option = command_->get_option_no_throw(std::string("-") + argument[at]);
      if (option == nullptr) return reject(argument);
      std::string_view rest = std::string_view(argument).substr(at + 1);
      if (takes_value(*option) || rest.starts_with('=')) {
        for (const CLI::Option* flag : flags) take_flag(*flag);
        if (rest.empty()) return take(arguments, *option);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        return give(*option, std::string(rest));
      }
      flags.push_back(option);
    }
    for (const CLI::Option* flag : flags) take_flag(*flag);
  }

  // The option was named alone: a flag is set, any other option takes the next argument.
  void take(const std::vector<std::string>& arguments, const CLI::Option& option) {
    if (!takes_value(option)) return take_flag(option);
    if (next_ == arguments.size()) {
      return offend(
          fmt::format("{}: a value is required but none was supplied", long_name(option)));
    }
    give(option, arguments[next_++]);
  }

  void take_flag(const CLI::Option& option) {
    seen_.push_back(&option);
    reading_.arguments.push_back(long_name(option));
  }

  void give(const CLI::Option& option, std::string value) {
    if (!takes_value(option)) {
      return offend(fmt::format("{}: unexpected value '{}'; the flag takes no value",
                                long_name(option), value));
    }
    if (const OptionSpec* spec = help_formatter(*command_).spec_of(&option)) {
      if (auto refused = check_value(spec->kind, value)) {
        return offend(fmt::format("{}: {}", long_name(option), *refused));
      }
    }
    seen_.push_back(&option);
    reading_.arguments.push_back(long_name(option));
    reading_.arguments.push_back(std::move(value));
  }

  // An argument that no command takes. The report names every such argument, unless an earlier
  // argument has already failed.
  void reject(const std::string& argument) {
    if (unexpected_.empty()) unexpected_owner_ = command_;
    unexpected_.push_back(argument);
  }

  void offend(std::string message) {
    if (unexpected_.empty()) error_ = UsageError{std::move(message), command_};
  }

  bool seen(const CLI::Option* option) const {
    return std::find(seen_.begin(), seen_.end(), option) != seen_.end();
  }

  bool asks_for_help_or_version() const {
    return std::any_of(path_.begin(), path_.end(), [this](const CLI::App* command) {
      return seen(command->get_help_ptr()) || seen(command->get_version_ptr());
    });
  }

  // A required option is missing on the command it belongs to, the outermost first.
  std::optional<UsageError> missing_option() const {
    for (const CLI::App* command : path_) {
      for (const CLI::Option* option : command->get_options()) {
        if (option->get_required() && !seen(option)) {
          return UsageError{fmt::format("{} is required", long_name(*option)), command};
        }
      }
    }
    return std::nullopt;
  }

  // The command that the names after `help` lead to.
  std::variant<const CLI::App*, UsageError> help_target() const {
    const CLI::App* target = command_->get_parent();
    for (const std::string& name : help_names_) {
      const CLI::App* sub = find_subcommand(*target, name);
      if (sub == nullptr || is_help_command(*sub)) {
        return UsageError{fmt::format("unrecognized subcommand '{}'", name), command_};
      }
      target = sub;
    }
    return target;
  }

  Reading finish() {
    if (!unexpected_.empty()) {
      reading_.error = UsageError{not_expected(unexpected_), unexpected_owner_};
    } else if (error_) {
      reading_.error = std::move(error_);
    } else if (asks_for_help_or_version()) {
      // The parser prints what was asked for, whatever else is missing.
    } else if (is_help_command(*command_)) {
      auto target = help_target();
      if (auto* error = std::get_if<UsageError>(&target)) {
        reading_.error = std::move(*error);
      } else {
        reading_.help_for = std::get<const CLI::App*>(target);
      }
    } else {
      reading_.error = missing_option();
    }
    return std::move(reading_);
  }

  static std::string not_expected(const std::vector<std::string>& arguments) {
    std::vector<std::string> quoted;
    for (const auto& argument : arguments) quoted.push_back(fmt::format("'{}'", argument));
    return fmt::format("{}: {}",
                       arguments.size() == 1 ? "The following argument was not expected"
                                             : "The following arguments were not expected",
                       fmt::join(quoted, " "));
  }

  const CLI::App* command_;
  std::vector<const CLI::App*> path_;  // the commands given, the root first
  std::size_t next_ = 0;
  bool positional_only_ = false;
  std::vector<const CLI::Option*> seen_;
  std::vector<std::string> help_names_;
  std::vector<std::string> unexpected_;
  const CLI::App* unexpected_owner_ = nullptr;
  std::optional<UsageError> error_;
  Reading reading_;
};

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

}  // namespace

std::string program_name(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::string(ROOT_NAME);
  std::string name = std::filesystem::path(arguments.front()).filename().string();
  return name.empty() ? std::string(ROOT_NAME) : name;
}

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
  Reading reading = ArgumentReader(*root).read(
      std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()));
  if (reading.error) {
    return ParserExit{USAGE_ERROR_STATUS, "",
                      usage_error(*reading.error->command, reading.error->message)};
  }
  if (reading.help_for != nullptr) return ParserExit{0, help_text(*reading.help_for), ""};
  std::vector<std::string> rest = std::move(reading.arguments);
  std::reverse(rest.begin(), rest.end());
  try {
    root->parse(rest);
  } catch (const CLI::CallForHelp&) {
    return ParserExit{0, help_text(*help_flag_owner(*root)), ""};
  } catch (const CLI::CallForVersion& version) {
    return ParserExit{0, std::string(version.what()) + "\n", ""};
  } catch (const CLI::ParseError& error) {
    // Whatever the parser still refuses after the reading above, reported the same way.
    return ParserExit{USAGE_ERROR_STATUS, "", usage_error(*deepest_given(*root), error.what())};
  }
  if (!line.given) return ParserExit{USAGE_ERROR_STATUS, "", help_text(*root)};
  return std::move(*line.given);
}

}  // namespace ui::cli
