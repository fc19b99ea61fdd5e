// The built installer against the local world: listings, installations, errors, and the
// progress bar on a pseudo-terminal.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/installer_process.hpp"
#include "support/process.hpp"
#include "support/terminal_screen.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

using testing_support::read_file;

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

// The three hosts the local world answers for, used to set routes and to find recorded requests.
constexpr std::string_view META = world::META;
constexpr std::string_view WEBSITE = world::WEBSITE;
constexpr std::string_view MAVEN = world::MAVEN;

// The whole standard output of a successful installation; tests compare against it for equality,
// so a single changed character fails them.
const std::string COMPLETION_NOTES =
    "Installation complete!\n"
    "Quorvex has been successfully installed.\n"
    "Most mods require that you also download the Quorvex Standard Libraries mod and place it in "
    "your mods "
    "folder.\n"
    "You can find it at https://modrinth.com/mod/kbt\n";
// Begins the one line that a failed command writes to standard output.
const std::string ERROR_PREFIX = "Error while running Quorvex Installer CLI: ";

// How standard error is connected in the child.
enum class Stderr {
  // Standard error goes to a file of its own, as do standard output and all of the child's output
  // in this mode.
  File,
  // Standard error goes to a pseudo-terminal while standard output still goes to a file.
  Terminal,
  // Standard output on the same terminal too, as in a shell; both show in the terminal's text.
  TerminalWithStdout,
};

// `status` stays -1 only if it is never set; every run sets it after `waitpid`.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;  // the file's or the terminal's text
};

// What the child's environment gets on top of this one.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs the installer with standard output in a file and standard error in a file or on a
// pseudo-terminal `columns` wide; `term` is TERM for the child (absent: unset).
Outcome run_installer(const Args& args, Stderr stderr_kind = Stderr::File,
                      std::optional<std::string> term = std::nullopt, unsigned short columns = 100,
                      const Environment& environment = {}) {
  // The process id together with a counter gives each call a folder of its own, across parallel
  // test processes and across calls within one test.
  static int counter = 0;
  const fs::path folder = fs::temp_directory_path() /
                          ("cli-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::create_directories(folder);
  const fs::path out_path = folder / "out";
  const fs::path err_path = folder / "err";

  // `storage` owns the strings that `argv` points into, so it has to outlive the `execv` call. The
  // first entry is the name the child sees as its own.
  std::vector<std::string> storage = {"quorvex-installer"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Stays -1 unless `forkpty` opens a terminal; it is closed after the wait only when it was
  // opened.
  int leader = -1;
  pid_t pid = -1;
  const bool on_terminal = stderr_kind != Stderr::File;
  // `forkpty` gives the child a new pseudo-terminal as its controlling terminal, with all three
  // standard streams on it, 30 rows by `columns` wide; the parent reads the child's output from
  // `leader`.
  if (on_terminal) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 30;
    pid = forkpty(&leader, nullptr, nullptr, &size);
  } else {
    pid = fork();
  }
  if (pid == 0) {
    // In the mode with both streams on the terminal, standard output is left on it; otherwise it
    // goes to the file.
    if (stderr_kind != Stderr::TerminalWithStdout) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
    }
    // Only in File mode is standard error moved off the terminal, or off the parent's standard
    // error after a plain `fork`.
    if (stderr_kind == Stderr::File) {
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, STDERR_FILENO);
    }
    // Set or unset in the child only, so the test process's own environment is left as it was.
    if (term) {
      setenv("TERM", term->c_str(), 1);
    } else {
      unsetenv("TERM");
    }
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    execv(QUORVEX_INSTALLER_BIN, argv.data());
    // Reached only when `execv` fails. `_exit` ends the forked copy without running the test
    // process's exit handlers or flushing its buffers a second time.
    _exit(127);
  }

  Outcome outcome;
  // The terminal is drained before `waitpid`. A child that writes more than the terminal's buffer
  // holds would otherwise block, and the wait would never return.
  if (on_terminal) {
    char buffer[4096];
    for (;;) {
      const ssize_t read_bytes = read(leader, buffer, sizeof buffer);
      // A read of zero bytes or less, which includes EIO once the child has closed the terminal,
      // means there is no more output to collect.
      if (read_bytes <= 0) break;  // EIO once the child has closed the terminal
      outcome.err.append(buffer, static_cast<std::size_t>(read_bytes));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (leader >= 0) close(leader);
  // Exit code, or 128 plus the signal number as a shell reports it; for example, SIGTERM (15)
  // gives 143.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (stderr_kind != Stderr::TerminalWithStdout) outcome.out = read_file(out_path);
  if (stderr_kind == Stderr::File) outcome.err = read_file(err_path);
  // The folder goes with its files, so repeated runs leave nothing in the temporary directory.
  fs::remove_all(folder);
  return outcome;
}

// A loader list in the metadata's JSON form, with builds counting down from 100 in the given order
// and every entry marked stable. For {"0.16.1-beta.1", "0.16.0"} the builds are 100 and 99.
std::string loader_list(const std::vector<std::string>& versions) {
  std::string body = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) body += ",";
    // Every field except the build number is copied into the JSON without escaping, so the
    // versions given here contain no quotes or backslashes.
    body += R"({"separator":".","build":)" + std::to_string(100 - i) +
            R"(,"maven":"net.fabricmc:fabric-loader:)" + versions[i] + R"(","version":")" +
            versions[i] + R"(","stable":true})";
  }
  return body + "]";
}

// A route that answers with `body` and leaves the other fields of `Route` at their defaults.
world::Route body_route(std::string body) {
  world::Route route;
  route.body = std::move(body);
  return route;
}

// A route that answers with `status` and no body set.
world::Route status_route(int status) {
  world::Route route;
  route.status = status;
  return route;
}

class CliTest : public testing_support::WorldSuite {
 protected:
  // A launcher folder as the official launcher leaves it.
  fs::path launcher_folder() {
    // Created under the test's own folder; each call recreates the profiles file with an empty
    // profile map.
    const fs::path folder = target_ / "minecraft";
    fs::create_directories(folder);
    std::ofstream(folder / "launcher_profiles.json") << R"({"profiles":{}})";
    return folder;
  }

  // True when any recorded request to `host` has `part` anywhere in its path; a substring match,
  // so a version folder such as "/b1.7.3-client/" is enough to find a request.
  bool requested(std::string_view host, std::string_view part) const {
    for (const auto& request : world_->requests()) {
      if (request.host == host && request.path.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // A client installation on a terminal, once it has asked for the version manifest, whose
  // reply the world holds until the test releases HELD_MANIFEST; none if the request never came.
  static constexpr std::string_view HELD_MANIFEST = "/mc-versions/version_manifest.json";
  // The route is held before the process starts, so the manifest request cannot be answered before
  // the test is ready. TERM is xterm, so a bar is drawn while the process waits.
  std::unique_ptr<testing_support::InstallerProcess> start_held_on_the_manifest() {
    world::Route held;
    held.held = true;
    world_->set_route(WEBSITE, HELD_MANIFEST, held);
    auto installer = std::make_unique<testing_support::InstallerProcess>(
        Args{"client", "-m", "1.20.1", "-d", launcher_folder().string()},
        testing_support::InstallerProcess::Options{
            QUORVEX_INSTALLER_BIN, target_.path(), {{"TERM", "xterm"}}, true});
    // Returns once the world has recorded the manifest request; it returns false when the request
    // never came.
    const bool asked = world_->wait_for([&](const std::vector<world::Request>& requests) {
      return std::any_of(requests.begin(), requests.end(), [&](const world::Request& request) {
        return request.host == WEBSITE && request.path == HELD_MANIFEST;
      });
    });
    // With no request to wait on, nothing would show that the process is held, so the caller gets
    // null and fails its ASSERT.
    if (!asked) return nullptr;
    return installer;
  }

  // Each test's launcher folders and outputs live here.
  testing_support::TestFolder target_{"cli-install"};
};

// ---- Listings ----

TEST_F(CliTest, IntermediaryGenerationsPrintsLatestAndStable) {
  const Outcome run = run_installer({"intermediary-generations"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Latest Generation: 3\nStable Generation: 2\n");
  EXPECT_EQ(run.err, "");
}

struct ListingCase {
  Args args;
  std::string expected;
};

class LoaderListingTest : public CliTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(LoaderListingTest, PrintsTheLatestEntryAndTheTakenVersions) {
  // The Fabric list is replaced by one whose newest entry is a beta. The first case shows it as
  // the latest but lists it among the available versions only with `-b`.
  world_->set_route(META, "/v3/versions/fabric-loader",
                    body_route(loader_list({"0.16.1-beta.1", "0.16.0", "0.15.11"})));
  // An empty Quilt list for generation 1 gives "<not available>" as the latest and an empty line
  // for the available versions.
  world_->set_route(META, "/v3/versions/gen1/quilt-loader", body_route("[]"));
  const Outcome run = run_installer(GetParam().args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, GetParam().expected);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderListingTest,
    ::testing::Values(
        ListingCase{{"loader-versions"},
                    "Latest Fabric Loader version: 0.16.1-beta.1\nAvailable Fabric Loader "
                    "versions:\n0.16.0 0.15.11 \n"},
        ListingCase{
            {"--list-loader-versions", "-b"},
            "Latest Fabric Loader version: 0.16.1-beta.1\nAvailable Fabric Loader versions:\n"
            "0.16.1-beta.1 0.16.0 0.15.11 \n"},
        ListingCase{{"loader-versions", "--loader-type", "quilt", "--gen", "2"},
                    "Using Intermediary Generation: 2\nLatest Quilt Loader version: 0.27.0-beta.1\n"
                    "Available Quilt Loader versions:\n0.26.3 0.26.1 \n"},
        ListingCase{
            {"loader-versions", "--loader-type", "QUILT", "--generation", "1"},
            "Using Intermediary Generation: 1\nLatest Quilt Loader version: <not available>\n"
            "Available Quilt Loader versions:\n\n"}));

TEST_F(CliTest, LoaderListingFailsWhenEitherListFails) {
  // The Quilt list fails although Fabric was asked for, so the listing fetches both lists and
  // fails when either one fails.
  world_->set_route(META, "/v3/versions/quilt-loader", status_route(500));
  const Outcome run = run_installer({"loader-versions", "--loader-type", "fabric"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, StartsWith(ERROR_PREFIX));
  EXPECT_THAT(run.out, Not(HasSubstr("Loader version")));
  // The first newline being the last character means standard output is exactly one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line only:\n" << run.out;
}

// Each version is followed by a space, the trailing one included, as the listing prints them.
const std::string RELEASES =
    "1.20.1 1.20 1.19.4 1.18.2 1.16.5 1.14.4 1.12.2 1.8.9 1.7.10 1.6.4 1.2.5 ";

class GameListingTest : public CliTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(GameListingTest, ListsSupportedVersionsBySwitch) {
  const Outcome run = run_installer(GetParam().args);
  EXPECT_EQ(run.status, 0);
  // A generation option puts a line of its own first; it is cut off, so every case compares only
  // the listing.
  const bool with_generation = run.out.starts_with("Using Intermediary Generation: ");
  const std::string listing = with_generation ? run.out.substr(run.out.find('\n') + 1) : run.out;
  EXPECT_EQ(listing, "Available Minecraft versions:\n\n" + GetParam().expected + "\n");
}

// inf-20100618 and c0.30_01c have no intermediary entry: never listed. Pending versions only
// with both switches.
INSTANTIATE_TEST_SUITE_P(
    Cases, GameListingTest,
    ::testing::Values(
        ListingCase{{"game-versions"}, RELEASES},
        ListingCase{{"game-versions", "-s"},
                    "23w31a 1.20.1 1.20.1-rc1 1.20 1.19.4 1.18.2 1.16.5 1.14.4 1.14 Pre-Release 5 "
                    "18w50a 1.12.2 "
                    "1.8.9 1.7.10 1.6.4 13w16a 1.2.5 "},
        ListingCase{{"minecraft-versions", "--show-historical"},
                    RELEASES + "b1.8.1 b1.7.3 b1.6.6 b1.3_01 b1.0 a1.2.6 a1.1.2_01 a1.0.4 "},
        ListingCase{
            {"--list-minecraft-versions", "-s", "--show-historical"},
            "23w31a 1.20.2-pre1 1.20.1 1.20.1-rc1 1.20 23w18a 1.19.4 1.18.2 1.16.5 1.14.4 19w14b "
            "1.14 Pre-Release 5 18w50a 1.12.2 1.8.9 1.7.10 1.6.4 13w16a 1.2.5 b1.8.1 b1.7.3 b1.6.6 "
            "b1.3_01 b1.0 a1.2.6 a1.1.2_01 a1.0.4 "},
        ListingCase{{"game-versions", "--gen", "3", "-s"},
                    "23w40a 23w31a 1.20.1 1.20.1-rc1 1.20 1.19.4 1.18.2 1.16.5 1.14.4 1.14 "
                    "Pre-Release 5 18w50a "
                    "1.12.2 1.8.9 1.7.10 1.6.4 13w16a 1.2.5 "}));

TEST_F(CliTest, GameListingWithAGenerationPrintsItFirstAndAsksThatGeneration) {
  // Generation 1 has no 1.20.1 entry, so that release must not show in the listing.
  const Outcome run = run_installer({"game-versions", "--gen", "1"});
  EXPECT_THAT(run.out,
              StartsWith("Using Intermediary Generation: 1\nAvailable Minecraft versions:\n\n"));
  // Both the manifest and the intermediary list are requested under the generation's own paths.
  EXPECT_TRUE(requested(WEBSITE, "/mc-versions/gen1/version_manifest.json"));
  EXPECT_TRUE(requested(META, "/v3/versions/gen1/intermediary"));
  EXPECT_THAT(run.out, Not(HasSubstr(" 1.20.1 ")));
}

TEST_F(CliTest, GameListingPrintsOnlyTheErrorWhenAFetchFails) {
  // The intermediary list fails; the heading "Available" must not appear before the error line.
  world_->set_route(META, "/v3/versions/intermediary", status_route(503));
  const Outcome run = run_installer({"game-versions"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, StartsWith(ERROR_PREFIX));
  EXPECT_THAT(run.out, Not(HasSubstr("Available")));
}

// ---- Installations ----

TEST_F(CliTest, ClientInstallWritesBothVersionsAndPrintsTheCompletionNotes) {
  const fs::path launcher = launcher_folder();
  // Runs without a terminal, so standard error must stay empty.
  const Outcome run = run_installer({"client", "-m", "1.20.1", "-d", launcher.string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, COMPLETION_NOTES);
  EXPECT_EQ(run.err, "") << "no bar and no progress lines without a terminal";
  // The intermediary version folder, "1.20.1-gen2", and the loader's version folder are both
  // written; Vrel's jar sits in the loader's folder.
  EXPECT_TRUE(fs::exists(launcher / "versions/1.20.1-gen2/1.20.1-gen2.json"));
  EXPECT_TRUE(fs::exists(launcher /
                         "versions/fabric-loader-0.16.0-1.20.1/fabric-loader-0.16.0-1.20.1.json"));
  EXPECT_TRUE(fs::exists(launcher / "versions/fabric-loader-0.16.0-1.20.1/vrel.jar"));
}

struct LookupCase {
  Args args;
  // When this is empty, the run must succeed and print the completion notes; otherwise it holds
  // the error text that follows the prefix.
  std::string expected_out;    // empty: the completion notes
  std::string requested_part;  // a part of a metadata path that the install must have asked
};

class VersionLookupTest : public CliTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(VersionLookupTest, FindsTheEntryForTheSideOrExplainsWhyNot) {
  Args args = GetParam().args;
  args.push_back("-d");
  args.push_back(launcher_folder().string());
  // The launcher folder is appended, so each case lists only the arguments that decide the lookup.
  const Outcome run = run_installer(args);
  // After the error line the status is 1, so a script does not carry on as if it had installed.
  EXPECT_EQ(run.status, GetParam().expected_out.empty() ? 0 : 1);
  if (GetParam().expected_out.empty()) {
    EXPECT_EQ(run.out, COMPLETION_NOTES);
  } else {
    // A generation option puts its line first.
    EXPECT_THAT(run.out, EndsWith(ERROR_PREFIX + GetParam().expected_out + "\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("Installation complete!")));
  }
  // An empty `requested_part` skips the request check; the cases that fail leave it empty.
  if (!GetParam().requested_part.empty()) {
    EXPECT_TRUE(requested(META, GetParam().requested_part)) << GetParam().requested_part;
  }
}

// The cases cover: entries that exist for one side only, a version name that must match its case
// exactly (B1.7.3 fails), a loader type whose case does not matter (QUILT, Quilt), and loader
// versions that must name a listed entry ("Latest" and the empty string fail).
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionLookupTest,
    ::testing::Values(
        LookupCase{{"client", "-m", "b1.7.3"}, "", "/b1.7.3-client/"},
        LookupCase{{"prism", "-m", "b1.7.3", "-z", "false"}, "", "/b1.7.3-client/"},
        LookupCase{{"client", "-m", "a1.2.6", "--loader-version", "0.15.11"},
                   "",
                   "/a1.2.6-client/0.15.11/"},
        LookupCase{{"client", "-m", "b1.6.6"},
                   "Cannot install b1.6.6 for the client! This version is server-only!",
                   ""},
        LookupCase{{"prism", "-m", "b1.3_01"},
                   "Cannot install b1.3_01 for the client! This version is server-only!",
                   ""},
        LookupCase{{"server", "-m", "a1.2.6"},
                   "Cannot install a1.2.6 for the server! This version is client-only!",
                   ""},
        LookupCase{{"client", "-m", "inf-20100618"},
                   "Could not find Minecraft version inf-20100618 among supported versions!",
                   ""},
        LookupCase{{"client", "-m", "B1.7.3"},
                   "Could not find Minecraft version B1.7.3 among supported versions!",
                   ""},
        LookupCase{{"client", "-m", "1.21"},
                   "Could not find Minecraft version 1.21 among supported versions!",
                   ""},
        LookupCase{{"client", "-m", "1.20.1", "--gen", "1"},
                   "Could not find Minecraft version 1.20.1 among supported versions!",
                   ""},
        LookupCase{{"client", "-m", "1.20.1", "--loader-type", "QUILT"},
                   "",
                   "/quilt-loader/1.20.1/0.27.0-beta.1/"},
        LookupCase{
            {"client", "-m", "1.20.1", "--loader-type", "Quilt", "--loader-version", "0.26.3"},
            "",
            "/quilt-loader/1.20.1/0.26.3/"},
        LookupCase{{"client", "-m", "1.20.1", "--loader-version", "Latest"},
                   "Could not find loader version: Latest",
                   ""},
        LookupCase{{"client", "-m", "1.20.1", "--loader-version", ""},
                   "Could not find loader version: ",
                   ""}));

TEST_F(CliTest, ServerLookupTakesTheServerEntry) {
  // `server` with b1.7.3 has to pick the server entry of the version.
  const Outcome run =
      run_installer({"server", "-m", "b1.7.3", "-d", (target_ / "server").string()});
  // The world serves no server jar for so old a version: the lookup succeeds and the
  // installation then fails with its error line.
  EXPECT_EQ(run.out, ERROR_PREFIX + "Version does not have download for side server\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(requested(META, "/b1.7.3-server/")) << run.out;
  EXPECT_FALSE(requested(META, "/b1.7.3-client/"));
}

TEST_F(CliTest, LoaderVersionIsJudgedOnlyAfterEveryListWasFetched) {
  const Outcome run = run_installer(
      {"client", "-m", "1.20.1", "--loader-version", "9.9.9", "-d", launcher_folder().string()});
  EXPECT_EQ(run.out, ERROR_PREFIX + "Could not find loader version: 9.9.9\n");
  // Each list is fetched exactly once even though the loader version turns out unknown: the
  // version is checked only once all lists are in.
  EXPECT_EQ(world_->count(WEBSITE, "/mc-versions/version_manifest.json"), 1u);
  EXPECT_EQ(world_->count(META, "/v3/versions/intermediary"), 1u);
  EXPECT_EQ(world_->count(META, "/v3/versions/fabric-loader"), 1u);
  EXPECT_EQ(world_->count(META, "/v3/versions/quilt-loader"), 1u);
}

TEST_F(CliTest, ANetworkFailureIsReportedBeforeABadLoaderVersion) {
  // The manifest fails while the loader version is also bad. The network error is reported first,
  // and the loader list is never requested.
  world_->set_route(WEBSITE, "/mc-versions/version_manifest.json", status_route(500));
  const Outcome run = run_installer(
      {"client", "-m", "1.20.1", "--loader-version", "9.9.9", "-d", launcher_folder().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, StartsWith(ERROR_PREFIX));
  EXPECT_THAT(run.out, HasSubstr("version_manifest.json"));
  EXPECT_THAT(run.out, Not(HasSubstr("loader version")));
  EXPECT_FALSE(requested(META, "/v3/versions/fabric-loader"));
}

TEST_F(CliTest, AnEmptyLoaderListHasNoLatestVersion) {
  // An empty Fabric list leaves no version to take, so the run fails with its own message.
  world_->set_route(META, "/v3/versions/fabric-loader", body_route("[]"));
  const Outcome run = run_installer({"client", "-m", "1.20.1", "-d", launcher_folder().string()});
  EXPECT_EQ(run.out, ERROR_PREFIX + "Failed to find loader version in list\n");
}

// ---- Progress on a terminal ----

TEST_F(CliTest, OnATerminalTheNotesAndProgressLinesShowAboveTheBarInOrder) {
  const fs::path launcher = launcher_folder();
  // Both notes that these switches bring must appear above the first progress line, in this order.
  const Outcome run = run_installer(
      {"client", "-m", "1.20.1", "-d", launcher.string(), "-p", "false", "--exclude-vrel"},
      Stderr::Terminal, "xterm-256color");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, COMPLETION_NOTES);
  const std::string& screen = run.err;
  // On the terminal a newline shows as "\r\n", because the terminal translates output newlines.
  const std::size_t profile_note = screen.find("Not generating profile entry.\r\n");
  const std::size_t vrel_note = screen.find("Not installing Vrel.\r\n");
  const std::size_t first_action_line = screen.find("Installing client for 1.20.1");
  ASSERT_NE(profile_note, std::string::npos) << screen;
  ASSERT_NE(vrel_note, std::string::npos) << screen;
  ASSERT_NE(first_action_line, std::string::npos) << screen;
  EXPECT_LT(profile_note, vrel_note);
  EXPECT_LT(vrel_note, first_action_line);
  // The SGR sequence for a green foreground.
  EXPECT_THAT(screen, HasSubstr("\x1b[32m"));  // the filled part
  EXPECT_THAT(screen, HasSubstr("] [0%] "));
  EXPECT_THAT(screen, HasSubstr("] [100%] "));
  // Carriage return and erase to the end of the line: the bar's last line is left blank.
  EXPECT_THAT(screen, EndsWith("\r\x1b[K")) << "the bar is cleared at the end";
  EXPECT_FALSE(fs::exists(launcher / "versions/fabric-loader-0.16.0-1.20.1/vrel.jar"));
}

TEST_F(CliTest, WithoutAUsableTerminalNothingIsDrawn) {
  // TERM=dumb and an unset TERM both count as a terminal that cannot draw, so standard error stays
  // empty even on a terminal.
  for (const std::optional<std::string>& term :
       {std::optional<std::string>("dumb"), std::optional<std::string>()}) {
    const Outcome run = run_installer(
        {"client", "-m", "1.20.1", "-d", launcher_folder().string(), "--exclude-vrel"},
        Stderr::Terminal, term);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, COMPLETION_NOTES);
    EXPECT_EQ(run.err, "") << "TERM=" << term.value_or("(unset)");
  }
}

TEST_F(CliTest, AFailureAfterProgressKeepsTheLinesClearsTheBarAndPrintsTheError) {
  // The Vrel jar is fetched after the first progress lines; its connection breaks half-way.
  world::Route broken;
  // The connection closes part-way through the body, so the download fails after progress lines
  // have already been written.
  broken.drop_mid_body = true;
  world_->set_route(MAVEN, "/api/maven/latest/file/releases/net/quorvexmc/vrel", broken);
  const Outcome run = run_installer({"client", "-m", "1.20.1", "-d", launcher_folder().string()},
                                    Stderr::Terminal, "xterm");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, StartsWith(ERROR_PREFIX));
  // Exactly one line on standard output: the error line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  EXPECT_THAT(run.err, HasSubstr("Installing client for 1.20.1"));
  EXPECT_THAT(run.err, EndsWith("\r\x1b[K"));
  // The error line goes to standard output only, never to the terminal that shows the bar.
  EXPECT_THAT(run.err, Not(HasSubstr("Error while running")));
}

// The files that the debug log in `log` names as written, as often as it names them.
std::map<std::string, int> written_files(const std::string& log) {
  // Counts each path that follows ": Wrote " in the log; a path logged twice gets a count of 2.
  std::map<std::string, int> files;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(": Wrote ");
    // Eight characters, the length of ": Wrote ", are skipped to reach the path.
    if (at != std::string::npos) ++files[line.substr(at + 8)];
  }
  return files;
}

// The instance archive first holds its place as an empty file; only the archive is logged.
TEST_F(CliTest, TheDebugLogNamesEachWrittenFileOnce) {
  const fs::path output = target_ / "instances";
  // A launcher installation and an instance archive, both checked for duplicate log records of
  // written files.
  for (const Args& args : {Args{"client", "-m", "1.20.1", "-d", launcher_folder().string()},
                           Args{"prism", "-m", "1.20.1", "-d", output.string(), "-z", "true"}}) {
    const Outcome run =
        run_installer(args, Stderr::File, std::nullopt, 100, {{"QUORVEX_INSTALLER_LOG", "debug"}});
    EXPECT_EQ(run.status, 0) << run.out;
    const std::map<std::string, int> files = written_files(run.err);
    EXPECT_FALSE(files.empty()) << run.err;
    for (const auto& [file, times] : files) EXPECT_EQ(times, 1) << file;
    // For the archive target, the archive itself must be among the files logged as written.
    if (args[0] == "prism") {
      EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const auto& file) {
        return file.first.ends_with(".zip");
      })) << run.err;
    }
  }
}

class LinesBesideTheBarTest : public CliTest, public ::testing::WithParamInterface<Environment> {};

// The generation line (standard output) and log records (standard error) are written while the
// bar stands on the last line of the terminal; the bar spans the whole width, so text written
// after it would start a line of its own and leave the bar above it.
TEST_P(LinesBesideTheBarTest, LeaveNoBarTextOnTheScreen) {
  // A narrow width, so a line that reaches the bar's position would wrap.
  constexpr unsigned short COLUMNS = 70;
  const Outcome run =
      run_installer({"client", "-m", "1.20.1", "--gen", "2", "-d", launcher_folder().string()},
                    Stderr::TerminalWithStdout, "xterm", COLUMNS, GetParam());
  EXPECT_EQ(run.status, 0);
  ASSERT_THAT(run.err, HasSubstr("] [0%] ")) << "the bar was drawn";
  // Turns the raw terminal text into the lines of a screen COLUMNS wide.
  const std::vector<std::string> screen = testing_support::screen_lines(run.err, COLUMNS);
  const auto generation_line =
      std::find(screen.begin(), screen.end(), "Using Intermediary Generation: 2");
  EXPECT_NE(generation_line, screen.end()) << run.err;
  // No line holds "%]", which would be what is left of a bar.
  for (const std::string& line : screen) EXPECT_THAT(line, Not(HasSubstr("%]")));
  EXPECT_NE(std::find(screen.begin(), screen.end(), "Installation complete!"), screen.end());
}

// The same run without and with debug log records written beside the bar.
INSTANTIATE_TEST_SUITE_P(Logs, LinesBesideTheBarTest,
                         ::testing::Values(Environment{},
                                           Environment{{"QUORVEX_INSTALLER_LOG", "debug"}}));

// The log at debug level tells what was asked of which server, what was written, and what was
// chosen.
TEST_F(CliTest, TheDebugLogNamesEveryRequestAndEveryWrittenFile) {
  const fs::path launcher = launcher_folder();
  const Outcome run =
      run_installer({"client", "-m", "1.20.1", "-d", launcher.string()}, Stderr::File, std::nullopt,
                    100, {{"QUORVEX_INSTALLER_LOG", "debug"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, COMPLETION_NOTES);
  ASSERT_FALSE(world_->requests().empty());
  for (const auto& request : world_->requests()) {
    // Each request the world recorded shows in the log with its full URL and status 200.
    EXPECT_THAT(run.err, HasSubstr(fmt::format("GET https://{}{}: status 200, ", request.host,
                                               request.path)));
  }
  for (const char* file :
       {"versions/1.20.1-gen2/1.20.1-gen2.json", "versions/fabric-loader-0.16.0-1.20.1/vrel.jar",
        "launcher_profiles.json"}) {
    // The paths are logged in full, under the launcher folder.
    EXPECT_THAT(run.err, HasSubstr("Wrote " + (launcher / file).string() + "\n"));
  }
  EXPECT_THAT(run.err, HasSubstr("Fabric loader 0.16.0"));
  EXPECT_THAT(run.err, HasSubstr("Stable intermediary generation 2\n"));
  EXPECT_THAT(run.err, HasSubstr("launcher profile Quorvex Gen2 Fabric 1.20.1\n"));
  // At the default level none of it shows.
  EXPECT_EQ(run_installer({"client", "-m", "1.20.1", "-d", launcher.string()}).err, "");
}

struct ColourCase {
  std::optional<std::string> no_color;  // absent: unset
  bool coloured;
};

class BarColourTest : public CliTest, public ::testing::WithParamInterface<ColourCase> {};

// NO_COLOR counts only when it is set and not empty; its value does not matter.
TEST_P(BarColourTest, NoColorSetAndNotEmptyDrawsTheBarWithoutColour) {
  Environment environment;
  if (GetParam().no_color) environment.emplace_back("NO_COLOR", *GetParam().no_color);
  const Outcome run = run_installer({"client", "-m", "1.20.1", "-d", launcher_folder().string()},
                                    Stderr::Terminal, "xterm-256color", 100, environment);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, COMPLETION_NOTES);
  EXPECT_THAT(run.err, HasSubstr("] [100%] "));
  // "\x1b[3" starts every SGR foreground colour sequence; a bar without colour writes none of
  // them.
  EXPECT_EQ(run.err.find("\x1b[3") != std::string::npos, GetParam().coloured) << run.err;
}

// Unset and empty both keep the colour; "1" and "true" both drop it.
INSTANTIATE_TEST_SUITE_P(Cases, BarColourTest,
                         ::testing::Values(ColourCase{std::nullopt, true}, ColourCase{"", true},
                                           ColourCase{"1", false}, ColourCase{"true", false}));

struct WidthCase {
  unsigned short columns;
  bool bar_shown;
};

class NarrowTerminalTest : public CliTest, public ::testing::WithParamInterface<WidthCase> {};

// A redraw wider than the terminal would wrap and leave a line behind each time.
TEST_P(NarrowTerminalTest, TheBarFitsTheWidthOrIsLeftOutWhileTheLinesStillShow) {
  const Outcome run = run_installer({"client", "-m", "1.20.1", "-d", launcher_folder().string()},
                                    Stderr::Terminal, "xterm", GetParam().columns);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, COMPLETION_NOTES);
  EXPECT_THAT(run.err, HasSubstr("Installing client for 1.20.1"));
  EXPECT_EQ(run.err.find("%]") != std::string::npos, GetParam().bar_shown) << run.err;
  // No redraw of the bar may be wider than the terminal, or each redraw would wrap and leave a
  // line behind.
  EXPECT_LE(testing_support::widest_bar_redraw(run.err), GetParam().columns) << run.err;
  EXPECT_THAT(run.err, EndsWith("\r\x1b[K"));
}

INSTANTIATE_TEST_SUITE_P(Widths, NarrowTerminalTest,
                         ::testing::Values(WidthCase{4, false}, WidthCase{10, false},
                                           WidthCase{11, true}, WidthCase{16, true},
                                           WidthCase{30, true}));

// While the installation waits for a reply, with the bar ticking on a terminal, it uses next to
// no processor time. The world holds the first reply; the installer's own processor time is
// read once the request has arrived and again a few seconds later. A busy machine can only
// make the installer use less in that span, never more.
TEST_F(CliTest, AWaitingInstallationUsesNextToNoCpu) {
  // Waits until the held manifest request has arrived, so the span that is measured falls entirely
  // within the wait.
  const std::unique_ptr<testing_support::InstallerProcess> started = start_held_on_the_manifest();
  ASSERT_TRUE(started) << "the installation never asked for the version manifest";
  testing_support::InstallerProcess& installer = *started;

  constexpr double span_seconds = 3;
  const double before = testing_support::cpu_seconds(installer.pid());
  // An empty result means the process was still running when the span ended, as it should be while
  // its reply is held.
  EXPECT_FALSE(installer.wait_for_end(std::chrono::seconds(int(span_seconds))))
      << "the installation ended while its reply was held";
  const double used = testing_support::cpu_seconds(installer.pid()) - before;
  // Released only after the second reading, so the measured span holds nothing but waiting.
  world_->release(WEBSITE, HELD_MANIFEST);

  // Once the reply is released, the installation must go on to a normal end.
  EXPECT_EQ(installer.wait_for_end(std::chrono::seconds(300)), 0);
  EXPECT_EQ(installer.out(), COMPLETION_NOTES);
  EXPECT_THAT(installer.terminal_text(), HasSubstr("%]")) << "the bar was never drawn";
  std::cout << "waiting " << span_seconds << " s for a reply cost " << used
            << " s of processor time\n";
  RecordProperty("cpu_seconds_waiting", std::to_string(used));
  // Five percent of three seconds: 0.15 s of processor time at most.
  EXPECT_LT(used, 0.05 * span_seconds) << "more than 5% of a core";
}

struct InterruptionCase {
  const char* label;
  int signal;
  // When true, the Ctrl-C byte is written to the terminal, which turns it into SIGINT, and the
  // signal field must then be SIGINT.
  bool typed;  // Ctrl-C on the terminal, which echoes it, rather than a signal sent to the pid
};

void PrintTo(const InterruptionCase& c, std::ostream* out) { *out << c.label; }

class InterruptionTest : public CliTest, public ::testing::WithParamInterface<InterruptionCase> {};

// The signal ends the installation while the bar stands on the terminal, waiting for a held
// reply; the shell's prompt that follows must not land after a bar.
TEST_P(InterruptionTest, ClearsTheBarBeforeTheProcessEnds) {
  const std::unique_ptr<testing_support::InstallerProcess> started = start_held_on_the_manifest();
  ASSERT_TRUE(started) << "the installation never asked for the version manifest";
  testing_support::InstallerProcess& installer = *started;

  if (GetParam().typed) {
    // "\x03" is the Ctrl-C byte, which the terminal turns into SIGINT.
    installer.type("\x03");
  } else {
    installer.signal(GetParam().signal);
  }
  const std::optional<int> status = installer.wait_for_end(std::chrono::seconds(60));
  // Released after the end, so that the world is not left with a held route.
  world_->release(WEBSITE, HELD_MANIFEST);

  // 128 plus the signal: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP.
  EXPECT_EQ(status, 128 + GetParam().signal);
  const std::string& text = installer.terminal_text();
  ASSERT_THAT(text, HasSubstr("] [0%] ")) << "the bar was drawn";
  const std::vector<std::string> screen = testing_support::screen_lines(text, 100);
  for (const std::string& line : screen) EXPECT_THAT(line, Not(HasSubstr("%]"))) << text;
  // The last screen line is empty, so the next prompt does not start after leftover text.
  EXPECT_EQ(screen.back(), "") << "the prompt that follows starts on an empty line: " << text;
}

// The fourth argument names each case by its label, e.g.
// "Signals/InterruptionTest.ClearsTheBarBeforeTheProcessEnds/CtrlC".
INSTANTIATE_TEST_SUITE_P(Signals, InterruptionTest,
                         ::testing::Values(InterruptionCase{"CtrlC", SIGINT, true},
                                           InterruptionCase{"Term", SIGTERM, false},
                                           InterruptionCase{"HangUp", SIGHUP, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
