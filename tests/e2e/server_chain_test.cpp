// The built installer's `server run` against the local world, with real java: the installation,
// the launcher jar, (with Vrel) the embedded launcher restarting java with the agent, and the
// loader's stand-in server printing the line it was started with.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

using testing_support::read_file;

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

using Args = std::vector<std::string>;

// Two JVMs start one after the other with Vrel; a slow machine still has room.
constexpr auto RUN_LIMIT = std::chrono::seconds(180);
constexpr auto COMPLETION = "Installation complete!\n";
// The embedded launcher hands the loader its stripped copy of the game's server jar.
constexpr auto STRIPPED_JAR = R"(\.quorvex/transformedServerJars/[0-9a-f]{64}\.jar)";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the installer in `folder` with both streams in files. It and the java processes it starts
// get a process group of their own, so a run that hangs can be ended as a whole.
Outcome run_installer(const fs::path& folder, const Args& args) {
  const fs::path out_path = folder / "installer.out";
  const fs::path err_path = folder / "installer.err";
  std::vector<std::string> storage = {"quorvex-installer"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || chdir(folder.c_str()) != 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    unsetenv("QUORVEX_SERVERLAUNCHER_DEBUG");
    execv(QUORVEX_INSTALLER_BIN, argv.data());
    _exit(127);
  }
  setpgid(pid, pid);

  Outcome outcome;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the installer did not end within " << RUN_LIMIT.count() << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // What java wrote is read only after the installer has ended: had the installer not waited
  // for the server, the server's line would be missing here.
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  return outcome;
}

class ServerChainTest : public testing_support::WorldSuite {
 protected:
  fs::path server() const { return folder_ / "server"; }

  static std::size_t stripped_jars(const fs::path& server_folder) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(server_folder / ".quorvex/transformedServerJars", error), end;
         !error && it != end; it.increment(error)) {
      ++count;
    }
    return count;
  }

  static std::vector<std::string> requested_paths() {
    std::vector<std::string> paths;
    for (const auto& request : world_->requests()) paths.push_back(request.host + request.path);
    return paths;
  }

  testing_support::TestFolder folder_{"server-chain"};
};

struct ChainCase {
  const char* label;
  Args options;          // of `server`, before `run`
  Args run_options;      // of `run`
  const char* loader;    // as the stand-in server names itself
  const char* game_jar;  // a regular expression for what it was given as the game jar
  const char* vrel;      // "loaded" or "absent"
  bool stripped_jar;     // whether the embedded launcher ran and left its copy
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.label; }

// The stand-in server's one line, alone on its line.
std::string server_line(const ChainCase& c) {
  return std::string("(^|\n)world ") + c.loader + " server started gameJar=" + c.game_jar +
         " vrel=" + c.vrel + " args=nogui\n";
}

class ChainTest : public ServerChainTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTest, TheServerRunsAndTheInstallerEndsAfterIt) {
  const ChainCase& param = GetParam();
  Args args = {"server", "-m", "1.20.1", "-d", server().string()};
  args.insert(args.end(), param.options.begin(), param.options.end());
  args.push_back("run");
  args.insert(args.end(), param.run_options.begin(), param.run_options.end());

  const Outcome run = run_installer(folder_.path(), args);

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr(COMPLETION));
  EXPECT_THAT(run.out, ContainsRegex(server_line(param))) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("Error while running")));
  EXPECT_EQ(stripped_jars(server()), param.stripped_jar ? 1u : 0u);
  EXPECT_TRUE(fs::is_regular_file(server() / "server.jar"));
}

// A later -D wins in java, so the last of two values shows that the extra arguments arrive in
// order and, with Vrel, after the embedded launcher's own.
const Args TWO_GAME_JARS = {"--args", "-Dfabric.gameJarPath=first -Dfabric.gameJarPath=second"};

INSTANTIATE_TEST_SUITE_P(
    LoadersWithAndWithoutVrel, ChainTest,
    ::testing::Values(
        ChainCase{"FabricWithVrel", {}, {}, "fabric", STRIPPED_JAR, "loaded", true},
        ChainCase{"FabricWithoutVrel", {"--exclude-vrel"}, {}, "fabric", "none", "absent", false},
        ChainCase{
            "QuiltWithVrel", {"--loader-type", "quilt"}, {}, "quilt", STRIPPED_JAR, "loaded", true},
        ChainCase{"QuiltWithoutVrel",
                  {"--loader-type", "quilt", "--exclude-vrel"},
                  {},
                  "quilt",
                  "none",
                  "absent",
                  false},
        ChainCase{"ExtraArgumentsWithVrel", {}, TWO_GAME_JARS, "fabric", "second", "loaded", true},
        ChainCase{"ExtraArgumentsWithoutVrel",
                  {"--exclude-vrel"},
                  TWO_GAME_JARS,
                  "fabric",
                  "second",
                  "absent",
                  false}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.label); });

TEST_F(ServerChainTest, ASecondStartDownloadsNothingAndReusesTheStrippedJar) {
  const Args args = {"server", "-m", "1.20.1", "-d", server().string(), "run"};
  const Outcome first = run_installer(folder_.path(), args);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_THAT(first.out, ContainsRegex(std::string("gameJar=") + STRIPPED_JAR)) << first.err;
  world_->clear_requests();

  const Outcome second = run_installer(folder_.path(), args);

  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, Not(HasSubstr(COMPLETION)));
  EXPECT_THAT(second.out,
              ContainsRegex(std::string("gameJar=") + STRIPPED_JAR + " vrel=loaded args=nogui"))
      << second.err;
  // The command line still looks the version and loader up; the installation itself is skipped.
  EXPECT_THAT(requested_paths(), ::testing::Each(Not(::testing::AnyOf(
                                     HasSubstr("/server/json"), HasSubstr("maven.quorvexmc.net"),
                                     HasSubstr("piston-data"), HasSubstr(".jar")))));
  EXPECT_THAT(requested_paths(), ::testing::Contains(HasSubstr("version_manifest.json")));
  EXPECT_EQ(stripped_jars(server()), 1u);
}

// A service manager must see a server that never ran: a java that refuses its options ends the
// installer with java's status, after java has said why.
TEST_F(ServerChainTest, AJavaThatFailsToStartEndsTheInstallerWithJavasStatus) {
  const Outcome run = run_installer(
      folder_.path(), {"server", "-m", "1.20.1", "-d", server().string(), "--exclude-vrel", "run",
                       "--args", "-XX:+QuorvexNoSuchOption"});

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr(COMPLETION));
  EXPECT_THAT(run.err, HasSubstr("QuorvexNoSuchOption"));
  EXPECT_THAT(run.out, Not(HasSubstr("server started")));
}

}  // namespace
