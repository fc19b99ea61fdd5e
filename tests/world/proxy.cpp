#include "world/proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace world {
namespace {

// A request head that grows past this without ending is dropped with no reply.
constexpr std::size_t kMaxHead = 64 * 1024;

[[noreturn]] void fail_system(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. Partial
    // sends loop until everything is out, and a return of 0 or an error other than EINTR gives
    // false.
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_all(int fd, std::string_view text) { return send_all(fd, text.data(), text.size()); }

// A tunnel relays small TLS records; batching them behind delayed ACKs would add 40 ms a hop.
void no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Accepts only dotted IPv4 text. On any failure the socket is closed and nullopt returned, which
// callers answer with 502.
std::optional<int> connect_loopback(const std::string& address, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  no_delay(fd);
  return fd;
}

// Whether `host` names this machine's loopback; only those are reached for real.
std::optional<std::string> loopback_address(std::string_view host) {
  if (host == "localhost") return "127.0.0.1";
  in_addr address{};
  std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127) {
    return text;
  }
  return std::nullopt;
}

using Clock = std::chrono::steady_clock;

// Has the kernel note when each of `fd`'s bytes arrived, for receive_stamped.
void stamp_arrivals(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

struct Received {
  ssize_t size;
  Clock::time_point arrived;
};

// Reads what `fd` holds, with the moment it arrived: the kernel's time of receipt where
// stamp_arrivals asked for it, else now. A delay counted from the reading would add this
// thread's own lateness to it: of 64 tunnels opened at once, the last CONNECTs were read 15 ms
// after they came, and a distant link adds nothing of the sort.
Received receive_stamped(int fd, char* buffer, std::size_t size) {
  iovec data{buffer, size};
  // Room for one control message carrying a timespec, aligned for cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  Received received{::recvmsg(fd, &message, 0), Clock::now()};
  if (received.size <= 0) return received;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto ago = std::chrono::seconds(now.tv_sec - stamp.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - stamp.tv_nsec);
    if (ago.count() > 0) received.arrived -= std::chrono::duration_cast<Clock::duration>(ago);
  }
  return received;
}

// False when the proxy shut down while it waited.
bool wait_unless_woken(int wake, Clock::time_point until) {
  // wake is the read end of the shutdown pipe. Nothing reads the byte off, so once written it
  // stays readable for every waiter.
  pollfd fd{wake, POLLIN, 0};
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    // A deadline already past, as with no delay, returns at once without polling; rounding up
    // keeps a sub-millisecond remainder from spinning on a 0 timeout.
    if (left.count() <= 0) return true;
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Readiness on the pipe, or a poll error, means shutdown.
    if (ready != 0) return false;
  }
}

// Bytes from the server that wait for their time to go on to the client.
struct Delayed {
  Clock::time_point due;
  std::string data;
};

// Copies bytes both ways until either side closes or the proxy shuts down; those from
// `upstream` reach `client` only `delay` after they arrived, without holding up those behind
// them. What the upstream sent before it closed still goes out.
void pipe_both_ways(int client, int upstream, int wake, std::chrono::milliseconds delay) {
  pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake, POLLIN, 0}};
  std::deque<Delayed> to_client;
  char buffer[16 * 1024];
  // Only a delayed tunnel needs the upstream socket's arrival stamps.
  if (delay.count() > 0) stamp_arrivals(upstream);
  // Runs on after the upstream closes, since poll ignores the fd of -1, until the queued bytes are
  // sent; a client close or a failed send ends it at once.
  while (fds[1].fd >= 0 || !to_client.empty()) {
    int timeout = -1;
    if (!to_client.empty()) {
      // The timeout is the time left until the oldest queued chunk is due, clamped at 0; with
      // nothing queued, poll blocks until a socket or the pipe is ready.
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
          0, std::chrono::ceil<std::chrono::milliseconds>(to_client.front().due - Clock::now())
                 .count()));
    }
    int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !send_all(upstream, buffer, static_cast<std::size_t>(got))) return;
    }
    if (fds[1].revents != 0) {
      const Received got = receive_stamped(upstream, buffer, sizeof buffer);
      if (got.size < 0 && errno == EINTR) continue;
      if (got.size <= 0) {
        fds[1].fd = -1;
      } else if (delay.count() == 0 && to_client.empty()) {
        if (!send_all(client, buffer, static_cast<std::size_t>(got.size))) return;
      } else {
        // Each chunk's due time counts from its own arrival, so a steady stream is shifted by
        // delay as a whole, and a chunk read late still leaves on schedule.
        to_client.push_back(
            {got.arrived + delay, std::string(buffer, static_cast<std::size_t>(got.size))});
      }
    }
    // Sends every chunk whose time has come, in arrival order.
    while (!to_client.empty() && to_client.front().due <= Clock::now()) {
      if (!send_all(client, to_client.front().data)) return;
      to_client.pop_front();
    }
  }
}

}  // namespace

Proxy::Proxy(std::uint16_t tls_port, std::uint16_t plain_port)
    : tls_port_(tls_port), plain_port_(plain_port) {
  // The pipe exists before any thread starts, so the acceptor and every tunnel can watch it.
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail_system("proxy: pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail_system("proxy: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding loopback with port 0 lets the kernel choose a free port, which getsockname reads back
  // into port_.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, SOMAXCONN) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail_system("proxy: listen");
  }
  port_ = ntohs(address.sin_port);
  // The acceptor starts last, once every member it reads is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Proxy::~Proxy() {
  char byte = 0;
  // One byte in the pipe wakes the acceptor and every serving thread, because nothing reads it
  // off; the write result is ignored.
  [[maybe_unused]] ssize_t written = ::write(wake_[1], &byte, 1);
  // The acceptor is joined first, so connections_ stops growing before its threads are joined.
  acceptor_.join();
  for (Connection& connection : connections_) connection.thread.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Proxy::accept_loop() {
  pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (true) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return;
    // A failed accept is skipped, and the loop polls again.
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    no_delay(client);
    // Finished connections are joined and removed before a new one is added, so dead threads do
    // not pile up in the list.
    reap_finished();
    std::lock_guard lock(mutex_);
    Connection& connection = connections_.emplace_back();
    // The thread keeps a reference to its own list entry and marks it done under the lock as its
    // last step; reap_finished then joins it before erasing.
    connection.thread = std::thread([this, client, &connection] {
      serve(client);
      ::close(client);
      std::lock_guard done_lock(mutex_);
      connection.done = true;
    });
  }
}

// Counts CONNECT tunnels by the host part of the target, so a.test:443 counts under a.test; a host
// never seen gives 0.
std::size_t Proxy::tunnels_opened(std::string_view host) const {
  std::lock_guard lock(mutex_);
  const auto found = tunnels_by_host_.find(host);
  return found == tunnels_by_host_.end() ? 0 : found->second;
}

void Proxy::reap_finished() {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Proxy::serve(int client) {
  std::string head;
  pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  // The delay is read once per connection, so a change affects only connections accepted after it.
  const std::chrono::milliseconds delay(round_trip_ms_.load());
  // Only a delayed tunnel needs the kernel to stamp what arrives.
  if (delay.count() > 0) stamp_arrivals(client);
  // When the last bytes of the head came.
  Clock::time_point arrived = Clock::now();
  std::size_t end;
  // Reads until the blank line that ends the head. Bytes that came after it, such as a TLS hello
  // sent early, stay in head and are forwarded below.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead) return;
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return;
    char buffer[4096];
    const Received got = receive_stamped(client, buffer, sizeof buffer);
    if (got.size <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got.size));
    // arrived keeps the time of the last chunk, the one that completed the head.
    arrived = got.arrived;
  }
  // The request line is method, target and version separated by spaces; fewer than two spaces gets
  // 400.
  std::string_view line(head.data(), head.find("\r\n"));
  std::size_t space = line.find(' ');
  std::size_t second = line.find(' ', space + 1);
  if (space == std::string_view::npos || second == std::string_view::npos) {
    send_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string_view method = line.substr(0, space);
  std::string_view target = line.substr(space + 1, second - space - 1);

  if (method == "CONNECT") {
    // rfind splits the port off at the last colon. With no colon the whole target is the host and
    // port 443 is used.
    std::size_t colon = target.rfind(':');
    std::string_view host = target.substr(0, colon);
    std::optional<int> upstream;
    if (std::optional<std::string> loopback = loopback_address(host)) {
      int port = colon == std::string_view::npos
                     ? 443
                     : std::atoi(std::string(target.substr(colon + 1)).c_str());
      if (port > 0 && port < 65536)
        upstream = connect_loopback(*loopback, static_cast<std::uint16_t>(port));
    } else {
      // Every host that is not loopback is served by the local TLS server, whatever port was asked
      // for.
      upstream = connect_loopback("127.0.0.1", tls_port_);
    }
    if (!upstream) {
      send_all(client,
               "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // The plain counter counts all tunnels, and the map under mutex_ counts them per host.
    ++tunnels_opened_;
    {
      std::lock_guard lock(mutex_);
      ++tunnels_by_host_[std::string(host)];
    }
    std::string rest = head.substr(end + 4);
    // The 200 reply waits until delay after the head arrived, like one round trip, and is skipped
    // if the proxy shuts down meanwhile; early client bytes are sent upstream only after that
    // reply.
    if (wait_unless_woken(wake_[0], arrived + delay) &&
        send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        send_all(*upstream, rest)) {
      pipe_both_ways(client, *upstream, wake_[0], delay);
    }
    ::close(*upstream);
    return;
  }

  // Plain requests must use the absolute form. The whole head, with any body bytes already read,
  // goes to the plain server unchanged, and the same delay applies to its replies.
  if (target.starts_with("http://")) {
    std::optional<int> upstream = connect_loopback("127.0.0.1", plain_port_);
    if (!upstream) {
      send_all(client,
               "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (send_all(*upstream, head)) pipe_both_ways(client, *upstream, wake_[0], delay);
    ::close(*upstream);
    return;
  }
  // Any other request, such as an origin-form GET, is refused with 400.
  send_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace world
