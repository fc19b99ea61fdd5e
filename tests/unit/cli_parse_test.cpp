/*
 * Tests the command-line parser in two ways. The first way is in-process through
 * parse_command_line, checking which alternative of the Command variant is chosen, the values read
 * into each options record, the defaults, check_value for each ValueKind, split_java_arguments,
 * and the help texts. The second way spawns the built program as a child with its standard streams
 * sent to files, and checks what each stream holds, the exit status, and, through WorldSuite's
 * request log, that a refused or help-only command line fetches nothing. parse_ok and parse_exit
 * each expect one side of the outcome variant; on the other side they record a failure and return
 * a default, so a test goes on to report every mismatch instead of stopping at a bad std::get.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/files.hpp"
#include "support/world_suite.hpp"
#include "ui/cli/command.hpp"
#include "ui/cli/install.hpp"
#include "ui/cli/option_definition.hpp"
#include "ui/locations.hpp"
#include "world/world.hpp"

// Needed by run_installer, which hands the child this process's environment as it stands after the
// suite's setup.
extern char** environ;

namespace ui::cli {
namespace {

using testing_support::read_file;

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

// Brackets every argument so that empty strings and spaces show in failure messages: {"-m", ""}
// reads "[-m] [] ".
std::string join(const Args& args) {
  std::string text;
  for (const auto& arg : args) text += "[" + arg + "] ";
  return text;
}

// ---- The tree, parsed in this process ----

Command parse_ok(Args args) {
  // parse_command_line takes the whole argv, the program path first; usage lines are built from
  // it, so this fixed path is what the expected usage texts name.
  args.insert(args.begin(), "/usr/bin/quorvex-installer");
  auto outcome = parse_command_line(args);
  // A parse that ended (help, version or error) is a failure here; the default Command returned
  // holds the variant's first alternative, so later checks compare against defaults rather than
  // throw.
  if (auto* exit = std::get_if<ParserExit>(&outcome)) {
    ADD_FAILURE() << "parser ended with status " << exit->status << " for " << join(args) << "\n"
                  << exit->err;
    return {};
  }
  return std::get<Command>(std::move(outcome));
}

// The counterpart of parse_ok: only a parse that stops with a ParserExit passes; an accepted
// command line yields a default ParserExit with empty streams.
ParserExit parse_exit(Args args) {
  args.insert(args.begin(), "/usr/bin/quorvex-installer");
  auto outcome = parse_command_line(args);
  if (auto* exit = std::get_if<ParserExit>(&outcome)) return *exit;
  ADD_FAILURE() << "parser accepted " << join(args);
  return {};
}

// The flag goes after everything given, so help_of({"server", "run"}) parses "server run --help"
// and returns the help of the innermost subcommand; the help must end with status 0.
std::string help_of(Args args) {
  args.push_back("--help");
  ParserExit exit = parse_exit(args);
  EXPECT_EQ(exit.status, 0);
  return exit.out;
}

// Reads one alternative of a Command, recording a failure when another subcommand was chosen.
template <typename Options>
const Options& as(const Command& command) {
  // A static default per Options type gives the wrong-alternative case a reference that stays
  // valid after the call returns.
  static const Options none{};
  const Options* options = std::get_if<Options>(&command);
  if (options == nullptr) ADD_FAILURE() << "another subcommand was given";
  return options != nullptr ? *options : none;
}

// One command line and the Command alternative it must choose.
struct SelectCase {
  Args args;
  std::size_t subcommand;  // the alternative of Command
  // Checked only when the result holds ServerOptions; the default false covers the cases without
  // `run`.
  bool run = false;        // `server run`
};

class SubcommandSelectionTest : public ::testing::TestWithParam<SelectCase> {};

// Names, long flags and aliases are separate spellings, so each one gets a case of its own, and
// for `server` the presence of a trailing `run` is read back as well.
TEST_P(SubcommandSelectionTest, NamesLongFlagsAndAliasesSelectTheSameSubcommand) {
  const Command command = parse_ok(GetParam().args);
  EXPECT_EQ(command.index(), GetParam().subcommand) << join(GetParam().args);
  if (const auto* server = std::get_if<ServerOptions>(&command)) {
    EXPECT_EQ(server->run.has_value(), GetParam().run) << join(GetParam().args);
  }
}

// These indices must follow the order of the alternatives in Command; only GENERATIONS is pinned
// at compile time by the static_assert, so a reordering of the others shows up only as failing
// cases.
constexpr std::size_t CLIENT = 0;
constexpr std::size_t PRISM = 1;
constexpr std::size_t SERVER = 2;
constexpr std::size_t GAME_VERSIONS = 3;
constexpr std::size_t LOADER_VERSIONS = 4;
constexpr std::size_t GENERATIONS = 5;
static_assert(std::is_same_v<std::variant_alternative_t<GENERATIONS, Command>,
                             IntermediaryGenerationsOptions>);

// Includes the hidden aliases (mmc, minecraft-versions), which parse even though the root help
// leaves them out, and one listing flag each after the long-flag forms to show that those forms
// still take their subcommand's options.
INSTANTIATE_TEST_SUITE_P(
    All, SubcommandSelectionTest,
    ::testing::Values(SelectCase{{"client", "-m", "1.20.1"}, CLIENT},
                      SelectCase{{"--client", "-m", "1.20.1"}, CLIENT},
                      SelectCase{{"prism", "-m", "1.20.1"}, PRISM},
                      SelectCase{{"--prism", "-m", "1.20.1"}, PRISM},
                      SelectCase{{"mmc", "-m", "1.20.1"}, PRISM},
                      SelectCase{{"--mmc", "-m", "1.20.1"}, PRISM},
                      SelectCase{{"server", "-m", "1.20.1"}, SERVER, false},
                      SelectCase{{"--server", "-m", "1.20.1", "run"}, SERVER, true},
                      SelectCase{{"game-versions"}, GAME_VERSIONS},
                      SelectCase{{"--list-game-versions"}, GAME_VERSIONS},
                      SelectCase{{"minecraft-versions"}, GAME_VERSIONS},
                      SelectCase{{"--list-minecraft-versions", "-s"}, GAME_VERSIONS},
                      SelectCase{{"loader-versions"}, LOADER_VERSIONS},
                      SelectCase{{"--list-loader-versions", "-b"}, LOADER_VERSIONS},
                      SelectCase{{"intermediary-generations"}, GENERATIONS},
                      SelectCase{{"--intermediary-generations"}, GENERATIONS}));

// A field of the parsed record, as text; nothing when it holds no value.
using Field = std::function<std::optional<std::string>(const Command&)>;

// These overloads turn every field type into comparable text; an empty optional becomes nullopt,
// so an unset value never matches an expected "".
std::optional<std::string> text(const std::string& value) { return value; }
std::optional<std::string> text(const std::filesystem::path& value) { return value.string(); }
// Booleans read back as the same words the parser accepts.
std::optional<std::string> text(bool value) { return value ? "true" : "false"; }
std::optional<std::string> text(const std::optional<std::filesystem::path>& value) {
  if (!value) return std::nullopt;
  return value->string();
}
std::optional<std::string> text(const std::optional<std::uint32_t>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// Wraps a reader of one options record into a Field; when the wrong subcommand was chosen,
// as<Options> records that failure and the reader sees the record's defaults.
template <typename Options, typename Read>
Field field(Read read) {
  return [read](const Command& command) { return text(read(as<Options>(command))); };
}

// Reads a field of `server run`; when `run` was absent the text "(no run)" is compared instead,
// which tells that case apart from an empty or unset value.
Field run_field(std::function<std::optional<std::string>(const RunOptions&)> read) {
  return [read](const Command& command) -> std::optional<std::string> {
    const auto& run = as<ServerOptions>(command).run;
    if (!run) return "(no run)";
    return read(*run);
  };
}

// A command line, the field to read from its parse, and the text that field must hold (nothing for
// an unset optional).
struct ValueCase {
  Args args;
  Field field;
  std::optional<std::string> expected;
};

class AcceptedValueTest : public ::testing::TestWithParam<ValueCase> {};

// Only the named field is compared; the rest of the record is left to the defaults test.
TEST_P(AcceptedValueTest, ReadsBackWhatWasTyped) {
  const Command command = parse_ok(GetParam().args);
  EXPECT_EQ(GetParam().field(command), GetParam().expected) << join(GetParam().args);
}

// Readers shared by several client cases below.
const auto client_gen = field<ClientOptions>([](const auto& o) { return o.install.gen; });
const auto client_version =
    field<ClientOptions>([](const auto& o) { return o.install.minecraft_version; });
const auto client_loader_version =
    field<ClientOptions>([](const auto& o) { return o.install.loader_version; });
const auto client_dir = field<ClientOptions>([](const auto& o) { return o.dir; });

// Among the cases: --gen=4294967295 is the largest value a uint32 holds; "--loader-version=" gives
// an empty value and the flag after it is still parsed as a flag; values attach to short options
// as "-m1.20.1" or "-d=/srv/mc"; a value spelled like an option or a subcommand is taken as text;
// and a repeated -m keeps the last value, "1.20.1".
INSTANTIATE_TEST_SUITE_P(
    All, AcceptedValueTest,
    ::testing::Values(
        ValueCase{{"client", "-m", "1.20.1", "--generation", "2"}, client_gen, "2"},
        ValueCase{{"client", "-m", "1.20.1", "--gen=4294967295"}, client_gen, "4294967295"},
        ValueCase{{"game-versions", "--generation", "0"},
                  field<GameVersionsOptions>([](const auto& o) { return o.gen; }),
                  "0"},
        ValueCase{{"prism", "-m", "1.20.1", "--loader-type", "QUILT"},
                  field<PrismOptions>([](const auto& o) { return o.install.loader_type; }),
                  "QUILT"},
        ValueCase{{"loader-versions", "--loader-type", "Fabric"},
                  field<LoaderVersionsOptions>([](const auto& o) { return o.loader_type; }),
                  "Fabric"},
        ValueCase{{"loader-versions", "--gen", "7"},
                  field<LoaderVersionsOptions>([](const auto& o) { return o.gen; }),
                  "7"},
        ValueCase{{"server", "-m", "1.20.1", "--download", "false"},
                  field<ServerOptions>([](const auto& o) { return o.download_minecraft; }),
                  "false"},
        ValueCase{{"server", "-m", "1.20.1", "--download-server", "false"},
                  field<ServerOptions>([](const auto& o) { return o.download_minecraft; }),
                  "false"},
        ValueCase{{"client", "-m", "1.20.1", "-p", "false"},
                  field<ClientOptions>([](const auto& o) { return o.generate_profile; }),
                  "false"},
        ValueCase{{"prism", "-m", "1.20.1", "-z", "false", "-c", "true"},
                  field<PrismOptions>([](const auto& o) {
                    // Folds two booleans into one text so that a single case checks both: -z false
                    // with -c true reads "folder+copy".
                    return std::string(o.generate_zip ? "zip" : "folder") +
                           (o.copy_profile_path ? "+copy" : "");
                  }),
                  "folder+copy"},
        ValueCase{{"client", "-m", "1.20.1", "--loader-version", ""}, client_loader_version, ""},
        ValueCase{{"client", "-m", "1.20.1", "--loader-version=", "--exclude-vrel"},
                  client_loader_version,
                  ""},
        ValueCase{{"client", "-m", "1.20.1", "--exclude-vrel"},
                  field<ClientOptions>([](const auto& o) { return o.install.exclude_vrel; }),
                  "true"},
        ValueCase{{"client", "-m", ""}, client_version, ""},
        ValueCase{{"client", "-m", "1.20.1", "-d", "/tmp/caf\xE9"}, client_dir, "/tmp/caf\xE9"},
        ValueCase{{"client", "-m", "1.20.1", "--dir=/srv/mc"}, client_dir, "/srv/mc"},
        ValueCase{{"client", "-m1.20.1", "-d/srv/mc"}, client_dir, "/srv/mc"},
        // "-X=VALUE" means VALUE, as "--long=VALUE" does.
        ValueCase{{"client", "-m", "1.20.1", "-d=/srv/mc"}, client_dir, "/srv/mc"},
        ValueCase{{"client", "-m=1.12.2"}, client_version, "1.12.2"},
        ValueCase{{"client", "-m="}, client_version, ""},
        ValueCase{{"client", "-m", "1.20.1", "-p=false"},
                  field<ClientOptions>([](const auto& o) { return o.generate_profile; }),
                  "false"},
        ValueCase{{"prism", "-m", "1.20.1", "-zfalse"},
                  field<PrismOptions>([](const auto& o) { return o.generate_zip; }),
                  "false"},
        // A value is taken as it stands, even one that looks like an option or a command.
        ValueCase{{"client", "-m", "--exclude-vrel"}, client_version, "--exclude-vrel"},
        ValueCase{{"client", "--loader-version", "server", "-m", "1.20.1"},
                  client_loader_version,
                  "server"},
        ValueCase{{"server", "-m", "1.20.1", "run", "--args", "-Xmx1G -Xms1G"},
                  run_field([](const RunOptions& o) { return o.args; }),
                  "-Xmx1G -Xms1G"},
        ValueCase{{"server", "-m", "1.20.1", "run", "--java", "/opt/jdk/bin/java"},
                  run_field([](const RunOptions& o) { return text(o.java); }),
                  "/opt/jdk/bin/java"},
        ValueCase{{"client", "-m", "1.20", "-m", "1.20.1"}, client_version, "1.20.1"}));

// The expected directories come from the same location functions the parser uses, evaluated in
// this process, so the test holds whatever those return on the machine running it.
TEST(CommandTree, DefaultsAreAlwaysPresent) {
  const auto client = as<ClientOptions>(parse_ok({"client", "-m", "1.20.1"}));
  EXPECT_EQ(client.dir, dot_minecraft_location());
  EXPECT_TRUE(client.generate_profile);
  EXPECT_EQ(client.install.loader_type, "fabric");
  EXPECT_EQ(client.install.loader_version, "latest");
  EXPECT_EQ(client.install.gen, std::nullopt);
  EXPECT_FALSE(client.install.exclude_vrel);

  const auto prism = as<PrismOptions>(parse_ok({"prism", "-m", "1.20.1"}));
  EXPECT_EQ(prism.dir, current_location());
  EXPECT_TRUE(prism.generate_zip);
  EXPECT_FALSE(prism.copy_profile_path);

  // A bare `run` is present with both of its options unset.
  const auto server = as<ServerOptions>(parse_ok({"server", "-m", "1.20.1", "run"}));
  EXPECT_EQ(server.dir, server_location());
  EXPECT_TRUE(server.download_minecraft);
  ASSERT_TRUE(server.run.has_value());
  EXPECT_EQ(server.run->java, std::nullopt);
  EXPECT_EQ(server.run->args, std::nullopt);

  // Only the flag that was given turns on; the other listing flag keeps its default of false.
  const auto listing = as<GameVersionsOptions>(parse_ok({"game-versions", "-s"}));
  EXPECT_TRUE(listing.show_snapshots);
  EXPECT_FALSE(listing.show_historical);

  const auto loaders = as<LoaderVersionsOptions>(parse_ok({"loader-versions"}));
  EXPECT_FALSE(loaders.show_betas);
  EXPECT_EQ(loaders.loader_type, "fabric");
  EXPECT_EQ(loaders.gen, std::nullopt);
}

// A raw value, the kind it is checked as, and whether check_value must accept it.
struct KindCase {
  ValueKind kind;
  std::string value;
  bool accepted;
};

class CheckValueTest : public ::testing::TestWithParam<KindCase> {};

// check_value returns an error only on refusal, so an empty optional means the value was accepted.
TEST_P(CheckValueTest, AcceptsExactlyWhatTheKindAllows) {
  EXPECT_EQ(!check_value(GetParam().kind, GetParam().value).has_value(), GetParam().accepted)
      << "value [" << GetParam().value << "] kind " << int(GetParam().kind);
}

// Boolean takes only the lowercase words true and false; U32 takes plain decimal up to 4294967295,
// with no sign, hex prefix, trailing space or empty text; LoaderType ignores case but not
// surrounding space; Path refuses only the empty value among these, including bytes that Text
// refuses; Text accepts the empty value and checks the bytes of the others.
INSTANTIATE_TEST_SUITE_P(
    All, CheckValueTest,
    ::testing::Values(
        KindCase{ValueKind::Boolean, "true", true}, KindCase{ValueKind::Boolean, "false", true},
        KindCase{ValueKind::Boolean, "True", false}, KindCase{ValueKind::Boolean, "1", false},
        KindCase{ValueKind::Boolean, "yes", false}, KindCase{ValueKind::Boolean, "", false},
        KindCase{ValueKind::U32, "0", true}, KindCase{ValueKind::U32, "4294967295", true},
        KindCase{ValueKind::U32, "4294967296", false}, KindCase{ValueKind::U32, "-1", false},
        KindCase{ValueKind::U32, "0x10", false}, KindCase{ValueKind::U32, "2 ", false},
        KindCase{ValueKind::U32, "", false},
        KindCase{ValueKind::U32, "99999999999999999999", false},
        KindCase{ValueKind::LoaderType, "fabric", true},
        KindCase{ValueKind::LoaderType, "QUILT", true},
        KindCase{ValueKind::LoaderType, "qUiLt", true},
        KindCase{ValueKind::LoaderType, "forge", false},
        KindCase{ValueKind::LoaderType, "fabric ", false},
        KindCase{ValueKind::LoaderType, "", false}, KindCase{ValueKind::Path, "", false},
        KindCase{ValueKind::Path, "/tmp/\xFF\xFE", true},
        KindCase{ValueKind::Path, "relative", true}, KindCase{ValueKind::Text, "", true},
        KindCase{ValueKind::Text, "1.20.1", true},
        KindCase{ValueKind::Text, "caf\xC3\xA9 \xF0\x9F\x98\x80", true},
        KindCase{ValueKind::Text, "\xFF", false}, KindCase{ValueKind::Text, "\xC0\xAF", false},
        KindCase{ValueKind::Text, "\xED\xA0\x80", false},
        KindCase{ValueKind::Text, "\xF4\x90\x80\x80", false},
        KindCase{ValueKind::Text, "\xE2\x82", false}));

// A --args text and the arguments it must split into.
struct SplitCase {
  std::string text;
  std::vector<std::string> expected;
};

class SplitJavaArgumentsTest : public ::testing::TestWithParam<SplitCase> {};

// Splitting is on every single space with no collapsing: two spaces leave an empty argument
// between them, a leading or trailing space adds an empty one at that end, empty text gives one
// empty argument, and a tab does not split.
TEST_P(SplitJavaArgumentsTest, EverySingleSpaceEndsOneArgument) {
  EXPECT_EQ(split_java_arguments(GetParam().text), GetParam().expected)
      << "[" << GetParam().text << "]";
}

INSTANTIATE_TEST_SUITE_P(All, SplitJavaArgumentsTest,
                         ::testing::Values(SplitCase{"-Xmx1G", {"-Xmx1G"}},
                                           SplitCase{"-Xmx1G -Xms1G", {"-Xmx1G", "-Xms1G"}},
                                           SplitCase{"-Xmx1G  -Xms1G", {"-Xmx1G", "", "-Xms1G"}},
                                           SplitCase{" -Xmx1G ", {"", "-Xmx1G", ""}},
                                           SplitCase{"", {""}},
                                           SplitCase{"-Dname=a\tb", {"-Dname=a\tb"}}));

// ---- Help texts ----

std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<std::size_t> found;
  for (const auto& part : parts) found.push_back(text.find(part));
  return found;
}

// Besides the order of the subcommand rows, checks the description texts, the version and help
// flags, the opening usage line and the closing hint.
TEST(Help, RootListsTheSubcommandsInOrderWithTheirLongFlagsButNoHiddenAlias) {
  const std::string help = help_of({});
  const std::vector<std::string> rows = {
      "client, --client",
      "prism, --prism",
      "server, --server",
      "game-versions, --list-game-versions",
      "loader-versions, --list-loader-versions",
      "intermediary-generations, --intermediary-generations",
      "help",
  };
  // ASSERT stops at the first missing row, because comparing npos with other offsets would report
  // misleading order failures.
  auto at = positions(help, rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << rows[i] << "\n" << help;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << rows[i];
    }
  }
  for (const char* text :
       {"Client installation for the official launcher", "Generate an instance for PrismLauncher",
        "Server installation", "List supported game versions.", "List available loader versions.",
        "List the latest & stable intermediary (Nivarol) generations", "-V, --version",
        "-h, --help"}) {
    EXPECT_THAT(help, HasSubstr(text));
  }
  // Searched across the whole help text, so neither alias may appear anywhere, not only in the
  // subcommand rows.
  for (const char* hidden : {"mmc", "minecraft-versions"})
    EXPECT_THAT(help, Not(HasSubstr(hidden)));
  EXPECT_THAT(help, StartsWith("Usage: quorvex-installer [COMMAND]\n"));
  EXPECT_THAT(
      help,
      HasSubstr("\nAdditional arguments are available for subcommands. See their help pages for "
                "details.\n"));
}

// Checks the usage line, the order of the option rows, the defaults and possible values shown, and
// for the prism help the output directory, the two boolean options and the false default.
TEST(Help, InstallingSubcommandsShowValueNamesDefaultsAndPossibleValues) {
  const std::string client = help_of({"client"});
  EXPECT_THAT(
      client,
      StartsWith("Client installation for the official launcher\n\n"
                 "Usage: quorvex-installer client [OPTIONS] --minecraft-version <VERSION>\n"));
  const std::vector<std::string> options = {
      "-d, --dir <DIR>",          "-p, --generate-profile <VALUE>",
      "    --gen <GENERATION>",   "-m, --minecraft-version <VERSION>",
      "    --loader-type <TYPE>", "    --loader-version <VERSION>",
      "    --exclude-vrel"};
  auto at = positions(client, options);
  for (std::size_t i = 0; i < options.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << options[i] << "\n" << client;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << options[i];
    }
  }
  EXPECT_THAT(client,
              HasSubstr("Installation directory [default: " + dot_minecraft_location() + "]"));
  EXPECT_THAT(
      client,
      HasSubstr(
          "Whether to generate a launch profile [default: true] [possible values: true, false]"));
  EXPECT_THAT(client,
              HasSubstr("Loader type to use [default: fabric] [possible values: fabric, quilt]"));
  EXPECT_THAT(client, HasSubstr("Loader version to use [default: latest]"));
  EXPECT_THAT(client, HasSubstr("Do not include Vrel (Cross-Intermediary Remapper)"));
  // HasSubstr is case-sensitive: the --gen row shows "GENERATION" in capitals, so no lowercase
  // "generation" means the --generation alias never appears in the help.
  EXPECT_THAT(client, Not(HasSubstr("generation")));
  EXPECT_THAT(client, Not(HasSubstr("Additional arguments")));

  // Asked for through the mmc alias, the help is still prism's own.
  const std::string prism = help_of({"mmc"});
  EXPECT_THAT(prism, HasSubstr("Output directory [default: " + current_location() + "]"));
  EXPECT_THAT(prism, HasSubstr("-z, --generate-zip <VALUE>"));
  EXPECT_THAT(prism, HasSubstr("-c, --copy-profile-path <VALUE>"));
  EXPECT_THAT(prism, HasSubstr("[default: false] [possible values: true, false]"));
}

// The help of `server` has to come out the same whether it is asked through `help`, the long flag
// or the short flag, and must list `run` and the visible aliases of --download-minecraft.
TEST(Help, ServerShowsItsRunSubcommandAndTheVisibleAliases) {
  for (const Args& args :
       {Args{"help", "server"}, Args{"server", "--help"}, Args{"--server", "-h"}}) {
    ParserExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 0) << join(args);
    EXPECT_THAT(
        exit.out,
        AllOf(HasSubstr("Commands:\n  run "), HasSubstr("Install and run the server"),
              HasSubstr("Installation directory [default: " + server_location() + "]"),
              HasSubstr("--download-minecraft <VALUE>"),
              HasSubstr("[aliases: --download-server, --download]"), HasSubstr("[COMMAND]")))
        << join(args);
  }
  const std::string run = help_of({"server", "run"});
  EXPECT_THAT(
      run,
      AllOf(HasSubstr("Usage: quorvex-installer server run [OPTIONS]"), HasSubstr("--args <ARGS>"),
            HasSubstr("Java arguments to pass to the server (before the server jar)"),
            HasSubstr("--java <PATH>"), HasSubstr("The java binary to use to run the server")));
  // Both placements of `help` must print exactly what `server run --help` prints.
  EXPECT_EQ(parse_exit({"server", "help", "run"}).out, run);
  EXPECT_EQ(parse_exit({"help", "server", "run"}).out, run);
}

// Only the relative order of the rows is checked here, not their text beyond the flags.
TEST(Help, ListingsPlaceTheGenerationOptionWhereTheirTablesSay) {
  const std::string games = help_of({"game-versions"});
  EXPECT_LT(games.find("--gen <GENERATION>"), games.find("-s, --show-snapshots"));
  EXPECT_LT(games.find("-s, --show-snapshots"), games.find("--show-historical"));
  const std::string loaders = help_of({"minecraft-versions"});
  // The minecraft-versions alias must print exactly the game-versions help.
  EXPECT_EQ(loaders, games);
  const std::string loader_help = help_of({"loader-versions"});
  EXPECT_LT(loader_help.find("-b, --show-betas"), loader_help.find("--loader-type <TYPE>"));
  EXPECT_LT(loader_help.find("--loader-type <TYPE>"), loader_help.find("--gen <GENERATION>"));
  EXPECT_THAT(loader_help, HasSubstr("Include beta versions"));
  EXPECT_THAT(help_of({"intermediary-generations"}),
              StartsWith("List the latest & stable intermediary (Nivarol) generations\n"));
}

// A `help` form and the flag form that must print the same text.
struct HelpFormCase {
  Args args;
  Args same_as;  // the flag form whose help it must print
};

class HelpFormTest : public ::testing::TestWithParam<HelpFormCase> {};

// The flag form must actually contain a usage line, so two empty outputs cannot pass as equal; the
// `help` form must also leave standard error empty.
TEST_P(HelpFormTest, PrintsExactlyWhatTheHelpFlagPrints) {
  const ParserExit form = parse_exit(GetParam().args);
  const ParserExit flag = parse_exit(GetParam().same_as);
  EXPECT_EQ(form.status, 0) << join(GetParam().args);
  EXPECT_EQ(flag.status, 0) << join(GetParam().same_as);
  EXPECT_EQ(form.err, "");
  EXPECT_THAT(flag.out, HasSubstr("Usage: quorvex-installer"));
  EXPECT_EQ(form.out, flag.out) << join(GetParam().args);
}

// Includes `help` after options already given ("server -m 1.20.1 help"), and "server --help run",
// where the flag comes before `run` and so prints the server help, not run's.
INSTANTIATE_TEST_SUITE_P(
    All, HelpFormTest,
    ::testing::Values(HelpFormCase{{"help"}, {"--help"}}, HelpFormCase{{"help"}, {"-h"}},
                      HelpFormCase{{"help", "client"}, {"client", "--help"}},
                      HelpFormCase{{"help", "prism"}, {"prism", "--help"}},
                      HelpFormCase{{"help", "mmc"}, {"prism", "--help"}},
                      HelpFormCase{{"help", "server"}, {"server", "--help"}},
                      HelpFormCase{{"server", "help"}, {"server", "--help"}},
                      HelpFormCase{{"--server", "help"}, {"server", "--help"}},
                      HelpFormCase{{"server", "-m", "1.20.1", "help"}, {"server", "--help"}},
                      HelpFormCase{{"server", "--help", "run"}, {"server", "--help"}},
                      HelpFormCase{{"help", "server", "run"}, {"server", "run", "--help"}},
                      HelpFormCase{{"server", "help", "run"}, {"server", "run", "--help"}},
                      HelpFormCase{{"help", "game-versions"}, {"game-versions", "--help"}},
                      HelpFormCase{{"help", "minecraft-versions"}, {"game-versions", "--help"}},
                      HelpFormCase{{"help", "loader-versions"}, {"loader-versions", "--help"}},
                      HelpFormCase{{"help", "intermediary-generations"},
                                   {"intermediary-generations", "--help"}}));

// Only the base name of the program path appears: "/opt/bin/qi" gives "Usage: qi client".
TEST(Help, UsageLinesUseTheNameTheProgramWasStartedUnder) {
  auto outcome = parse_command_line({"/opt/bin/qi", "client", "--help"});
  EXPECT_THAT(std::get<ParserExit>(outcome).out, HasSubstr("Usage: qi client [OPTIONS]"));
}

// ---- The built program: streams, exit statuses, and nothing fetched ----

struct Outcome {
  // Stays -1 when the program could not be started.
  int status = -1;
  std::string out;
  std::string err;
};

// Standard output goes to `out_path` when one is given.
Outcome run_installer(const Args& args, std::filesystem::path out_path = {}) {
  // A folder per test process, so that test binaries running side by side never share output
  // files.
  const auto folder =
      std::filesystem::temp_directory_path() / ("cli-parse-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  if (out_path.empty()) out_path = folder / "out";
  const auto err_path = folder / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 of the child are opened on files; standard input is inherited.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // A fixed argv[0], so the usage lines in error messages name the program the same way on every
  // machine.
  std::vector<std::string> storage = {"quorvex-installer"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome run;
  // QUORVEX_INSTALLER_BIN is a macro that gives the path of the built program; posix_spawn does
  // not search PATH.
  if (posix_spawn(&pid, QUORVEX_INSTALLER_BIN, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports 128 plus the signal number, as shells do: a SIGSEGV (11)
    // gives 139.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Standard output is read back only when it went into the folder; a path the caller gave, such
  // as /dev/full, is left alone.
  if (out_path.parent_path() == folder) run.out = read_file(out_path);
  run.err = read_file(err_path);
  // Removing the folder leaves nothing behind for the next run of the same process id.
  std::filesystem::remove_all(folder);
  return run;
}

// Built on WorldSuite, so each test starts with an empty request log and can check that nothing
// was fetched.
class ProgramTest : public testing_support::WorldSuite {};

// A command line that must fail, the usage line its error shows, and the error's first line.
struct UsageCase {
  Args args;
  std::string usage;    // the usage line after the program's name
  std::string message;  // the first line after "error: "
};

// Splits on newlines; a trailing newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class UsageErrorTest : public ProgramTest, public ::testing::WithParamInterface<UsageCase> {};

// A usage error exits with 2, writes nothing to standard output, and puts on standard error the
// message, a blank line, and the usage of the command the offence belongs to; and since parsing
// fails first, the local world must see no request.
TEST_P(UsageErrorTest, NamesTheFirstOffenceWithTheUsageOfItsCommandAndFetchesNothing) {
  const Outcome run = run_installer(GetParam().args);
  EXPECT_EQ(run.status, 2) << join(GetParam().args);
  EXPECT_EQ(run.out, "");
  const std::vector<std::string> lines = lines_of(run.err);
  ASSERT_GE(lines.size(), 3u) << run.err;
  EXPECT_EQ(lines[0], "error: " + GetParam().message);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage: quorvex-installer " + GetParam().usage);
  EXPECT_TRUE(world_->requests().empty()) << join(GetParam().args);
}

// The usage lines each subcommand's errors must show, after the program's name.
const std::string CLIENT_USAGE = "client [OPTIONS] --minecraft-version <VERSION>";
const std::string PRISM_USAGE = "prism [OPTIONS] --minecraft-version <VERSION>";
const std::string SERVER_USAGE = "server [OPTIONS] --minecraft-version <VERSION> [COMMAND]";
const std::string RUN_USAGE = "server run [OPTIONS]";
const std::string ROOT_USAGE = "[COMMAND]";
const std::string HELP_USAGE = "help [COMMAND]...";

// The plural form is chosen when the quoted list holds more than one argument, found by the "' '"
// between two quotes: "'-m' '1.20'" gives "arguments were", "'stray'" gives "argument was".
std::string not_expected(const std::string& arguments) {
  return "The following argument" +
         std::string(arguments.find("' '") == std::string::npos ? " was" : "s were") +
         " not expected: " + arguments;
}

// The empty-path message extends the missing-value one, so both share their opening words.
const std::string NO_VALUE = "a value is required but none was supplied";
const std::string EMPTY_PATH = NO_VALUE + " (an empty path)";
const std::string GEN_RANGE = "expected a whole number from 0 to 4294967295";

// A missing required option is reported with the usage of the subcommand it belongs to, and an
// option given last with no value counts as missing its value.
INSTANTIATE_TEST_SUITE_P(
    Missing, UsageErrorTest,
    ::testing::Values(
        UsageCase{{"client"}, CLIENT_USAGE, "--minecraft-version is required"},
        UsageCase{{"prism", "-z", "false"}, PRISM_USAGE, "--minecraft-version is required"},
        // The missing option belongs to `server`, not to `run`.
        UsageCase{{"server", "run"}, SERVER_USAGE, "--minecraft-version is required"},
        UsageCase{{"server", "run", "--java", "/usr/bin/java"},
                  SERVER_USAGE,
                  "--minecraft-version is required"},
        UsageCase{{"client", "-m"}, CLIENT_USAGE, "--minecraft-version: " + NO_VALUE},
        UsageCase{
            {"client", "-m", "1.20.1", "-p"}, CLIENT_USAGE, "--generate-profile: " + NO_VALUE}));

// An empty argument is quoted as ''; -V after a subcommand is not expected there; options after
// `run` that belong to `server` are refused with run's usage; and after "--", `help` takes "-x" as
// the name of a subcommand.
INSTANTIATE_TEST_SUITE_P(
    NotExpected, UsageErrorTest,
    ::testing::Values(
        UsageCase{{"install"}, ROOT_USAGE, not_expected("'install'")},
        UsageCase{{"--bogus"}, ROOT_USAGE, not_expected("'--bogus'")},
        UsageCase{{"client", "-m", "1.20.1", "stray"}, CLIENT_USAGE, not_expected("'stray'")},
        UsageCase{{"client", "-m", "1.20.1", ""}, CLIENT_USAGE, not_expected("''")},
        UsageCase{{"client", "-m", "1.20.1", "prism"}, CLIENT_USAGE, not_expected("'prism'")},
        UsageCase{{"server", "-m", "1.20.1", "run", "-m", "1.20"},
                  RUN_USAGE,
                  not_expected("'-m' '1.20'")},
        UsageCase{{"client", "-V", "-m", "1.20.1"}, CLIENT_USAGE, not_expected("'-V'")},
        UsageCase{{"game-versions", "-m", "1.20.1"},
                  "game-versions [OPTIONS]",
                  not_expected("'-m' '1.20.1'")},
        // `help` knows no option but its own help flag.
        UsageCase{{"help", "-x", "server"}, HELP_USAGE, not_expected("'-x'")},
        UsageCase{{"help", "-xyz"}, HELP_USAGE, not_expected("'-xyz'")},
        UsageCase{{"help", "--bogus"}, HELP_USAGE, not_expected("'--bogus'")},
        UsageCase{{"server", "help", "-x"}, "server " + HELP_USAGE, not_expected("'-x'")},
        UsageCase{{"help", "nothing"}, HELP_USAGE, "unrecognized subcommand 'nothing'"},
        UsageCase{{"help", "--", "-x"}, HELP_USAGE, "unrecognized subcommand '-x'"}));

// A refused value is reported under the option's primary long name whichever alias was typed:
// --generation shows as --gen, --download as --download-minecraft.
INSTANTIATE_TEST_SUITE_P(
    RefusedValues, UsageErrorTest,
    ::testing::Values(
        UsageCase{{"client", "-m", "1.20.1", "-p", "True"},
                  CLIENT_USAGE,
                  "--generate-profile: invalid value 'True' [possible values: true, false]"},
        UsageCase{{"server", "-m", "1.20.1", "--download", "no"},
                  SERVER_USAGE,
                  "--download-minecraft: invalid value 'no' [possible values: true, false]"},
        UsageCase{{"client", "-m", "1.20.1", "--gen", "-1"},
                  CLIENT_USAGE,
                  "--gen: invalid value '-1': " + GEN_RANGE},
        UsageCase{{"prism", "-m", "1.20.1", "--generation", "4294967296"},
                  PRISM_USAGE,
                  "--gen: invalid value '4294967296': " + GEN_RANGE},
        UsageCase{{"loader-versions", "--gen", "two"},
                  "loader-versions [OPTIONS]",
                  "--gen: invalid value 'two': " + GEN_RANGE},
        UsageCase{{"loader-versions", "--loader-type", "forge"},
                  "loader-versions [OPTIONS]",
                  "--loader-type: invalid value 'forge' [possible values: fabric, quilt]"},
        UsageCase{{"client", "-m", "1.20.1", "--loader-type", "liteloader"},
                  CLIENT_USAGE,
                  "--loader-type: invalid value 'liteloader' [possible values: fabric, quilt]"},
        UsageCase{{"client", "-m", "1.\xFF"},
                  CLIENT_USAGE,
                  "--minecraft-version: invalid UTF-8 was detected in the value"},
        UsageCase{{"server", "-m", "1.20.1", "run", "--args", "-Xmx\xC0\xAF"},
                  RUN_USAGE,
                  "--args: invalid UTF-8 was detected in the value"},
        UsageCase{{"client", "-m", "1.20.1", "--dir", ""}, CLIENT_USAGE, "--dir: " + EMPTY_PATH},
        UsageCase{{"client", "-m", "1.20.1", "--dir=", "--exclude-vrel"},
                  CLIENT_USAGE,
                  "--dir: " + EMPTY_PATH},
        UsageCase{
            {"prism", "-m", "1.12.2", "-d=", "-z", "false"}, PRISM_USAGE, "--dir: " + EMPTY_PATH},
        UsageCase{
            {"server", "-m", "1.20.1", "run", "--java", ""}, RUN_USAGE, "--java: " + EMPTY_PATH},
        // The refused option belongs to `server`, whatever follows it.
        UsageCase{{"server", "--gen", "x", "run"},
                  SERVER_USAGE,
                  "--gen: invalid value 'x': " + GEN_RANGE}));

// A flag takes no value in any form: a script's "--exclude-vrel=$X" with an empty X must not
// silently change what is installed.
INSTANTIATE_TEST_SUITE_P(
    FlagsWithValues, UsageErrorTest,
    ::testing::Values(UsageCase{{"client", "-m", "1.12.2", "--exclude-vrel=true"},
                                CLIENT_USAGE,
                                "--exclude-vrel: unexpected value 'true'; the flag takes no value"},
                      UsageCase{{"client", "-m", "1.12.2", "--exclude-vrel="},
                                CLIENT_USAGE,
                                "--exclude-vrel: unexpected value ''; the flag takes no value"},
                      UsageCase{
                          {"client", "-m", "1.20.1", "--exclude-vrel=false"},
                          CLIENT_USAGE,
                          "--exclude-vrel: unexpected value 'false'; the flag takes no value"},
                      UsageCase{{"loader-versions", "--show-betas=true"},
                                "loader-versions [OPTIONS]",
                                "--show-betas: unexpected value 'true'; the flag takes no value"},
                      UsageCase{{"game-versions", "-s=1"},
                                "game-versions [OPTIONS]",
                                "--show-snapshots: unexpected value '1'; the flag takes no value"},
                      UsageCase{{"--help=yes"},
                                ROOT_USAGE,
                                "--help: unexpected value 'yes'; the flag takes no value"}));

// Whichever kind of offence comes first as typed is the one reported.
INSTANTIATE_TEST_SUITE_P(
    FirstOffenceAsTyped, UsageErrorTest,
    ::testing::Values(
        UsageCase{{"client", "--gen", "x", "--bogus"},
                  CLIENT_USAGE,
                  "--gen: invalid value 'x': " + GEN_RANGE},
        UsageCase{{"client", "--bogus", "--gen", "x"}, CLIENT_USAGE, not_expected("'--bogus'")},
        UsageCase{{"client", "--gen", "-1", "-p", "True", "-m", "x"},
                  CLIENT_USAGE,
                  "--gen: invalid value '-1': " + GEN_RANGE},
        UsageCase{{"client", "-p", "True", "--gen", "-1", "-m", "x"},
                  CLIENT_USAGE,
                  "--generate-profile: invalid value 'True' [possible values: true, false]"},
        UsageCase{{"client", "--exclude-vrel=1", "--bogus"},
                  CLIENT_USAGE,
                  "--exclude-vrel: unexpected value '1'; the flag takes no value"},
        // A short option that takes a value takes the rest of its group: -z is given "c".
        UsageCase{{"prism", "-zc", "false", "-m", "x"},
                  PRISM_USAGE,
                  "--generate-zip: invalid value 'c' [possible values: true, false]"},
        UsageCase{{"game-versions", "-sx"}, "game-versions [OPTIONS]", not_expected("'-sx'")}));

// The version text goes to standard output, with its newline, and nothing to standard error.
TEST_F(ProgramTest, VersionGoesToStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    const Outcome run = run_installer({flag});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Quorvex Installer 0.5.0\n");
    EXPECT_EQ(run.err, "");
  }
}

// Every way of asking for help succeeds with status 0 and writes only to standard output; the
// check at the end covers all of these runs, since nothing clears the request log between them.
TEST_F(ProgramTest, HelpGoesToStandardOutputWithStatusZero) {
  for (const Args& args :
       {Args{"--help"}, Args{"-h"}, Args{"help"}, Args{"help", "server"}, Args{"server", "-h"},
        Args{"client", "-h"}, Args{"server", "help", "run"}}) {
    const Outcome run = run_installer(args);
    EXPECT_EQ(run.status, 0) << join(args);
    EXPECT_THAT(run.out, HasSubstr("Usage: quorvex-installer")) << join(args);
    EXPECT_EQ(run.err, "") << join(args);
  }
  EXPECT_TRUE(world_->requests().empty());
}

// A listing redirected to a full disk must not leave an empty file behind a success.
TEST_F(ProgramTest, AFailedWriteToStandardOutputEndsWithStatusOneAndSaysWhy) {
  // A folder per process, seeded with an empty profiles file, so that the client installation into
  // it can go ahead and only its output is lost.
  const auto launcher =
      std::filesystem::temp_directory_path() / ("cli-parse-launcher-" + std::to_string(getpid()));
  std::filesystem::create_directories(launcher);
  std::ofstream(launcher / "launcher_profiles.json") << R"({"profiles":{}})";
  for (const Args& args :
       {Args{"game-versions"}, Args{"loader-versions", "--gen", "2"},
        Args{"intermediary-generations"}, Args{"--help"}, Args{"help", "server"}, Args{"-V"},
        Args{"client", "-m", "1.21"}, Args{"client", "-m", "1.20.1", "-d", launcher.string()}}) {
    // Writes to /dev/full fail with ENOSPC, so every command line here, whether listing, help,
    // version or installation, must end with status 1 and this exact message rather than report
    // success.
    const Outcome run = run_installer(args, "/dev/full");
    EXPECT_EQ(run.status, 1) << join(args);
    EXPECT_EQ(run.err, "quorvex-installer: write error: No space left on device\n") << join(args);
  }
  // The installation itself was made; only its notes were lost.
  EXPECT_TRUE(std::filesystem::exists(launcher / "versions/1.20.1-gen2/1.20.1-gen2.json"));
  // Removed only after the check above, which looks inside it.
  std::filesystem::remove_all(launcher);
}

// A bare "--" is treated as a usage error: status 2, nothing on standard output, and the root help
// on standard error in the same text that --help prints to standard output.
TEST_F(ProgramTest, OnlyTwoHyphensShowTheRootHelpAsAUsageError) {
  const Outcome run = run_installer({"--"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, run_installer({"--help"}).out);
  EXPECT_TRUE(world_->requests().empty());
}

}  // namespace
}  // namespace ui::cli
