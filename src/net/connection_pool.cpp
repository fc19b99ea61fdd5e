#include "net/connection_pool.hpp"

#include <condition_variable>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/log.hpp"
#include "net/download_batch.hpp"
#include "runtime/task.hpp"

namespace net {

namespace {

// A batch's transfers at once, and a few more for the hosts of single queries meanwhile.
constexpr long POOLED_CONNECTIONS = static_cast<long>(MAX_TRANSFERS) + 8;
// The longest the loop sleeps when it has no transfer; a post wakes it at once.
constexpr int IDLE_POLL_MS = 1000;

}  // namespace

ConnectionPool::ConnectionPool() {
  if (multi_.handle == nullptr) {
    throw InstallerError("failed to build the HTTP client: out of memory");
  }
  curl_multi_setopt(multi_.handle, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(MAX_TRANSFERS));
  curl_multi_setopt(multi_.handle, CURLMOPT_MAXCONNECTS, POOLED_CONNECTIONS);
  thread_ = std::thread([this] { run(); });
}

void ConnectionPool::post(std::function<void()> step) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(step));
  }
  curl_multi_wakeup(multi_.handle);
}

void ConnectionPool::call(const std::function<void()>& step) {
  std::promise<void> done;
  post([&] {
    step();
    done.set_value();
  });
  done.get_future().wait();
}

void ConnectionPool::add(CURL* handle, Ended ended) {
  if (const CURLMcode code = curl_multi_add_handle(multi_.handle, handle); code != CURLM_OK) {
    logging::debug(logging::HTTP, "a transfer could not start: {}", curl_multi_strerror(code));
    ended(CURLE_OUT_OF_MEMORY);
    return;
  }
  running_.emplace(handle, std::move(ended));
}

void ConnectionPool::remove(CURL* handle) {
  if (running_.erase(handle) != 0) curl_multi_remove_handle(multi_.handle, handle);
}

CURLcode ConnectionPool::perform(CURL* handle) {
  // Shared with the pool's thread, which may tell the result after the caller gave up waiting.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any ended;
    std::optional<CURLcode> result;
  };
  const auto outcome = std::make_shared<Outcome>();
  post([this, handle, outcome] {
    add(handle, [outcome](CURLcode result) {
      {
        std::lock_guard lock(outcome->mutex);
        outcome->result = result;
      }
      outcome->ended.notify_all();
    });
  });
  std::unique_lock lock(outcome->mutex);
  if (outcome->ended.wait(lock, runtime::current_stop_token(),
                          [&] { return outcome->result.has_value(); })) {
    return *outcome->result;
  }
  lock.unlock();
  // The caller frees the handle once this returns, so it must have left the pool by then.
  call([this, handle] { remove(handle); });
  return CURLE_ABORTED_BY_CALLBACK;
}

void ConnectionPool::run() {
  while (true) {
    run_posted();
    int still_running = 0;
    CURLMcode code = curl_multi_perform(multi_.handle, &still_running);
    // A transfer that ended leaves its connection free for the next one at once.
    if (code == CURLM_OK && take_ended()) continue;
    if (code == CURLM_OK) code = curl_multi_poll(multi_.handle, nullptr, 0, IDLE_POLL_MS, nullptr);
    if (code != CURLM_OK) fail_running(code);
  }
}

void ConnectionPool::fail_running(CURLMcode code) {
  logging::error(logging::HTTP, "the transfers failed: {}", curl_multi_strerror(code));
  std::unordered_map<CURL*, Ended> failed;
  failed.swap(running_);
  for (auto& [handle, ended] : failed) {
    curl_multi_remove_handle(multi_.handle, handle);
    ended(CURLE_OUT_OF_MEMORY);
  }
}

void ConnectionPool::run_posted() {
  std::deque<std::function<void()>> steps;
  {
    std::lock_guard lock(mutex_);
    steps.swap(posted_);
  }
  for (const auto& step : steps) step();
}

bool ConnectionPool::take_ended() {
  bool any = false;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.handle, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* handle = message->easy_handle;
    const CURLcode result = message->data.result;
    const auto found = running_.find(handle);
    if (found == running_.end()) continue;
    Ended ended = std::move(found->second);
    running_.erase(found);
    curl_multi_remove_handle(multi_.handle, handle);
    ended(result);
    any = true;
  }
  return any;
}

}  // namespace net
