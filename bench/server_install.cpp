// How well a server installation overlaps its library downloads, against the local world.
//
//   server_install [LIBRARIES [KIB_EACH [DELAY_MS]]]     (defaults: 24 libraries, 1024 KiB, 300 ms)
//
// Every library answers only after the delay. Each library is first fetched alone, one after
// another, to learn the slowest single download; then the whole installation runs. When the
// downloads really overlap, the installation takes little more than that slowest download.
//
// The installing side runs in a child process forked before any thread exists, so that the CPU
// time reported is the installer's alone and not the world's TLS work.

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "actions/server.hpp"
#include "errors.hpp"
#include "i18n/i18n.hpp"
#include "world/world.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto LIBRARY_HOST = "libraries.minecraft.net";
constexpr auto LIBRARY_BASE = "https://libraries.minecraft.net/";
constexpr auto LAUNCH_JSON = "/v3/versions/gen2/fabric-loader/1.2.5/0.16.0/server/json";
constexpr auto EXTRA_LIBRARIES = "/v3/versions/gen2/libraries/1.2.5";

struct Settings {
  std::size_t libraries = 24;
  std::size_t bytes_each = 1024 * 1024;
  std::chrono::milliseconds delay{300};
};

struct Library {
  std::string name;
  std::string request_path;
};

std::vector<Library> bench_libraries(std::size_t count) {
  std::vector<Library> libraries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string artifact = fmt::format("lib{}", i);
    libraries.push_back({fmt::format("org.bench:{}:1", artifact),
                         fmt::format("/org/bench/{0}/1/{0}-1.jar", artifact)});
  }
  return libraries;
}

void serve(world::World& world, const Settings& settings, const std::vector<Library>& libraries) {
  Json entries = Json::array();
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    world::Route route;
    route.body = std::string(settings.bytes_each, static_cast<char>('a' + i % 26));
    route.delay = settings.delay;
    world.set_route(LIBRARY_HOST, libraries[i].request_path, std::move(route));
    entries.push_back({{"name", libraries[i].name}, {"url", LIBRARY_BASE}});
  }
  const Json launch = {{"id", "fabric-loader-0.16.0-1.2.5"},
                       {"mainClass", "net.minecraft.server.MinecraftServer"},
                       {"libraries", entries}};
  world::Route launch_route;
  launch_route.body = launch.dump();
  world.set_route("meta.quorvexmc.net", LAUNCH_JSON, std::move(launch_route));
  world::Route extra_route;
  extra_route.body = "[]";
  world.set_route("meta.quorvexmc.net", EXTRA_LIBRARIES, std::move(extra_route));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double slowest_single_download(const std::vector<Library>& libraries, const fs::path& folder) {
  double slowest = 0;
  for (const Library& library : libraries) {
    const auto start = Clock::now();
    actions::server::download_library(folder, library.name, LIBRARY_BASE);
    slowest = std::max(slowest, seconds_since(start));
  }
  return slowest;
}

void install(const fs::path& server_folder) {
  auto [sender, receiver] = runtime::make_channel<actions::ProgressUpdate>();
  actions::server::install({"1.2.5",
                            "release",
                            "https://quorvexmc.net/versions/1.2.5.json",
                            {},
                            "https://quorvexmc.net/details/1.2.5.json"},
                           {"1.2.5", true, "net.quorvexmc:nivarol-intermediary:1.2.5"},
                           net::meta::LoaderType::Fabric,
                           {"0.16.0", true, "net.fabricmc:fabric-loader:0.16.0", ".", 1},
                           server_folder, 2, false, false, std::move(sender));
}

// The installing side: reads the world's environment from `input`, then measures.
int measure(int input, const Settings& settings) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(input, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  const Json environment = Json::parse(text);
  for (const auto& [name, value] : environment.items()) {
    ::setenv(name.c_str(), value.get<std::string>().c_str(), 1);
  }
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  i18n::set_current_locale("en");

  char pattern[] = "/tmp/bench-server-install-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path scratch = pattern;
  const auto libraries = bench_libraries(settings.libraries);
  try {
    const double single = slowest_single_download(libraries, scratch / "single");

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    install(scratch / "server");
    const double wall = seconds_since(start);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const double cpu = cpu_seconds(after) - cpu_seconds(before);

    // Other work on the machine takes cores from the parallel downloads; say how busy it was.
    double load[1] = {0};
    ::getloadavg(load, 1);
    fmt::print("machine:                 {} cores, load average {:.1f}\n",
               std::thread::hardware_concurrency(), load[0]);
    fmt::print("libraries:               {} x {} bytes, each delayed {} ms\n", settings.libraries,
               settings.bytes_each, settings.delay.count());
    fmt::print("slowest single download: {:.3f} s\n", single);
    fmt::print("whole installation:      {:.3f} s\n", wall);
    fmt::print("ratio:                   {:.2f} (goal: below 1.3)\n", wall / single);
    fmt::print("CPU time of the install: {:.3f} s ({:.0f}% of its wall time)\n", cpu,
               100 * cpu / wall);
  } catch (const InstallerError& error) {
    fmt::print(stderr, "the installation failed: {}\n", error.message);
    fs::remove_all(scratch);
    return 1;
  }
  fs::remove_all(scratch);
  return 0;
}

Settings parse_settings(int argc, char** argv) {
  Settings settings;
  if (argc > 1) settings.libraries = std::stoul(argv[1]);
  if (argc > 2) settings.bytes_each = std::stoul(argv[2]) * 1024;
  if (argc > 3) settings.delay = std::chrono::milliseconds(std::stoul(argv[3]));
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  try {
    settings = parse_settings(argc, argv);
  } catch (const std::exception&) {
    fmt::print(stderr, "usage: {} [LIBRARIES [KIB_EACH [DELAY_MS]]]\n", argv[0]);
    return 2;
  }

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(pipe_fds[1]);
    const int code = measure(pipe_fds[0], settings);
    // _exit skips the flush that returning from main would do.
    std::fflush(stdout);
    ::_exit(code);
  }
  ::close(pipe_fds[0]);

  auto world = world::World::start();
  serve(*world, settings, bench_libraries(settings.libraries));
  const std::string environment = Json(world->environment()).dump();
  const bool sent = ::write(pipe_fds[1], environment.data(), environment.size()) ==
                    static_cast<ssize_t>(environment.size());
  ::close(pipe_fds[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return sent && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
