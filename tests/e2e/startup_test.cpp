#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Run {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 when the program did not exit by itself
  bool timed_out = false;
};

// The environment of every run: no display, so that a wrongly chosen window path fails at once
// instead of opening a window, and proxies that lead nowhere but loopback.
std::vector<std::string> base_environment() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=de_DE.UTF-8"};
  for (const char* proxy :
       {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
    env.push_back(std::string(proxy) + "=http://127.0.0.1:9");
  }
  return env;
}

// `prepare` runs in the child just before the program starts, to change what the system grants it.
Run run_installer(const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env = {},
                  const std::function<void()>& prepare = {}) {
  auto env = base_environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv = {const_cast<char*>(QUORVEX_INSTALLER_BIN)};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    if (prepare) prepare();
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);

  Run run;
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[] = {&run.out, &run.err};
  int open_pipes = 2;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(fds, 2, int(left.count())) <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      auto n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, std::size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

constexpr const char* START_UP_LINE = "Quorvex Installer v0.5.0";

struct VersionCase {
  const char* flag;
  std::vector<std::string> env;
};

void PrintTo(const VersionCase& c, std::ostream* out) {
  *out << c.flag;
  for (const auto& entry : c.env) *out << " " << entry;
}

class VersionOutput : public ::testing::TestWithParam<VersionCase> {};

// The command line logs nothing of its own start, whatever the filter lets through.
TEST_P(VersionOutput, PrintsTheVersionAndLogsNothing) {
  auto run = run_installer({GetParam().flag}, GetParam().env);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Quorvex Installer 0.5.0\n");
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Flags, VersionOutput,
    ::testing::Values(VersionCase{"--version", {}}, VersionCase{"-V", {}},
                      VersionCase{"--version", {"QUORVEX_INSTALLER_LOG=quorvex_installer=off"}},
                      VersionCase{
                          "--version",
                          {"QUORVEX_INSTALLER_LOG=trace", "QUORVEX_INSTALLER_LOG_STYLE=always"}}));

// Any argument, even an empty one, chooses the command line: the parser refuses it, and the
// window's start-up line never appears.
TEST(FrontEndChoice, AnEmptyArgumentStillStartsTheCommandLine) {
  auto run = run_installer({""}, {"QUORVEX_INSTALLER_LOG=trace"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, Not(HasSubstr(START_UP_LINE)));
  EXPECT_THAT(run.err, Not(HasSubstr("Starting GUI installer")));
}

// Without a second thread the runtime cannot be built. Root is never held to a process limit,
// so the program runs as "nobody" limited to its one process.
TEST(RuntimeFailure, NoThreadsEndsWithStatus101AndTheReason) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  auto run = run_installer({"--version"}, {}, [nobody] {
    rlimit one{1, 1};
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
        setrlimit(RLIMIT_NPROC, &one) != 0 || setuid(nobody->pw_uid) != 0)
      _exit(127);
  });
  ASSERT_FALSE(run.timed_out);
  if (run.status == 127)
    GTEST_SKIP() << "the program could not be started as nobody under the limit";
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, ::testing::StartsWith("Failed building the Runtime: "));
  EXPECT_THAT(run.err, ::testing::EndsWith("\n"));
  EXPECT_GT(run.err.size(), std::string("Failed building the Runtime: \n").size())
      << "the reason is missing";
}

}  // namespace
