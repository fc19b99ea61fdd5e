// The built program's command line as a script sees it: what each command line writes on
// standard output and standard error, and the status it ends with.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;

using Args = std::vector<std::string>;

// The metadata host of the local world that the failing routes are set on.
constexpr std::string_view META = world::META;

// The exact standard-error text of a usage error. For example, the message "--minecraft-version is
// required" with CLIENT_USAGE gives "error: --minecraft-version is required", an empty line,
// "Usage: quorvex-installer client [OPTIONS] --minecraft-version <VERSION>", an empty line and
// "For more information, try '--help'.".
std::string usage_error(std::string_view message, std::string_view usage) {
  return fmt::format(
      "error: {}\n\nUsage: quorvex-installer {}\n\nFor more information, try '--help'.\n", message,
      usage);
}

// One error line naming the failed fetch, and nothing else.
Matcher<const std::string&> fetch_error_line() {
  // `MatchesRegex` has to match the whole string, and `[^\n]*` keeps it to one line. The reason
  // that follows the prefix depends on the failed fetch, so it is left open.
  return MatchesRegex("Error while running Quorvex Installer CLI: [^\n]*\n");
}

// One route of the world that answers with `status` in place of its usual reply.
struct Failure {
  std::string_view host;
  std::string_view path;
  int status;
};

struct LineCase {
  Args args;
  int status;
  Matcher<const std::string&> out;
  Matcher<const std::string&> err;
  // Empty for most cases, which leaves every route of the world answering as usual.
  std::vector<Failure> failures{};  // routes of the world that answer with an error
};

// Lets gtest name a failing case by its arguments, e.g. "[client] [-m] [1.20.1] ", rather than by
// the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* out) {
  for (const auto& arg : c.args) *out << "[" << arg << "] ";
}

class CommandLineTest : public testing_support::WorldSuite,
                        public ::testing::WithParamInterface<LineCase> {};

TEST_P(CommandLineTest, WritesWhatItShouldAndEndsWithItsStatus) {
  // The routes are set before the process starts, so its first request already meets the failure.
  for (const Failure& failure : GetParam().failures) {
    world::Route route;
    route.status = failure.status;
    world_->set_route(failure.host, failure.path, route);
  }
  // `argv[0]` is the built binary's path; the case's arguments follow it unchanged.
  Args argv = {QUORVEX_INSTALLER_BIN};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  // Runs the process to its end with both streams captured apart, so the test can check that text
  // lands on the right stream.
  const testing_support::Captured run = testing_support::run_captured(argv);
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_THAT(run.out, GetParam().out);
  EXPECT_THAT(run.err, GetParam().err);
}

const std::string CLIENT_USAGE = "client [OPTIONS] --minecraft-version <VERSION>";

// Every usage error ends with status 2 and leaves standard output empty; the full text goes to
// standard error.
INSTANTIATE_TEST_SUITE_P(
    UsageErrors, CommandLineTest,
    ::testing::Values(
        // An unknown option is named before the missing version it was meant to give.
        LineCase{{"client", "--minecraft", "1.2.3"},
                 2,
                 Eq(""),
                 Eq(usage_error("The following arguments were not expected: '--minecraft' '1.2.3'",
                                CLIENT_USAGE))},
        LineCase{{"server", "run", "-m", "1.20.1"},
                 2,
                 Eq(""),
                 Eq(usage_error("The following arguments were not expected: '-m' '1.20.1'",
                                "server run [OPTIONS]"))},
        LineCase{
            {"--gen", "2", "game-versions"},
            2,
            Eq(""),
            Eq(usage_error("The following arguments were not expected: '--gen' '2'", "[COMMAND]"))},
        LineCase{{"client", "stray", "--bogus"},
                 2,
                 Eq(""),
                 Eq(usage_error("The following arguments were not expected: 'stray' '--bogus'",
                                CLIENT_USAGE))},
        LineCase{{"client", "--bogus", "-m", "1.20.1", "stray"},
                 2,
                 Eq(""),
                 Eq(usage_error("The following arguments were not expected: '--bogus' 'stray'",
                                CLIENT_USAGE))},
        LineCase{{"client", "-m", "1.20.1", "prism"},
                 2,
                 Eq(""),
                 Eq(usage_error("The following argument was not expected: 'prism'", CLIENT_USAGE))},
        LineCase{{"client", "-m", "1.20.1", "--", "-x"},
                 2,
                 Eq(""),
                 Eq(usage_error("The following argument was not expected: '-x'", CLIENT_USAGE))},
        LineCase{{"game-versions", "-sx"},
                 2,
                 Eq(""),
                 Eq(usage_error("The following argument was not expected: '-sx'",
                                "game-versions [OPTIONS]"))},
        // Neither a version nor a help flag hides a command that does not exist.
        LineCase{{"bogus", "-V"},
                 2,
                 Eq(""),
                 Eq(usage_error("The following argument was not expected: 'bogus'", "[COMMAND]"))},
        LineCase{{"-V", "bogus"},
                 2,
                 Eq(""),
                 Eq(usage_error("The following argument was not expected: 'bogus'", "[COMMAND]"))},
        LineCase{{"bogus", "--help"},
                 2,
                 Eq(""),
                 Eq(usage_error("The following argument was not expected: 'bogus'", "[COMMAND]"))},
        LineCase{{"client"},
                 2,
                 Eq(""),
                 Eq(usage_error("--minecraft-version is required", CLIENT_USAGE))},
        LineCase{{"client", "-m", "1.20.1", "-p", "True"},
                 2,
                 Eq(""),
                 Eq(usage_error(
                     "--generate-profile: invalid value 'True' [possible values: true, false]",
                     CLIENT_USAGE))}));

// Successful commands end with 0 and write only to standard output. Failed listings and
// installations end with 1, and their error line goes to standard output with standard error left
// empty.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CommandLineTest,
    ::testing::Values(
        LineCase{{"-V"}, 0, Eq("Quorvex Installer 0.5.0\n"), Eq("")},
        LineCase{{"help"}, 0, HasSubstr("\nCommands:\n  client, --client "), Eq("")},
        LineCase{{"server", "help"}, 0, HasSubstr("\nCommands:\n  run "), Eq("")},
        LineCase{{"intermediary-generations"},
                 0,
                 Eq("Latest Generation: 3\nStable Generation: 2\n"),
                 Eq("")},
        // After the error line of a failed listing or installation the status is 1.
        LineCase{{"intermediary-generations"},
                 1,
                 fetch_error_line(),
                 Eq(""),
                 {{META, "/v3/versions/intermediary_generations", 500}}},
        LineCase{{"loader-versions", "--gen", "2"},
                 1,
                 MatchesRegex("Using Intermediary Generation: 2\n"
                              "Error while running Quorvex Installer CLI: [^\n]*\n"),
                 Eq(""),
                 {{META, "/v3/versions/gen2/quilt-loader", 503}}},
        LineCase{{"game-versions"},
                 1,
                 fetch_error_line(),
                 Eq(""),
                 {{META, "/v3/versions/intermediary", 500}}},
        LineCase{{"client", "-m", "1.21"},
                 1,
                 Eq("Error while running Quorvex Installer CLI: Could not find Minecraft version "
                    "1.21 among supported versions!\n"),
                 Eq("")},
        LineCase{{"server", "-m", "1.20.1", "--loader-type", "quilt", "--loader-version", "0.1"},
                 1,
                 Eq("Error while running Quorvex Installer CLI: Could not find loader version: "
                    "0.1\n"),
                 Eq("")}));

}  // namespace
