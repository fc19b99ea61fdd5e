#pragma once

// A server installation whose launch JSON names a batch of made-up libraries, all served by the
// local world: for the tests and the benchmark of many downloads at once.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "actions/server.hpp"
#include "runtime/channel.hpp"
#include "support/jars.hpp"
#include "world/world.hpp"

namespace testing_support {

inline constexpr auto BATCH_HOST = world::LIBRARIES;
inline constexpr auto BATCH_REPOSITORY = "https://libraries.minecraft.net/";

// Where library `i` is asked for, and stored below the libraries folder.
inline std::string batch_library_path(std::size_t i) {
  return fmt::format("/org/batch/lib{0}/1/lib{0}-1.jar", i);
}

// Library `i`'s bytes: a jar of about `bytes` bytes, its content one letter.
inline std::string batch_library_body(std::size_t i, std::size_t bytes) {
  return stored_jar_of_size(bytes, static_cast<char>('a' + i % 26));
}

// Serves `count` libraries, each answered as `shape` says, the Fabric server launch JSON that
// names them and an empty list of extra libraries.
inline void serve_library_batch(world::World& world, std::size_t count, std::size_t bytes,
                                const world::Route& shape) {
  using Json = nlohmann::ordered_json;
  Json libraries = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    world::Route route = shape;
    route.body = batch_library_body(i, bytes);
    world.set_route(BATCH_HOST, batch_library_path(i), std::move(route));
    libraries.push_back({{"name", fmt::format("org.batch:lib{}:1", i)}, {"url", BATCH_REPOSITORY}});
  }
  world::Route launch;
  launch.body = Json{
      {"id", "fabric-loader-0.16.0-1.2.5"},
      {"mainClass", "net.minecraft.server.MinecraftServer"},
      {"libraries",
       libraries}}.dump();
  world.set_route("meta.quorvexmc.net", "/v3/versions/gen2/fabric-loader/1.2.5/0.16.0/server/json",
                  std::move(launch));
  world::Route extra;
  extra.body = "[]";
  world.set_route("meta.quorvexmc.net", "/v3/versions/gen2/libraries/1.2.5", std::move(extra));
}

// The same, each library answered `delay` late.
inline void serve_library_batch(world::World& world, std::size_t count, std::size_t bytes,
                                std::chrono::milliseconds delay) {
  world::Route shape;
  shape.delay = delay;
  serve_library_batch(world, count, bytes, shape);
}

// Installs Fabric 0.16.0 for 1.2.5 (generation 2, neither Vrel nor the game's jar) into
// `server_folder`: the batch's downloads and the launcher jar. Throws InstallerError.
inline void install_library_batch(const std::filesystem::path& server_folder) {
  auto [sender, receiver] = runtime::make_channel<actions::ProgressUpdate>();
  actions::server::install(
      {.game_version = {"1.2.5",
                        "release",
                        "https://quorvexmc.net/versions/1.2.5.json",
                        {},
                        "https://quorvexmc.net/details/1.2.5.json"},
       .intermediary = {"1.2.5", true, "net.quorvexmc:nivarol-intermediary:1.2.5"},
       .loader_type = net::meta::LoaderType::Fabric,
       .loader_version = {"0.16.0", true, "net.fabricmc:fabric-loader:0.16.0", ".", 1},
       .folder = server_folder,
       .generation = 2,
       .include_vrel = false},
      {.download_minecraft = false}, std::move(sender));
}

}  // namespace testing_support
