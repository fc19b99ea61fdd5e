/*
 * Builds the installer's command tree on CLI11 and turns the process arguments into one Command or
 * an exit message. `build_command` binds every option to a field of a CommandLine the caller owns,
 * and each subcommand's completion callback moves its record into `given`. `parse_command_line`
 * first walks the arguments with `read_arguments`, which can already end in a usage error or a
 * help request, then hands the rewritten list to the parser. Help and version requests, parse
 * errors and a missing subcommand each become a ParserExit carrying its status and text.
 */
#include "ui/cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/version.hpp"
#include "ui/cli/argument_reader.hpp"
#include "ui/cli/binding.hpp"
#include "ui/cli/help_formatter.hpp"
#include "ui/locations.hpp"

namespace ui::cli {

namespace {

constexpr std::string_view ROOT_NAME = "quorvex-installer";
constexpr std::string_view DISPLAY_NAME = "Quorvex Installer";
constexpr std::string_view AFTER_HELP =
    "Additional arguments are available for subcommands. See their help pages for details.";
// Used for every usage error here, and also when no subcommand is given at all.
constexpr int USAGE_ERROR_STATUS = 2;

// Records `options` as the command given once its own parse is complete.
template <typename Options>
void give_on_completion(CLI::App& command, CommandLine& line, Options& options) {
  // The callback runs after the command's own options have been written, so `given` receives the
  // finished values.
  command.callback([&line, &options] { line.given = std::move(options); });
}

// `-d`/`--dir` of an installing subcommand.
OptionDefinition dir_option(std::string help) {
  return {.short_name = 'd',
          .long_name = "dir",
          .value_name = "DIR",
          .kind = ValueKind::Path,
          .help = std::move(help)};
}

OptionDefinition loader_type_option() {
  return {.long_name = "loader-type",
          .value_name = "TYPE",
          .kind = ValueKind::LoaderType,
          .help = "Loader type to use"};
}

// The filterless `get_subcommands` lists only the subcommands that were parsed, so this follows
// the first given one at each level. With none given it stays at the root.
const CLI::App* deepest_given(const CLI::App& root) {
  const CLI::App* command = &root;
  while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
  return command;
}

// The outermost command whose help flag was given.
const CLI::App* help_flag_owner(const CLI::App& root) {
  // If no level counted a help flag, the loop ends at the deepest given command and returns that.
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
  // HelpFormatter's `make_help` ignores the name and mode it is passed.
  return command.get_formatter()->make_help(&command, command.get_name(),
                                            CLI::AppFormatMode::Normal);
}

std::string usage_error(const CLI::App& command, std::string_view message) {
  // The message is followed by a blank line, the usage line of the command where the error was
  // found, and a pointer to --help.
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                     help_formatter(command).usage_line(&command));
}

}  // namespace

std::string program_name(const std::vector<std::string>& arguments) {
  // If there are no arguments, or the path has no file name (as with "dir/"), the fixed root name
  // is used; "/opt/x/installer" gives "installer".
  if (arguments.empty()) return std::string(ROOT_NAME);
  std::string name = std::filesystem::path(arguments.front()).filename().string();
  return name.empty() ? std::string(ROOT_NAME) : name;
}

CLI::App& add_gen_argument(CLI::App& command, net::meta::Generation& gen) {
  add_option(command,
             OptionDefinition{.long_name = "gen",
                              .hidden_aliases = {"generation"},
                              .value_name = "GENERATION",
                              .kind = ValueKind::U32,
                              .help = "The Intermediary Generation (Nivarol)"},
             gen);
  return command;
}

CLI::App& add_arguments(CLI::App& command, InstallOptions& options) {
  // Help lists options in the order they are added, so `--gen` heads the shared options of each
  // installing subcommand.
  add_gen_argument(command, options.gen);
  // Because it is required, this option appears in full in the usage line instead of under
  // [OPTIONS], and leaving it out is a parse error.
  add_option(command,
             OptionDefinition{.short_name = 'm',
                              .long_name = "minecraft-version",
                              .value_name = "VERSION",
                              .kind = ValueKind::Text,
                              .help = "Minecraft version to use",
                              .required = true},
             options.minecraft_version);
  add_option(command, loader_type_option(), options.loader_type);
  add_option(command,
             OptionDefinition{.long_name = "loader-version",
                              .value_name = "VERSION",
                              .kind = ValueKind::Text,
                              .help = "Loader version to use"},
             options.loader_version);
  add_option(command,
             OptionDefinition{.long_name = "exclude-vrel",
                              .kind = ValueKind::Flag,
                              .help = "Do not include Vrel (Cross-Intermediary Remapper)"},
             options.exclude_vrel);
  return command;
}

std::unique_ptr<CLI::App> build_command(std::string program_name, CommandLine& line) {
  // CLI11 takes the description first and the name second. The name is then replaced by the
  // display name; usage lines take `program_name` from the formatter instead.
  auto root = std::make_unique<CLI::App>("", std::string(ROOT_NAME));
  // Set before any subcommand is added, because CLI11 subcommands take the parent's formatter;
  // this lets `help_formatter()` find it on every command.
  root->formatter(std::make_shared<HelpFormatter>(std::move(program_name)));
  root->name(std::string(DISPLAY_NAME));
  root->footer(std::string(AFTER_HELP));
  root->set_help_flag("-h,--help", "Print help");
  // This text is what CallForVersion carries and what `parse_command_line` prints.
  root->set_version_flag("-V,--version", fmt::format("{} {}", DISPLAY_NAME, VERSION),
                         "Print version");
  // Allows at most one subcommand at the root. Giving none passes the parser and is handled after
  // parsing.
  root->require_subcommand(0, 1);

  // Computed every time, in this order, whatever subcommand follows: they are the help's defaults.
  line.client.dir = dot_minecraft_location();
  line.prism.dir = current_location();
  line.server.dir = server_location();

  CLI::App* client =
      add_command(*root, "client", "--client", {}, "Client installation for the official launcher");
  add_option(*client, dir_option("Installation directory"), line.client.dir);
  add_option(*client,
             OptionDefinition{.short_name = 'p',
                              .long_name = "generate-profile",
                              .value_name = "VALUE",
                              .kind = ValueKind::Boolean,
                              .help = "Whether to generate a launch profile"},
             line.client.generate_profile);
  add_arguments(*client, line.client.install);
  give_on_completion(*client, line, line.client);

  // `mmc` and `--mmc` are hidden aliases: they are accepted but never listed in help.
  CLI::App* prism = add_command(*root, "prism", "--prism", {"mmc", "--mmc"},
                                "Generate an instance for PrismLauncher");
  add_option(*prism, dir_option("Output directory"), line.prism.dir);
  add_option(
      *prism,
      OptionDefinition{.short_name = 'z',
                       .long_name = "generate-zip",
                       .value_name = "VALUE",
                       .kind = ValueKind::Boolean,
                       .help = "Whether to generate an instance zip instead of installing an "
                               "instance into the directory"},
      line.prism.generate_zip);
  add_option(*prism,
             OptionDefinition{
                 .short_name = 'c',
                 .long_name = "copy-profile-path",
                 .value_name = "VALUE",
                 .kind = ValueKind::Boolean,
                 .help = "Whether to copy the path of the generated profile to the clipboard"},
             line.prism.copy_profile_path);
  add_arguments(*prism, line.prism.install);
  give_on_completion(*prism, line, line.prism);

  CLI::App* server = add_command(*root, "server", "--server", {}, "Server installation");
  add_option(*server, dir_option("Installation directory"), line.server.dir);
  add_option(*server,
             OptionDefinition{.long_name = "download-minecraft",
                              .visible_aliases = {"download-server", "download"},
                              .value_name = "VALUE",
                              .kind = ValueKind::Boolean,
                              .help = "Whether to download the minecraft server jar"},
             line.server.download_minecraft);
  CLI::App* run = add_command(*server, "run", "", {}, "Install and run the server");
  add_option(
      *run,
      OptionDefinition{.long_name = "args",
                       .value_name = "ARGS",
                       .kind = ValueKind::Text,
                       .help = "Java arguments to pass to the server (before the server jar)"},
      line.run.args);
  add_option(*run,
             OptionDefinition{.long_name = "java",
                              .value_name = "PATH",
                              .kind = ValueKind::Path,
                              .help = "The java binary to use to run the server"},
             line.run.java);
  // A subcommand completes before its parent, so `run` is in place when `server` is given.
  run->callback([&line] { line.server.run = std::move(line.run); });
  // The server gets its own `help` subcommand, so help can be asked for beneath it, as in `server
  // help run`.
  add_help_command(*server);
  add_arguments(*server, line.server.install);
  give_on_completion(*server, line, line.server);

  CLI::App* game_versions = add_command(*root, "game-versions", "--list-game-versions",
                                        {"minecraft-versions", "--list-minecraft-versions"},
                                        "List supported game versions.");
  add_gen_argument(*game_versions, line.game_versions.gen);
  add_option(*game_versions,
             OptionDefinition{.short_name = 's',
                              .long_name = "show-snapshots",
                              .kind = ValueKind::Flag,
                              .help = "Include snapshot versions"},
             line.game_versions.show_snapshots);
  add_option(*game_versions,
             OptionDefinition{.long_name = "show-historical",
                              .kind = ValueKind::Flag,
                              .help = "Include historical versions"},
             line.game_versions.show_historical);
  give_on_completion(*game_versions, line, line.game_versions);

  CLI::App* loader_versions = add_command(*root, "loader-versions", "--list-loader-versions", {},
                                          "List available loader versions.");
  add_option(*loader_versions,
             OptionDefinition{.short_name = 'b',
                              .long_name = "show-betas",
                              .kind = ValueKind::Flag,
                              .help = "Include beta versions"},
             line.loader_versions.show_betas);
  add_option(*loader_versions, loader_type_option(), line.loader_versions.loader_type);
  add_gen_argument(*loader_versions, line.loader_versions.gen);
  give_on_completion(*loader_versions, line, line.loader_versions);

  CLI::App* generations =
      add_command(*root, "intermediary-generations", "--intermediary-generations", {},
                  "List the latest & stable intermediary (Nivarol) generations");
  // This subcommand has no options, so its record is built empty when it completes.
  generations->callback([&line] { line.given = IntermediaryGenerationsOptions{}; });
  // Added last, so `help` appears last in the root's Commands section, which keeps the order in
  // which subcommands were added.
  add_help_command(*root);
  return root;
}

std::variant<Command, ParserExit> parse_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  // `line` is declared before `root`, so the fields the tree's callbacks write outlive the tree.
  auto root = build_command(program_name(arguments), line);
  Reading reading = read_arguments(
      *root,
      std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()));
  if (reading.error) {
    // The error names the command it was found on, so that command's usage line is shown.
    return ParserExit{USAGE_ERROR_STATUS, "",
                      usage_error(*reading.error->command, reading.error->message)};
  }
  if (reading.help_for != nullptr) return ParserExit{0, help_text(*reading.help_for), ""};
  std::vector<std::string> rest = std::move(reading.arguments);
  // CLI11's vector overload of `parse()` expects the arguments in reverse order and consumes them
  // from the back.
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
  // When no subcommand ran its callback, the root's help goes to standard error with the usage
  // status.
  if (!line.given) return ParserExit{USAGE_ERROR_STATUS, "", help_text(*root)};
  return std::move(*line.given);
}

}  // namespace ui::cli
