#pragma once

// The owner of the process's connections. One thread moves every transfer on one curl multi
// handle, so that requests to a host, one after another or many at once, reuse its connections,
// proxy tunnels and TLS sessions, and curl's connection cache is only ever used from that thread,
// as curl demands.

#include <curl/curl.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/http_setup.hpp"

namespace net {

class ConnectionPool {
 public:
  // Called on the pool's thread once a transfer has ended, after its handle left the pool.
  using Ended = std::function<void(CURLcode result)>;

  ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Runs `step` on the pool's thread, after the steps posted before it; it must not throw.
  void post(std::function<void()> step);
  // The same from any other thread, waiting until `step` has run.
  void call(const std::function<void()>& step);
  // On the pool's thread only: moves `handle` until it ends, then calls `ended`; and takes a
  // handle out before it has ended, without a call.
  void add(CURL* handle, Ended ended);
  void remove(CURL* handle);
  // From any other thread: waits until `handle` has ended and yields curl's result; when the
  // calling task is cancelled first, takes the handle out and yields CURLE_ABORTED_BY_CALLBACK.
  CURLcode perform(CURL* handle);

 private:
  void run();
  void run_posted();
  bool take_ended();
  // When curl itself fails, every transfer that runs fails with it.
  void fail_running(CURLMcode code);

  Multi multi_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::unordered_map<CURL*, Ended> running_;
  std::thread thread_;
};

}  // namespace net
