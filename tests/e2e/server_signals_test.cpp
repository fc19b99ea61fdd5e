// A started server is stopped through the installer: a stop request sent to the installer (by a
// service manager, `docker stop`, `kill`) reaches java, a Ctrl-C on the terminal reaches it once,
// and the installer ends only after java has. With Vrel, java is the embedded launcher, which
// must stop the real server it started in turn.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/installer_process.hpp"
#include "support/process.hpp"
#include "support/world_suite.hpp"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing_support::InstallerProcess;
using testing_support::read_file;

// A java that writes down every signal it receives as it arrives (a shell's trap would merge
// two that come close together), lingers a moment after the first so that a second one would
// be seen, then ends as a server does once stopped.
constexpr auto STAND_IN_JAVA = R"(
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int record;
static volatile sig_atomic_t stopped;

static void note(const char* line) { write(record, line, strlen(line)); }

static void on_signal(int signal) {
  note(signal == SIGINT ? "INT\n" : signal == SIGTERM ? "TERM\n" : "HUP\n");
  stopped = 1;
}

static void pause_briefly(void) {
  struct timespec step = {0, 10 * 1000 * 1000};
  nanosleep(&step, 0);
}

int main(void) {
  record = open(getenv("STAND_IN_JAVA_RECORD"), O_WRONLY | O_CREAT | O_APPEND, 0644);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, 0);
  sigaction(SIGTERM, &action, 0);
  sigaction(SIGHUP, &action, 0);
  note(access("server.jar", F_OK) == 0 ? "started\n" : "started without server.jar\n");
  while (!stopped) pause_briefly();
  for (int i = 0; i < 50; ++i) pause_briefly();
  note("ended\n");
  return 0;
}
)";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ServerSignalsTest : public testing_support::WorldSuite {
 protected:
  static void SetUpTestSuite() {
    WorldSuite::SetUpTestSuite();
    tools_ = new testing_support::TestFolder("server-signals-tools");
    testing_support::write_file(tools_->path() / "java.c", STAND_IN_JAVA);
    const auto [output, status] = testing_support::run_merged(
        {"cc", "-o", (tools_->path() / "java").string(), (tools_->path() / "java.c").string()});
    ASSERT_EQ(status, 0) << output;
  }
  static void TearDownTestSuite() {
    delete tools_;
    WorldSuite::TearDownTestSuite();
  }

  static fs::path stand_in_java() { return tools_->path() / "java"; }

  InstallerProcess start_server(bool on_terminal) {
    return InstallerProcess({"server", "-m", "1.20.1", "-d", (folder_ / "server").string(),
                             "--exclude-vrel", "run", "--java", stand_in_java().string()},
                            {QUORVEX_INSTALLER_BIN,
                             folder_.path(),
                             {{"STAND_IN_JAVA_RECORD", record().string()}},
                             on_terminal});
  }

  fs::path record() const { return folder_ / "java-record"; }

  // Whether a thread of process `pid` waits for a child to end: the installer once it has
  // started java and passes on what it is sent. A Ctrl-C typed in the moment between java's
  // start and that wait reaches java from the terminal and may be passed on as well, since the
  // installer cannot tell whether java was started before the key came.
  static bool waits_for_child(pid_t pid) {
    std::error_code error;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : fs::directory_iterator(tasks, error)) {
      long number = -1;
      std::ifstream(task.path() / "syscall") >> number;
      if (number == SYS_waitid || number == SYS_wait4) return true;
    }
    return false;
  }

  bool wait_for_java_start() const {
    return testing_support::wait_until(
        [&] { return read_file(record()).find("started") != std::string::npos; },
        std::chrono::minutes(3));
  }

  static inline testing_support::TestFolder* tools_ = nullptr;
  testing_support::TestFolder folder_{"server-signals"};
};

struct StopCase {
  const char* label;
  int signal;
  bool from_terminal;  // typed as Ctrl-C rather than sent to the installer's process id
  const char* recorded;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StopTest : public ServerSignalsTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, ReachesJavaOnceAndTheInstallerEndsAfterIt) {
  const StopCase& param = GetParam();
  InstallerProcess installer = start_server(param.from_terminal);
  ASSERT_TRUE(wait_for_java_start()) << installer.out() << installer.terminal_text();
  ASSERT_TRUE(testing_support::wait_until([&] { return waits_for_child(installer.pid()); },
                                          std::chrono::minutes(3)))
      << "the installer never waited for java";

  if (param.from_terminal) {
    installer.type("\x03");
  } else {
    installer.signal(param.signal);
  }
  const std::optional<int> status = installer.wait_for_end(std::chrono::seconds(60));

  // Read at once: had the installer ended before java, java's last line would still be missing.
  EXPECT_THAT(lines_of(read_file(record())), ElementsAre("started", param.recorded, "ended"));
  EXPECT_EQ(status, 0) << installer.out() << installer.terminal_text();
  EXPECT_THAT(installer.out(), testing::Not(testing::HasSubstr("Error while running")));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopTest,
    testing::Values(StopCase{"TermFromAServiceManager", SIGTERM, false, "TERM"},
                    StopCase{"InterruptSentToTheInstaller", SIGINT, false, "INT"},
                    StopCase{"HangUpSentToTheInstaller", SIGHUP, false, "HUP"},
                    StopCase{"CtrlCOnTheTerminal", SIGINT, true, "INT"}),
    [](const auto& info) { return std::string(info.param.label); });

// The real chain: the installer, the embedded launcher's JVM, and the loader's server in a JVM
// of its own, which stays up until it is stopped and then takes a moment to save its world.
TEST_F(ServerSignalsTest, TermToTheInstallerStopsTheServerThatTheEmbeddedLauncherStarted) {
  InstallerProcess installer({"server", "-m", "1.20.1", "-d", (folder_ / "server").string(), "run"},
                             {QUORVEX_INSTALLER_BIN,
                              folder_.path(),
                              {{"QUORVEX_WORLD_SERVER_RECORD", record().string()}},
                              false});
  ASSERT_TRUE(wait_for_java_start()) << installer.out();
  const std::vector<std::string> started = lines_of(read_file(record()));
  ASSERT_THAT(started, ElementsAre(testing::StartsWith("started vrel=loaded pid=")));
  const pid_t server = std::stoi(started[0].substr(started[0].rfind('=') + 1));

  installer.signal(SIGTERM);
  const std::optional<int> status = installer.wait_for_end(std::chrono::seconds(120));

  EXPECT_THAT(lines_of(read_file(record())), ElementsAre(started[0], "saved"));
  // Java's status after a SIGTERM, passed on by the launcher and then by the installer.
  EXPECT_EQ(status, 128 + SIGTERM) << installer.out();
  // Reaped by the launcher before it ended: no server left running under another parent.
  errno = 0;
  EXPECT_EQ(::kill(server, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
