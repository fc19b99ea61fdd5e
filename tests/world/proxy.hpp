#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace world {

// A forwarding proxy on a free loopback port. CONNECT to any named host is tunnelled to the
// world's TLS server, whatever port was asked for; CONNECT to a loopback address goes to that
// very address, so a test can aim at a port where nothing listens and see the proxy refuse
// (502). Requests with an absolute http:// URI are passed to the world's plain HTTP server.
class Proxy {
 public:
  Proxy(std::uint16_t tls_port, std::uint16_t plain_port);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::uint16_t port() const { return port_; }
  // How many CONNECT tunnels the proxy has opened so far: one for each new connection that a
  // client makes to an https URL, so a client that reuses its connections opens few.
  std::size_t tunnels_opened() const { return tunnels_opened_; }
  // The same for the tunnels to one host.
  std::size_t tunnels_opened(std::string_view host) const;

  // Makes every exchange cost `delay` more, as a distant server would: the answer to each
  // CONNECT and every byte from the servers back to the client go out that much later. A
  // tunnel takes the delay that was set when it opened.
  void set_round_trip(std::chrono::milliseconds delay) { round_trip_ms_ = delay.count(); }

 private:
  struct Connection {
    std::thread thread;
    bool done = false;
  };

  void accept_loop();
  void serve(int client);
  void reap_finished();

  std::uint16_t tls_port_;
  std::uint16_t plain_port_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> tunnels_opened_{0};
  std::atomic<std::chrono::milliseconds::rep> round_trip_ms_{0};
  int listener_ = -1;
  // Written once at shutdown and never read, so every poll() that includes it wakes for good.
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::list<Connection> connections_;
  std::map<std::string, std::size_t, std::less<>> tunnels_by_host_;
};

}  // namespace world
