#pragma once

// The local stand-in for the internet. On loopback only: one TLS server that answers for every
// host the program talks to (chosen by the request's host name), an HTTP proxy that tunnels
// CONNECT for any host to it, and a throwaway certificate authority made at start.
//
// The program under test runs unchanged: `apply_environment()` points the proxy variables and
// SSL_CERT_FILE of this process (and of children it starts) at the world.
//
// Files under fixtures/<host>/<path> (and the build's generated/<host>/<path>) are served as they
// are; a folder stands for its index.json. Routes set by a test override them per host and path.
// tests/world/README.md lists what is there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace world {

// The hosts the world answers for as the program names them, and the game vendor's host of
// launch data that the fixtures name. Tests name them from here.
inline constexpr char META[] = "meta.quorvexmc.net";
inline constexpr char WEBSITE[] = "quorvexmc.net";
inline constexpr char MAVEN[] = "maven.quorvexmc.net";
inline constexpr char LIBRARIES[] = "libraries.minecraft.net";
inline constexpr char PISTON[] = "piston-meta.mojang.com";
// The paths on MAVEN of Vrel's latest released version and of its file.
inline constexpr char VREL_LATEST_VERSION[] =
    "/api/maven/latest/version/releases/net/quorvexmc/vrel";
inline constexpr char VREL_LATEST_FILE[] = "/api/maven/latest/file/releases/net/quorvexmc/vrel";

struct Request {
  std::string host;
  std::string method;
  std::string path;  // with the query, as sent
  std::map<std::string, std::string> headers;
  std::chrono::steady_clock::time_point arrived;
  // When the world was done with it: just before the reply's last byte went out, or when the
  // client's connection was found gone. Unset while it is in flight.
  std::optional<std::chrono::steady_clock::time_point> ended{};
  bool closed_by_client = false;  // the connection went before the whole reply did
};

// How one host and path answers. Unset fields mean: serve the fixture file.
struct Route {
  int status = 200;
  std::optional<std::string> body{};          // instead of the fixture file
  std::optional<std::string> content_type{};  // default: by the file's extension
  std::chrono::milliseconds delay{0};         // before the reply's head
  std::size_t bytes_per_second = 0;           // 0: unthrottled
  bool drop_mid_body = false;                 // close the connection half-way through the body
  bool stall = false;                         // accept, then never answer
  int redirects = 0;                          // answer with this many redirects first
  std::optional<std::string> location{};      // the Location header (with a 3xx status)
  bool held = false;                          // wait for release() after `held_after` bytes
  std::size_t held_after = 0;                 // of the body, sent before a held reply waits
  // With `body`: a chunked reply, no length announced, that repeats the body until this many
  // bytes went out or the client hung up. 0: the body once, its length announced.
  std::uint64_t stream_bytes = 0;
  std::size_t header_bytes = 0;  // an extra header line of the reply's head, about this long
};

class World {
 public:
  // Makes the authority and certificate, starts server and proxy on free loopback ports.
  static std::unique_ptr<World> start();
  ~World();

  void set_route(std::string_view host, std::string_view path, Route route);
  void clear_routes();

  std::vector<Request> requests() const;
  void clear_requests();
  std::size_t count(std::string_view host, std::string_view path) const;
  // The most requests for `host` that were in flight at one moment.
  std::size_t most_in_flight(std::string_view host) const;
  // Waits until `done` holds for the request log, which it is asked about whenever the log
  // changes; false when it still did not hold after `limit`.
  bool wait_for(const std::function<bool(const std::vector<Request>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Lets the held replies of this host and path go on; later ones are not held.
  void release(std::string_view host, std::string_view path);

  // HTTPS_PROXY, HTTP_PROXY, ALL_PROXY (and lower-case forms), SSL_CERT_FILE; NO_PROXY unset.
  std::map<std::string, std::string> environment() const;
  void apply_environment() const;

  std::uint16_t proxy_port() const;
  // The CONNECT tunnels that the proxy has opened since the world started.
  std::size_t tunnels_opened() const;
  // Those opened to `host`: the connections that a client made to it.
  std::size_t tunnels_opened(std::string_view host) const;
  // From now on the proxy answers each CONNECT, and passes on every byte that the servers send
  // back, `delay` late, so that each exchange costs one round trip of a distant link.
  void set_round_trip(std::chrono::milliseconds delay);
  std::filesystem::path ca_file() const;
  std::filesystem::path fixtures_dir() const;
  // The jars that the build makes (compiled stand-ins, Debian's Log4j), served like fixtures.
  std::filesystem::path generated_dir() const;
  // A loopback port on which nothing listens.
  static std::uint16_t unused_port();

  struct Impl;

 private:
  explicit World(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace world
