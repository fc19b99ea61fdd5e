// The built installer under the faults of a real machine: installations killed at random
// moments and then run again, installations stopped by a signal, and many client installations
// into one launcher folder at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/installer_process.hpp"
#include "support/world_suite.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::InstallerProcess;
using testing_support::read_file;
using Json = nlohmann::ordered_json;

// Text that a successful run prints; each of the concurrent client runs must show it.
constexpr auto COMPLETION = "Installation complete!";
// The user's own profile "mine" and an unrelated top-level field "x": every check expects both to
// survive each run, killed or finished, so the installer has to merge into the file rather than
// replace it.
constexpr auto USERS_PROFILES = R"({"profiles":{"mine":{"name":"mine","type":"custom"}},"x":1})";
constexpr auto RUN_LIMIT = std::chrono::seconds(120);
// Each test kills eight runs and lets each be followed by a full run, so with the timing run the
// installer starts 17 times.
constexpr int KILLS = 8;
constexpr auto SERVER_JAR_1_20_1 =
    "/v1/objects/8d288e883c190974314ad7c8237d862c7d32047d/server.jar";

// Only the folder's own entries, not its subfolders, and only their names; files ending in ".part"
// count as temporaries.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".part") names.push_back(entry.path().filename());
  }
  return names;
}

// Unlike temporaries_in, this walks the whole tree and returns full paths, so a temporary left in
// a subfolder also shows.
std::vector<std::string> temporaries_below(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".part") names.push_back(entry.path());
  }
  return names;
}

class InterruptedInstallTest : public testing_support::WorldSuite {
 protected:
  InstallerProcess start(const std::vector<std::string>& args) {
    return InstallerProcess(args, {QUORVEX_INSTALLER_BIN, folder_.path(), {}, false});
  }

  // The run's output once it has ended by itself.
  std::string run_to_end(const std::vector<std::string>& args) {
    InstallerProcess installer = start(args);
    // An empty optional means the run had not ended within RUN_LIMIT, which fails the comparison
    // with 0 just as a non-zero status does.
    const std::optional<int> status = installer.wait_for_end(RUN_LIMIT);
    EXPECT_EQ(status, 0) << installer.out();
    return installer.out();
  }

  // Kills runs of `args` after random parts of the time that a whole run takes, each run after
  // `prepare`; `check` looks at what each kill left, and again after a run that was let finish.
  void kill_at_random_moments(const std::vector<std::string>& args,
                              const std::function<void()>& prepare,
                              const std::function<void(bool killed)>& check) {
    prepare();
    const auto begin = std::chrono::steady_clock::now();
    run_to_end(args);
    // One uninterrupted run, after the same prepare, sets the scale for the kill moments: with a
    // whole run of 2 s and a drawn part of 0.25, the kill comes after 500 ms.
    const auto whole_run = std::chrono::steady_clock::now() - begin;
    // The seed goes into every trace, so a failing kill reports the sequence of moments it came
    // from.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> part(0.0, 1.0);
    for (int kill = 0; kill < KILLS; ++kill) {
      const auto moment =
          std::chrono::duration_cast<std::chrono::microseconds>(whole_run) * part(random);
      SCOPED_TRACE(testing::Message()
                   << "seed " << seed << ", kill after " << moment.count() / 1000 << " ms");
      prepare();
      {
        InstallerProcess installer = start(args);
        std::this_thread::sleep_for(moment);
        installer.kill_now();
      }
      // The same checks run after the kill and again after a run that follows it, so a later run
      // must complete whatever the kill left.
      check(true);
      run_to_end(args);
      check(false);
    }
  }

  testing_support::TestFolder folder_{"interrupted-install"};
};

TEST_F(InterruptedInstallTest, AKilledClientInstallationNeverCorruptsTheProfileFile) {
  const fs::path launcher = folder_ / "launcher";
  const fs::path file = launcher / "launcher_profiles.json";
  testing_support::write_file(file, USERS_PROFILES);

  // Nothing is reset between runs: the profile file keeps every earlier run's result, and the
  // user's entries must outlast all of them.
  kill_at_random_moments(
      {"client", "-m", "1.20.1", "-d", launcher.string()}, [] {},
      [&](bool killed) {
        Json document;
        // A failed assertion here only leaves the lambda; the file's text is printed so a corrupt
        // state can be seen.
        ASSERT_NO_THROW(document = Json::parse(read_file(file))) << read_file(file);
        EXPECT_TRUE(document["profiles"].contains("mine"));
        EXPECT_EQ(document["x"], 1);
        // A kill may leave the new profile missing or a temporary behind; only a finished run must
        // show the profile and no ".part" files.
        if (!killed) {
          EXPECT_TRUE(document["profiles"].contains("Quorvex Gen2 Fabric 1.20.1"));
          EXPECT_THAT(temporaries_in(launcher), testing::IsEmpty());
        }
      });
}

TEST_F(InterruptedInstallTest, AKilledServerInstallationIsCompletedBeforeJavaStarts) {
  const fs::path server = folder_ / "server";
  const fs::path record = folder_ / "java-record";
  // Appends what it found to the record and ends at once, as a server that stops would.
  const fs::path java = folder_ / "java";
  testing_support::write_file(java, "#!/bin/sh\nif [ -f server.jar ]; then echo with >> '" +
                                        record.string() + "'; else echo without >> '" +
                                        record.string() + "'; fi\n");
  // Owner read, write and execute, so the script can be started.
  fs::permissions(java, fs::perms::owner_all);
  // A slow server jar widens the moment between the launcher jar and the game, where a kill
  // leaves an installation that only looks complete.
  world::Route slow;
  slow.delay = std::chrono::milliseconds(400);
  world_->set_route("piston-data.mojang.com", SERVER_JAR_1_20_1, slow);

  kill_at_random_moments(
      {"server", "-m", "1.20.1", "-d", server.string(), "--exclude-vrel", "run", "--java",
       java.string()},
      [&] {
        // Both jars are removed before every run, so each run has to fetch them again; the error
        // code keeps a missing file from throwing.
        std::error_code ignored;
        fs::remove(server / "server.jar", ignored);
        fs::remove(server / "fabric-server-launch.jar", ignored);
      },
      [&](bool killed) {
        // The record collects every start of java across all runs: none of them, killed or not,
        // may have started it without the game's jar.
        EXPECT_THAT(read_file(record), testing::Not(HasSubstr("without")));
        if (!killed) {
          // After a finished run, the last start must have found the jar.
          EXPECT_THAT(read_file(record), testing::EndsWith("with\n"));
          EXPECT_THAT(temporaries_in(server), testing::IsEmpty());
        }
      });
}

struct StopCase {
  const char* label;
  int signal;
};

// Lets the test output show the label instead of the struct's bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StoppedInstallTest : public InterruptedInstallTest,
                           public testing::WithParamInterface<StopCase> {};

// Stopped while the game's jar is half downloaded, the installer takes its temporary with it and
// ends as the signal would have ended it (a shell then shows 130 for Ctrl-C).
TEST_P(StoppedInstallTest, LeavesNoTemporaryAndEndsAsTheSignalWould) {
  const fs::path server = folder_ / "server";
  world::Route slow;
  // The 317-byte fixture then takes many seconds, long after the signal has come.
  slow.bytes_per_second = 20;
  world_->set_route("piston-data.mojang.com", SERVER_JAR_1_20_1, slow);
  InstallerProcess installer = start({"server", "-m", "1.20.1", "-d", server.string()});
  const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  // Polls every 10 ms until a ".part" file shows that the game's jar is being downloaded; the loop
  // fails if the deadline passes or the installer has already ended.
  while (!fs::exists(server) || temporaries_in(server).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << installer.out();
    ASSERT_TRUE(installer.running()) << installer.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  installer.signal(GetParam().signal);

  // A shell's convention for a process ended by a signal: SIGINT (2) gives 130, SIGTERM (15) gives
  // 143, SIGHUP (1) gives 129.
  EXPECT_EQ(installer.wait_for_end(RUN_LIMIT), 128 + GetParam().signal) << installer.out();
  EXPECT_THAT(temporaries_below(server), testing::IsEmpty());
  // The half-downloaded jar must not appear under its final name either.
  EXPECT_FALSE(fs::exists(server / "server.jar"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedInstallTest,
                         testing::Values(StopCase{"Interrupt", SIGINT},
                                         StopCase{"Terminate", SIGTERM},
                                         StopCase{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.label); });

struct ClientInstallation {
  std::string game_version;
  std::string loader_type;
  std::string loader_version;
  std::string generation;
};

TEST_F(InterruptedInstallTest, TwelveClientInstallationsAtOnceKeepEveryProfile) {
  const fs::path launcher = folder_ / "launcher";
  testing_support::write_file(launcher / "launcher_profiles.json", USERS_PROFILES);
  std::vector<ClientInstallation> installations;
  std::vector<std::string> expected_profiles = {"mine"};
  // 3 game versions times 2 loaders times 2 loader versions gives the twelve installations, the
  // first loader version with generation 2 and the second with 3.
  for (const char* game : {"1.20.1", "1.2.5", "1.14 Pre-Release 5"}) {
    for (const auto& [loader, name, versions] :
         {std::tuple{"fabric", "Fabric", std::pair{"0.16.0", "0.15.11"}},
          std::tuple{"quilt", "Quilt", std::pair{"0.27.0-beta.1", "0.26.3"}}}) {
      installations.push_back({game, loader, versions.first, "2"});
      installations.push_back({game, loader, versions.second, "3"});
      // The expected names follow "Quorvex Gen<generation> <Loader> <game>", e.g. "Quorvex Gen3
      // Quilt 1.2.5"; with "mine" that makes 13 profiles.
      for (const char* generation : {"2", "3"}) {
        expected_profiles.push_back(std::string("Quorvex Gen") + generation + " " + name + " " +
                                    game);
      }
    }
  }

  std::vector<std::unique_ptr<InstallerProcess>> running;
  // All twelve are started before any is waited on, so their writes to the one profile file
  // overlap.
  for (const auto& installation : installations) {
    running.push_back(std::make_unique<InstallerProcess>(
        std::vector<std::string>{"client", "-m", installation.game_version, "--loader-type",
                                 installation.loader_type, "--loader-version",
                                 installation.loader_version, "--gen", installation.generation,
                                 "-d", launcher.string()},
        InstallerProcess::Options{QUORVEX_INSTALLER_BIN, folder_.path(), {}, false}));
  }
  for (auto& installer : running) {
    EXPECT_EQ(installer->wait_for_end(RUN_LIMIT), 0);
    EXPECT_THAT(installer->out(), HasSubstr(COMPLETION));
  }

  const Json document = Json::parse(read_file(launcher / "launcher_profiles.json"));
  std::vector<std::string> profiles;
  for (const auto& item : document["profiles"].items()) profiles.push_back(item.key());
  // Every expected profile exactly once and nothing else: an update lost between concurrent
  // writers would drop one of them.
  EXPECT_THAT(profiles, testing::UnorderedElementsAreArray(expected_profiles));
  EXPECT_THAT(temporaries_in(launcher), testing::IsEmpty());
}

}  // namespace
