// A server installation's library downloads against `curl --parallel --parallel-max 64`, on the
// same URLs through the same proxy, with a trust file as a real machine has it (the system's CA
// bundle, with the local world's root added); and installations over a distant link against
// the time that its round trips take at the least.
//
//   server_install [ROUNDS [CASE...]]    (default: 5 rounds of every case; a CASE is named
//                                         LIBRARIESxDELAY, as in 2000x300, or as a distant one
//                                         below, as in client@50)
//
// Cases: 100, 600, 2000 and 5000 libraries of 64 KiB, answered at once or 300 ms late; 24
// libraries of 16 MiB; 4 of 256 MiB. Each round runs the installer and curl once each, in turns
// (the installer first in odd rounds, curl first in even ones), each as a process of its own, so
// that CPU time and peak memory are that program's alone and not the world's. Medians and the
// installer-to-curl ratios are printed, with the machine's load average before and after each
// case.
//
// For a case with a delay, the installer's wall time is also set against the physical bound of
// its transfers: the time of one installation of a single library (the first transfer, and all
// that comes before it) plus one delay for each further round of MAX_TRANSFERS libraries.
//
// The installer also asks for its launch JSON and extra-library list (two small replies), which
// curl does not.
//
// Distant cases (client@50, prism@50, server100@50): the world answers every exchange 50 ms late
// (each CONNECT, each TLS flight, each reply), and the installer's wall time is set against the
// bound of its requests: one round trip for each request in sequence, plus a connection set-up
// (the CONNECT and the TLS handshake, two round trips) for each host it asks. A batch's
// libraries count as one request in sequence for each round of MAX_TRANSFERS.
//
// Given four cores or more (taskset -c 0-3), the measured programs run on the first half of them
// and the world on the other half, as distant servers use none of the installer's processor;
// with fewer, all share them.

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "i18n/i18n.hpp"
#include "net/download_batch.hpp"
#include "net/http.hpp"
#include "support/library_batch.hpp"
#include "world/world.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

struct Case {
  std::size_t libraries;
  std::size_t bytes_each;
  std::chrono::milliseconds delay;
};

constexpr Case CASES[] = {
    {100, 64 * 1024, std::chrono::milliseconds(300)},
    {600, 64 * 1024, std::chrono::milliseconds(0)},
    {600, 64 * 1024, std::chrono::milliseconds(300)},
    {2000, 64 * 1024, std::chrono::milliseconds(0)},
    {2000, 64 * 1024, std::chrono::milliseconds(300)},
    {5000, 64 * 1024, std::chrono::milliseconds(0)},
    {24, 16 * 1024 * 1024, std::chrono::milliseconds(0)},
    {4, 256 * 1024 * 1024, std::chrono::milliseconds(0)},
};

// An installation over a link with `round_trip`: a client installation, a Prism instance, or a
// server installation of `libraries` libraries of 64 KiB.
struct DistantCase {
  const char* name;
  const char* command;
  std::size_t libraries;
  std::chrono::milliseconds round_trip;
};

constexpr DistantCase DISTANT_CASES[] = {
    {"client@50", "client", 0, std::chrono::milliseconds(50)},
    {"prism@50", "prism", 0, std::chrono::milliseconds(50)},
    {"server100@50", "server", 100, std::chrono::milliseconds(50)},
};

// The round trips of a new connection: the proxy's answer to CONNECT, and TLS 1.3's one flight.
constexpr std::size_t SET_UP_ROUND_TRIPS = 2;

std::string name_of(const Case& c) { return fmt::format("{}x{}", c.libraries, c.delay.count()); }

double load_average() {
  double load[1] = {0};
  ::getloadavg(load, 1);
  return load[0];
}

struct Run {
  double wall = 0;
  double cpu = 0;
  double peak_mib = 0;
};

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The system's roots with the world's added, as one file.
fs::path write_trust_file(const fs::path& scratch, const world::World& world) {
  const fs::path trust = scratch / "trust.pem";
  std::ofstream out(trust, std::ios::binary);
  out << read_whole(SYSTEM_BUNDLE) << "\n" << read_whole(world.ca_file());
  return trust;
}

// curl's own configuration: one URL and one output file per library.
fs::path write_curl_config(const fs::path& scratch, const Case& c, const fs::path& output) {
  const fs::path config = scratch / "curl.conf";
  std::ofstream out(config);
  for (std::size_t i = 0; i < c.libraries; ++i) {
    out << fmt::format("url = \"{}{}\"\noutput = \"{}/lib{}.jar\"\n",
                       testing_support::BATCH_REPOSITORY,
                       testing_support::batch_library_path(i).substr(1), output.string(), i);
  }
  return config;
}

// The cores that this process may run on, split in two halves when there are four or more: the
// measured programs' and the world's. Both are all of them otherwise.
struct CoreSplit {
  cpu_set_t programs;
  cpu_set_t world;
  bool split = false;
};

CoreSplit split_cores() {
  CoreSplit cores{};
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
  cores.programs = allowed;
  cores.world = allowed;
  const int count = CPU_COUNT(&allowed);
  if (count < 4) return cores;
  CPU_ZERO(&cores.programs);
  CPU_ZERO(&cores.world);
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, seen++ < count / 2 ? &cores.programs : &cores.world);
  }
  cores.split = true;
  return cores;
}

// Starts and measures the programs, from a small process forked before the world exists: a
// child's peak memory counts what it shares with its parent before it starts its program, and
// the world's replies are hundreds of MiB. Commands and results go over two pipes as JSON lines.
class Runner {
 public:
  explicit Runner(const cpu_set_t& cores) {
    int to_runner[2];
    int from_runner[2];
    if (::pipe(to_runner) != 0 || ::pipe(from_runner) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(to_runner[1]);
      ::close(from_runner[0]);
      ::sched_setaffinity(0, sizeof cores, &cores);
      serve_commands(to_runner[0], from_runner[1]);
      ::_exit(0);
    }
    ::close(to_runner[0]);
    ::close(from_runner[1]);
    commands_ = ::fdopen(to_runner[1], "w");
    results_ = ::fdopen(from_runner[0], "r");
  }
  ~Runner() {
    std::fclose(commands_);
    std::fclose(results_);
    ::waitpid(pid_, nullptr, 0);
  }

  // Runs `argv` with `environment` added to the runner's own environment.
  Run run(const std::vector<std::string>& argv,
          const std::map<std::string, std::string>& environment) {
    const std::string command = Json{{"argv", argv}, {"environment", environment}}.dump() + "\n";
    std::fputs(command.c_str(), commands_);
    std::fflush(commands_);
    const Json result = Json::parse(read_line(results_));
    if (!result.at("ok").get<bool>()) throw std::runtime_error(argv[0] + " failed");
    return {result.at("wall"), result.at("cpu"), result.at("peak_mib")};
  }

 private:
  static std::string read_line(std::FILE* in) {
    std::string line;
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }

  static double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  }

  static void serve_commands(int in_fd, int out_fd) {
    std::FILE* in = ::fdopen(in_fd, "r");
    std::FILE* out = ::fdopen(out_fd, "w");
    for (std::string line; !(line = read_line(in)).empty();) {
      const Json command = Json::parse(line);
      std::vector<std::string> args = command.at("argv");
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      const auto start = Clock::now();
      const pid_t child = ::fork();
      if (child == 0) {
        for (const auto& [name, value] : command.at("environment").items()) {
          ::setenv(name.c_str(), value.get<std::string>().c_str(), 1);
        }
        ::unsetenv("NO_PROXY");
        ::unsetenv("no_proxy");
        // The installer's completion notes would mix with the figures.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
      }
      int status = 0;
      rusage usage{};
      ::wait4(child, &status, 0, &usage);
      const Json result = {{"ok", WIFEXITED(status) && WEXITSTATUS(status) == 0},
                           {"wall", std::chrono::duration<double>(Clock::now() - start).count()},
                           {"cpu", seconds(usage.ru_utime) + seconds(usage.ru_stime)},
                           {"peak_mib", static_cast<double>(usage.ru_maxrss) / 1024.0}};
      std::fputs((result.dump() + "\n").c_str(), out);
      std::fflush(out);
    }
  }

  pid_t pid_ = -1;
  std::FILE* commands_ = nullptr;
  std::FILE* results_ = nullptr;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Medians {
  double wall, cpu, peak_mib;
};

Medians medians(const std::vector<Run>& runs) {
  std::vector<double> wall, cpu, peak;
  for (const Run& run : runs) {
    wall.push_back(run.wall);
    cpu.push_back(run.cpu);
    peak.push_back(run.peak_mib);
  }
  return {median(wall), median(cpu), median(peak)};
}

// curl now and then loses a reused connection that the world's proxy has closed ("Send
// failure"), the more often the more libraries and the busier the machine; such a run is made
// again, and said so.
Run run_curl(Runner& runner, const std::map<std::string, std::string>& environment,
             const std::string& proxy, const fs::path& trust, const fs::path& config) {
  for (int attempt = 1;; ++attempt) {
    try {
      return runner.run(
          {"curl", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "64", "--proxy",
           proxy, "--cacert", trust.string(), "--config", config.string()},
          environment);
    } catch (const std::runtime_error&) {
      if (attempt == 10) throw;
      fmt::print("  (a curl run failed and was made again)\n");
    }
  }
}

// One installation of the first library alone, served as the case serves it.
Run run_first_transfer(Runner& runner, world::World& world, const fs::path& self,
                       const fs::path& scratch, const Case& c,
                       const std::map<std::string, std::string>& environment) {
  world.clear_routes();
  testing_support::serve_library_batch(world, 1, c.bytes_each, c.delay);
  const fs::path output = scratch / "first";
  fs::create_directories(output);
  const Run run = runner.run({self.string(), "--install", output.string()}, environment);
  fs::remove_all(output);
  world.clear_routes();
  testing_support::serve_library_batch(world, c.libraries, c.bytes_each, c.delay);
  return run;
}

void compare(Runner& runner, world::World& world, const fs::path& self, const fs::path& scratch,
             const Case& c, int rounds) {
  const double load_before = load_average();
  world.clear_routes();
  testing_support::serve_library_batch(world, c.libraries, c.bytes_each, c.delay);
  auto environment = world.environment();
  environment["SSL_CERT_FILE"] = write_trust_file(scratch, world).string();
  const std::string proxy = environment.at("HTTPS_PROXY");
  const fs::path trust = environment.at("SSL_CERT_FILE");
  std::vector<Run> installer, curl, first;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const fs::path output = scratch / fmt::format("run{}-{}", round, turn);
      fs::create_directories(output);
      if ((turn == 0) == (round % 2 == 0)) {
        installer.push_back(runner.run({self.string(), "--install", output.string()}, environment));
      } else {
        const fs::path config = write_curl_config(scratch, c, output);
        curl.push_back(run_curl(runner, environment, proxy, trust, config));
      }
      fs::remove_all(output);
    }
    if (c.delay.count() > 0) {
      first.push_back(run_first_transfer(runner, world, self, scratch, c, environment));
    }
  }
  const Medians ours = medians(installer);
  const Medians theirs = medians(curl);
  fmt::print(
      "{} libraries x {} KiB, each {} ms late; medians of {} runs each (load {:.1f}, then "
      "{:.1f}):\n",
      c.libraries, c.bytes_each / 1024, c.delay.count(), rounds, load_before, load_average());
  fmt::print("  {:10} {:>10} {:>10} {:>14}\n", "", "wall s", "CPU s", "peak RSS MiB");
  fmt::print("  {:10} {:>10.3f} {:>10.3f} {:>14.1f}\n", "installer", ours.wall, ours.cpu,
             ours.peak_mib);
  fmt::print("  {:10} {:>10.3f} {:>10.3f} {:>14.1f}\n", "curl", theirs.wall, theirs.cpu,
             theirs.peak_mib);
  fmt::print("  {:10} {:>10.2f} {:>10.2f} {:>14.2f}\n", "ratio", ours.wall / theirs.wall,
             ours.cpu / theirs.cpu, ours.peak_mib / theirs.peak_mib);
  if (!first.empty()) {
    const std::size_t rounds_of_transfers =
        (c.libraries + net::MAX_TRANSFERS - 1) / net::MAX_TRANSFERS;
    const double bound = medians(first).wall + static_cast<double>(rounds_of_transfers - 1) *
                                                   std::chrono::duration<double>(c.delay).count();
    fmt::print("  {:10} {:>10.3f}   (one library: {:.3f} s); installer / bound: {:.2f}\n", "bound",
               bound, medians(first).wall, ours.wall / bound);
  }
}

// The least time that `requests` take over the case's link: the ones in sequence, one round trip
// each, and a set-up for each host.
double distant_bound(const DistantCase& c, const std::vector<world::Request>& requests) {
  std::set<std::string> hosts;
  for (const auto& request : requests) hosts.insert(request.host);
  const std::size_t rounds = (c.libraries + net::MAX_TRANSFERS - 1) / net::MAX_TRANSFERS;
  const std::size_t in_sequence = requests.size() - c.libraries + rounds;
  return static_cast<double>(in_sequence + SET_UP_ROUND_TRIPS * hosts.size()) *
         std::chrono::duration<double>(c.round_trip).count();
}

std::vector<std::string> distant_command(const DistantCase& c, const fs::path& self,
                                         const fs::path& output) {
  if (c.libraries > 0) return {self.string(), "--install", output.string()};
  fs::create_directories(output);
  std::ofstream(output / "launcher_profiles.json") << R"({"profiles":{}})";
  return {QUORVEX_INSTALLER_BIN, c.command, "-m", "1.20.1", "-d", output.string()};
}

// Each round runs the installation over the distant link and, in turns before or after it, at
// once, so that what the link added is seen beside the work that the installation does anyway.
void compare_distant(Runner& runner, world::World& world, const fs::path& self,
                     const fs::path& scratch, const DistantCase& c, int rounds) {
  const double load_before = load_average();
  world.clear_routes();
  if (c.libraries > 0) {
    testing_support::serve_library_batch(world, c.libraries, 64 * 1024, world::Route{});
  }
  auto environment = world.environment();
  environment["SSL_CERT_FILE"] = write_trust_file(scratch, world).string();
  std::vector<Run> distant, at_once;
  std::vector<double> bounds, tunnels;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const fs::path output = scratch / fmt::format("distant{}-{}", round, turn);
      if ((turn == 0) == (round % 2 == 0)) {
        world.set_round_trip(c.round_trip);
        world.clear_requests();
        const std::size_t tunnels_before = world.tunnels_opened();
        distant.push_back(runner.run(distant_command(c, self, output), environment));
        bounds.push_back(distant_bound(c, world.requests()));
        tunnels.push_back(static_cast<double>(world.tunnels_opened() - tunnels_before));
        world.set_round_trip(std::chrono::milliseconds(0));
      } else {
        at_once.push_back(runner.run(distant_command(c, self, output), environment));
      }
      fs::remove_all(output);
    }
  }
  const Medians ours = medians(distant);
  const Medians reference = medians(at_once);
  const double bound = median(bounds);
  fmt::print(
      "{}: {} with every exchange {} ms late; medians of {} runs each (load {:.1f}, then "
      "{:.1f}):\n",
      c.name, c.command, c.round_trip.count(), rounds, load_before, load_average());
  fmt::print("  {:10} {:>10} {:>10} {:>12}\n", "", "wall s", "CPU s", "connections");
  fmt::print("  {:10} {:>10.3f} {:>10.3f} {:>12}\n", "distant", ours.wall, ours.cpu,
             median(tunnels));
  fmt::print("  {:10} {:>10.3f} {:>10.3f}\n", "at once", reference.wall, reference.cpu);
  fmt::print("  {:10} {:>10.3f}   installer / bound: {:.2f}; (distant - at once) / bound: {:.2f}\n",
             "bound", bound, ours.wall / bound, (ours.wall - reference.wall) / bound);
}

// The measured side: one server installation into `folder`, with the world's environment.
int install_once(const fs::path& folder) {
  i18n::set_current_locale("en");
  try {
    testing_support::install_library_batch(folder / "server");
  } catch (const InstallerError& error) {
    fmt::print(stderr, "the installation failed: {}\n", error.message);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The measured side ends as the installer does: at once, without exit's clean-up.
  if (argc == 3 && std::string(argv[1]) == "--install") {
    const int status = install_once(argv[2]);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  const int rounds = argc >= 2 ? std::atoi(argv[1]) : 5;
  std::vector<Case> chosen;
  std::vector<DistantCase> chosen_distant;
  bool known = true;
  for (int i = 2; i < argc; ++i) {
    const auto found = std::find_if(std::begin(CASES), std::end(CASES),
                                    [&](const Case& c) { return name_of(c) == argv[i]; });
    const auto distant =
        std::find_if(std::begin(DISTANT_CASES), std::end(DISTANT_CASES),
                     [&](const DistantCase& c) { return std::string(c.name) == argv[i]; });
    known = known && (found != std::end(CASES) || distant != std::end(DISTANT_CASES));
    if (found != std::end(CASES)) chosen.push_back(*found);
    if (distant != std::end(DISTANT_CASES)) chosen_distant.push_back(*distant);
  }
  if (chosen.empty() && chosen_distant.empty()) {
    chosen.assign(std::begin(CASES), std::end(CASES));
    chosen_distant.assign(std::begin(DISTANT_CASES), std::end(DISTANT_CASES));
  }
  if (rounds <= 0 || !known) {
    fmt::print(stderr, "usage: {} [ROUNDS [LIBRARIESxDELAY | NAME@ROUNDTRIP...]]\n", argv[0]);
    return 2;
  }
  char pattern[] = "/tmp/bench-server-install-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path scratch = pattern;
  const fs::path self = fs::canonical("/proc/self/exe");
  int code = 0;
  try {
    const CoreSplit cores = split_cores();
    Runner runner(cores.programs);
    // The world's threads take this thread's cores when they start.
    ::sched_setaffinity(0, sizeof cores.world, &cores.world);
    auto world = world::World::start();
    fmt::print("machine: {} cores, load average {:.1f}; {}\n", std::thread::hardware_concurrency(),
               load_average(),
               cores.split ? fmt::format("programs on {} cores, the world on {}",
                                         CPU_COUNT(&cores.programs), CPU_COUNT(&cores.world))
                           : "programs and world on the same cores");
    for (const Case& c : chosen) compare(runner, *world, self, scratch, c, rounds);
    for (const DistantCase& c : chosen_distant) {
      compare_distant(runner, *world, self, scratch, c, rounds);
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "{}\n", error.what());
    code = 1;
  }
  fs::remove_all(scratch);
  return code;
}
