// The launcher's profile file read, changed and written back by a client installation, at 20,000,
// 80,000 and 320,000 profiles, beside the JSON library's own unordered reader on the same text.
//
//   profile_read [ROUNDS]    (default: 3 rounds of each size)
//
// Each round runs the installation's profile step and the peer once each, in turns (the
// installation first in odd rounds, the peer first in even ones). Medians are printed, with each
// size's time against the size before it: a reader in linear time shows about 4 at each step.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/launcher_profiles.hpp"
#include "i18n/i18n.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t SIZES[] = {20'000, 80'000, 320'000};

// Short profiles of about 40 bytes, so that the largest file stays below the most that is read.
std::string profile_file(std::size_t profiles) {
  std::string text = "{\"profiles\":{";
  for (std::size_t i = 0; i < profiles; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(R"("{0}":{{"name":"p{0}","type":"custom"}})", i);
  }
  return text + "},\"version\":3}";
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class Step>
double seconds_of(Step&& step) {
  const auto start = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  i18n::set_current_locale("en");
  const fs::path folder = fs::temp_directory_path() / fmt::format("quorvex-bench-{}", getpid());
  fs::create_directories(folder);
  const fs::path file = folder / "launcher_profiles.json";
  net::manifest::MinecraftVersion game;
  game.id = "1.20.1";
  game.type = "release";

  fmt::print("{:>9} {:>9} {:>12} {:>8} {:>12} {:>8}\n", "profiles", "MB", "installer s", "growth",
             "peer s", "growth");
  double last_installer = 0;
  double last_peer = 0;
  for (const std::size_t size : SIZES) {
    const std::string text = profile_file(size);
    std::vector<double> installer;
    std::vector<double> peer;
    for (int round = 0; round < rounds; ++round) {
      const auto run_installer = [&] {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        installer.push_back(seconds_of([&] {
          actions::client::LauncherProfiles(folder).update("fabric-loader-0.16.0-1.20.1", game,
                                                           net::meta::LoaderType::Fabric, 2);
        }));
      };
      const auto run_peer = [&] {
        peer.push_back(seconds_of([&] {
          const auto value = nlohmann::json::parse(read_whole(file));
          static_cast<void>(value.dump());
        }));
      };
      if (round % 2 == 0) {
        run_installer();
        run_peer();
      } else {
        run_peer();
        run_installer();
      }
    }
    const double installer_s = median(installer);
    const double peer_s = median(peer);
    fmt::print("{:>9} {:>9.1f} {:>12.3f} {:>8} {:>12.3f} {:>8}\n", size, text.size() / 1e6,
               installer_s,
               last_installer > 0 ? fmt::format("{:.2f}", installer_s / last_installer) : "-",
               peer_s, last_peer > 0 ? fmt::format("{:.2f}", peer_s / last_peer) : "-");
    last_installer = installer_s;
    last_peer = peer_s;
  }
  fs::remove_all(folder);
  return 0;
}
