#include "world/world.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "world/authority.hpp"
#include "world/proxy.hpp"

namespace world {
namespace {

namespace fs = std::filesystem;

// The hosts the program talks to by its own constants; the fixtures add the hosts their data
// names (the game vendor's servers).
const std::vector<std::string> kFixedHosts = {META, WEBSITE, MAVEN, LIBRARIES};

// Query parameter that carries a redirect chain's position; it never reaches a fixture.
constexpr std::string_view kRedirectParameter = "world-redirect";

// Long enough for one throttled chunk to be noticed, short enough to stop promptly.
constexpr auto kThrottleTick = std::chrono::milliseconds(50);

std::vector<std::string> all_hosts(const std::vector<fs::path>& roots) {
  std::set<std::string> hosts(kFixedHosts.begin(), kFixedHosts.end());
  for (const fs::path& root : roots) {
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(root, ignored)) {
      if (entry.is_directory()) hosts.insert(entry.path().filename().string());
    }
  }
  return {hosts.begin(), hosts.end()};
}

std::string host_without_port(std::string host) {
  if (std::size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']') == std::string::npos) {
    host.erase(colon);
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return host;
}

std::string without_query(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The fixture for a decoded path, or nothing when the path could leave its host's folder or
// names no file. A folder stands for its index.json, since a real service answers both
// /a and /a/b, which a file tree can only hold that way.
std::optional<fs::path> fixture_file(const fs::path& fixtures, const std::string& host,
                                     const std::string& path) {
  if (host.empty() || host.find('/') != std::string::npos || host.starts_with('.')) {
    return std::nullopt;
  }
  if (!path.starts_with('/')) return std::nullopt;
  fs::path file = fixtures / host;
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    file /= std::string(segment);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
    if (rest.empty()) return std::nullopt;
  }
  std::error_code error;
  if (fs::is_directory(file, error)) file /= "index.json";
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  return file;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string content_type_for(const fs::path& file, const std::string& body) {
  std::string extension = file.extension().string();
  if (extension == ".json") return "application/json";
  if (extension == ".jar") return "application/java-archive";
  if (extension == ".txt") return "text/plain; charset=utf-8";
  if (extension == ".html") return "text/html; charset=utf-8";
  if (body.starts_with("PK\x03\x04")) return "application/java-archive";
  std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (body[first] == '{' || body[first] == '[')) {
    return "application/json";
  }
  if (first != std::string::npos && body[first] == '<') return "text/html";
  return file.empty() ? "text/plain" : "application/octet-stream";
}

// Shaped like the pages real servers send, so that a JSON reader fails on it as it would there.
std::string error_page(int status) {
  std::string title = "Error " + std::to_string(status);
  return "<html><head><title>" + title + "</title></head><body><h1>" + title +
         "</h1></body></html>\n";
}

// Connection handlers for a server, started as they are needed, up to a bound: a test that
// makes a few requests starts a few threads, which matters where starting one is slow (under
// ThreadSanitizer, creating httplib's fixed pool of 128 held up the first request for seconds).
// Queued handlers still run after shutdown() is called, as in httplib's own pool.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t most) : most_(most) {}

  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      if (tasks_.size() > idle_ && workers_.size() < most_) {
        workers_.emplace_back([this] { work(); });
        return;
      }
    }
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct World::Impl {
  fs::path dir;
  fs::path fixtures;
  fs::path generated;
  Authority authority;
  std::unique_ptr<httplib::SSLServer> tls;
  std::unique_ptr<httplib::Server> plain;
  std::thread tls_thread;
  std::thread plain_thread;
  std::uint16_t tls_port = 0;
  std::uint16_t plain_port = 0;
  std::unique_ptr<Proxy> proxy;
  // The servers' listening sockets, as httplib made them.
  std::vector<socket_t> listening;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable log_changed;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::set<std::pair<std::string, std::string>> released;
  // Each entry's number lets its handler mark its end, even after the log was cleared.
  std::vector<std::pair<std::size_t, Request>> log;
  std::size_t logged = 0;

  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    wake.notify_all();
    proxy.reset();
    for (httplib::Server* server : {static_cast<httplib::Server*>(tls.get()), plain.get()}) {
      if (server) server->stop();
    }
    if (tls_thread.joinable()) tls_thread.join();
    if (plain_thread.joinable()) plain_thread.join();
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }

  // Sleeps for `duration` unless the world stops first; false when it stopped.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, duration, [&] { return stopping; });
  }

  void wait_for_stop() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stopping; });
  }

  bool is_released(const std::string& host, const std::string& raw_path,
                   const std::string& decoded_path) const {
    return released.contains({host, raw_path}) || released.contains({host, decoded_path});
  }

  // Waits until release() lets this host and path go on; false when the world stopped first.
  bool hold(const std::string& host, const std::string& raw_path, const std::string& decoded_path) {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stopping || is_released(host, raw_path, decoded_path); });
    return !stopping;
  }

  std::size_t add_to_log(Request entry) {
    std::size_t id;
    {
      std::lock_guard lock(mutex);
      id = logged++;
      log.emplace_back(id, std::move(entry));
    }
    log_changed.notify_all();
    return id;
  }

  void mark_ended(std::size_t id, bool closed_by_client) {
    {
      std::lock_guard lock(mutex);
      for (auto& [number, request] : log) {
        if (number != id || request.ended) continue;
        request.ended = std::chrono::steady_clock::now();
        request.closed_by_client = closed_by_client;
      }
    }
    log_changed.notify_all();
  }

  std::vector<Request> requests_locked() const {
    std::vector<Request> out;
    out.reserve(log.size());
    for (const auto& entry : log) out.push_back(entry.second);
    return out;
  }

  std::optional<Route> route_for(const std::string& host, const std::string& raw_path,
                                 const std::string& decoded_path) const {
    std::lock_guard lock(mutex);
    for (const std::string* path : {&raw_path, &decoded_path}) {
      if (auto it = routes.find({host, *path}); it != routes.end()) return it->second;
    }
    return std::nullopt;
  }

  std::optional<fs::path> served_file(const std::string& host, const std::string& path) const {
    if (auto file = fixture_file(fixtures, host, path)) return file;
    return fixture_file(generated, host, path);
  }

  void install(httplib::Server& server, bool secure) {
    server.new_task_queue = [] { return new GrowingPool(128); };
    // Only the listening sockets are made before the servers start (see start()).
    server.set_socket_options([this](socket_t socket) {
      httplib::default_socket_options(socket);
      listening.push_back(socket);
    });
    server.set_keep_alive_max_count(100);
    // Real servers keep an idle connection for many seconds. A shorter wait here would drop
    // connections between two requests whenever a busy test machine holds the client up, and the
    // tests of connection reuse would measure the machine's load instead of the client.
    server.set_keep_alive_timeout(60);
    // Likewise within a request: httplib gives a client 5 s for each step of the TLS handshake
    // and each read or write, and a client held up that long by a busy machine, between its
    // hello and its Finished say, would meet a closed connection ("Broken pipe").
    server.set_read_timeout(60);
    server.set_write_timeout(60);
    // Head and body go out in separate writes; without this each reply waits for a delayed ACK.
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler(
        [this, secure](const httplib::Request& req, httplib::Response& res) {
          handle(req, res, secure);
          return httplib::Server::HandlerResponse::Handled;
        });
  }

  void handle(const httplib::Request& req, httplib::Response& res, bool secure) {
    std::string target = req.target;
    std::string host = host_without_port(req.get_header_value("Host"));
    // A plain request through the proxy carries the absolute URI.
    if (target.starts_with("http://")) {
      std::size_t slash = target.find('/', 7);
      host = host_without_port(
          target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7));
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    Request entry{host, req.method, target, {}, std::chrono::steady_clock::now()};
    for (const auto& [name, value] : req.headers) {
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
          name != "LOCAL_PORT") {
        entry.headers.emplace(name, value);
      }
    }
    // A reply without a body provider is whole when this returns; one with a provider marks
    // its own end.
    struct EndMark {
      Impl& impl;
      std::size_t id;
      bool by_provider = false;
      ~EndMark() {
        if (!by_provider) impl.mark_ended(id, false);
      }
    } end{*this, add_to_log(std::move(entry))};

    std::string raw_path = without_query(target);
    std::string decoded_path = percent_decode(raw_path);
    Route route = route_for(host, raw_path, decoded_path).value_or(Route{});

    if (route.stall) {
      wait_for_stop();
      res.status = 503;
      return;
    }
    if (route.delay.count() > 0 && !pause(route.delay)) {
      res.status = 503;
      return;
    }
    if (route.redirects > 0) {
      int done = 0;
      std::string prefix = std::string(kRedirectParameter) + "=";
      if (auto at = target.find(prefix, raw_path.size()); at != std::string::npos) {
        done = std::atoi(target.c_str() + at + prefix.size());
      }
      if (done < route.redirects) {
        res.status = 302;
        res.set_header("Location", std::string(secure ? "https://" : "http://") + host + raw_path +
                                       "?" + prefix + std::to_string(done + 1));
        res.set_content("", "text/plain");
        return;
      }
    }

    int status = route.status;
    std::string body;
    std::string content_type;
    bool success = status >= 200 && status < 300;
    std::optional<fs::path> file;
    if (route.body) {
      body = *route.body;
      content_type = content_type_for({}, body);
    } else if (success && (file = served_file(host, decoded_path))) {
      body = read_file(*file);
      content_type = content_type_for(*file, body);
    } else {
      if (success) status = 404;
      body = error_page(status);
      content_type = "text/html; charset=utf-8";
    }
    if (route.content_type) content_type = *route.content_type;
    if (route.location) res.set_header("Location", *route.location);
    if (route.header_bytes > 0) res.set_header("X-Filler", std::string(route.header_bytes, 'a'));
    res.status = status;
    if (body.empty() && !route.drop_mid_body) {
      // A content provider of length zero never completes the reply.
      res.set_content("", content_type);
      return;
    }
    send_body(res, std::move(body), content_type, route, {end.id, host, raw_path, decoded_path});
    end.by_provider = true;
  }

  // Which request a body provider sends, to mark its end and to find its release.
  struct Sending {
    std::size_t id;
    std::string host;
    std::string raw_path;
    std::string decoded_path;
  };

  void send_body(httplib::Response& res, std::string body, const std::string& content_type,
                 const Route& route, Sending sending) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    if (route.stream_bytes > 0) {
      send_stream(res, std::move(shared), content_type, route.stream_bytes);
      return;
    }
    std::size_t size = shared->size();
    std::size_t cut = route.drop_mid_body ? size / 2 : size;
    std::size_t chunk =
        route.bytes_per_second > 0
            ? std::max<std::size_t>(1, route.bytes_per_second * kThrottleTick.count() / 1000)
            : std::size_t(64 * 1024);
    bool throttled = route.bytes_per_second > 0;
    bool drop = route.drop_mid_body;
    std::optional<std::size_t> held_at;
    if (route.held) held_at = std::min(route.held_after, size);
    res.set_content_provider(
        size, content_type,
        [this, shared, cut, chunk, throttled, drop, held_at, sending = std::move(sending)](
            std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (drop && offset >= cut) {
            mark_ended(sending.id, false);
            return false;
          }
          if (held_at && offset >= *held_at &&
              !hold(sending.host, sending.raw_path, sending.decoded_path)) {
            mark_ended(sending.id, false);
            return false;
          }
          std::size_t limit = drop ? cut - offset : length;
          if (held_at && offset < *held_at) limit = std::min(limit, *held_at - offset);
          std::size_t n = std::min({chunk, length, limit});
          // Marked before the last write, so the client cannot have the whole reply and ask
          // again before the world counts this one as done.
          if (offset + n == shared->size()) mark_ended(sending.id, false);
          if (!sink.write(shared->data() + offset, n)) {
            mark_ended(sending.id, true);
            return false;
          }
          if (throttled && !pause(kThrottleTick)) {
            mark_ended(sending.id, false);
            return false;
          }
          return true;
        });
  }

  static void send_stream(httplib::Response& res, std::shared_ptr<const std::string> piece,
                          const std::string& content_type, std::uint64_t total) {
    res.set_chunked_content_provider(
        content_type, [piece, total](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= total) {
            sink.done();
            return true;
          }
          const std::size_t at = offset % piece->size();
          const std::size_t n = std::min<std::uint64_t>(piece->size() - at,
                                                        total - static_cast<std::uint64_t>(offset));
          return sink.write(piece->data() + at, n);
        });
  }
};

World::World(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

World::~World() = default;

std::unique_ptr<World> World::start() {
  auto impl = std::make_unique<Impl>();
  impl->fixtures = QUORVEX_WORLD_FIXTURES;
  impl->generated = QUORVEX_WORLD_GENERATED;
  std::string pattern = (fs::temp_directory_path() / "quorvex-world-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test world: mkdtemp failed");
  impl->dir = pattern;
  impl->authority = make_authority(impl->dir, all_hosts({impl->fixtures, impl->generated}));

  impl->tls = std::make_unique<httplib::SSLServer>(impl->authority.certificate_file.c_str(),
                                                   impl->authority.key_file.c_str());
  if (!impl->tls->is_valid()) throw std::runtime_error("test world: TLS server set-up failed");
  impl->plain = std::make_unique<httplib::Server>();
  impl->install(*impl->tls, true);
  impl->install(*impl->plain, false);
  int tls_port = impl->tls->bind_to_any_port("127.0.0.1");
  int plain_port = impl->plain->bind_to_any_port("127.0.0.1");
  if (tls_port <= 0 || plain_port <= 0) throw std::runtime_error("test world: cannot bind");
  // httplib listens with a backlog of five: when a batch of downloads connects at once on a busy
  // machine, the kernel drops the connections its accept thread has not taken yet, and clients
  // wait for their own retransmissions as no real server would make them. Listening again
  // raises the backlog.
  for (socket_t socket : impl->listening) ::listen(socket, SOMAXCONN);
  impl->tls->set_socket_options(httplib::default_socket_options);
  impl->plain->set_socket_options(httplib::default_socket_options);
  impl->tls_port = static_cast<std::uint16_t>(tls_port);
  impl->plain_port = static_cast<std::uint16_t>(plain_port);
  impl->tls_thread = std::thread([server = impl->tls.get()] { server->listen_after_bind(); });
  impl->plain_thread = std::thread([server = impl->plain.get()] { server->listen_after_bind(); });
  // stop() is a no-op on a server whose accept loop has not begun, so a world dropped at once
  // would wait for ever on its threads; hand it out only once both loops run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl->tls->is_running() || !impl->plain->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("test world: the servers did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl->proxy = std::make_unique<Proxy>(impl->tls_port, impl->plain_port);
  return std::unique_ptr<World>(new World(std::move(impl)));
}

void World::set_route(std::string_view host, std::string_view path, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::string(host), std::string(path)}] = std::move(route);
}

void World::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
  impl_->released.clear();
}

void World::release(std::string_view host, std::string_view path) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->released.emplace(std::string(host), std::string(path));
  }
  impl_->wake.notify_all();
}

std::vector<Request> World::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests_locked();
}

bool World::wait_for(const std::function<bool(const std::vector<Request>&)>& done,
                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->log_changed.wait_for(lock, limit, [&] { return done(impl_->requests_locked()); });
}

std::size_t World::most_in_flight(std::string_view host) const {
  // +1 where a request arrived, -1 where it ended; at the same moment an end comes first.
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> changes;
  for (const Request& request : requests()) {
    if (request.host != host) continue;
    changes.emplace_back(request.arrived, 1);
    if (request.ended) changes.emplace_back(*request.ended, -1);
  }
  std::sort(changes.begin(), changes.end());
  std::size_t most = 0;
  long in_flight = 0;
  for (const auto& change : changes) {
    in_flight += change.second;
    most = std::max(most, static_cast<std::size_t>(in_flight));
  }
  return most;
}

void World::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

std::size_t World::count(std::string_view host, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return std::count_if(impl_->log.begin(), impl_->log.end(), [&](const auto& entry) {
    const Request& request = entry.second;
    if (request.host != host) return false;
    std::string raw = without_query(request.path);
    return request.path == path || raw == path || percent_decode(raw) == path;
  });
}

std::map<std::string, std::string> World::environment() const {
  std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port());
  return {
      {"HTTPS_PROXY", proxy},
      {"https_proxy", proxy},
      {"HTTP_PROXY", proxy},
      {"http_proxy", proxy},
      {"ALL_PROXY", proxy},
      {"all_proxy", proxy},
      {"SSL_CERT_FILE", ca_file().string()},
  };
}

void World::apply_environment() const {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
}

std::uint16_t World::proxy_port() const { return impl_->proxy->port(); }

std::size_t World::tunnels_opened() const { return impl_->proxy->tunnels_opened(); }

std::size_t World::tunnels_opened(std::string_view host) const {
  return impl_->proxy->tunnels_opened(host);
}

void World::set_round_trip(std::chrono::milliseconds delay) { impl_->proxy->set_round_trip(delay); }

fs::path World::ca_file() const { return impl_->authority.ca_file; }

fs::path World::fixtures_dir() const { return impl_->fixtures; }

fs::path World::generated_dir() const { return impl_->generated; }

std::uint16_t World::unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("test world: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("test world: bind failed");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace world
