#include "net/download_batch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "net/download_sink.hpp"
#include "net/hop.hpp"
#include "net/http_setup.hpp"
#include "platform/files.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_pool.hpp"

namespace net {

namespace {

// How many finished files are synced at once: a disk's journal takes the syncs that arrive
// together in one commit (400 new files took 5 ms each to sync one after another, 0.3 ms each
// sixteen at a time), and the loop's transfers never wait for the disk.
constexpr std::size_t SYNC_WORKERS = 16;
// How many finished files may wait for their sync before the loop starts no further transfer:
// each holds its file and its folder open. Two rounds of transfers' worth, so that a round that
// ends at once does not wait for the syncs of the one before.
constexpr std::size_t MAX_UNSYNCED = 2 * MAX_TRANSFERS;
// The longest the loop sleeps when it has no transfer; new work and a stop wake it at once.
constexpr int IDLE_POLL_MS = 1000;

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

void check(CURLMcode code) {
  if (code != CURLM_OK) {
    throw InstallerError(fmt::format("failed to run the downloads: {}", curl_multi_strerror(code)));
  }
}

// One download of a batch: its handle, the chain of redirects followed so far and the file that
// its body goes into.
class Transfer {
 public:
  Transfer(std::string url, std::filesystem::path path, const TransferLimits& limits)
      : url_(std::move(url)), hop_url_(url_), sink_(std::move(path)) {
    if (easy_.handle == nullptr) {
      throw from_http_error("error sending request", url_, {"out of memory"});
    }
    set_common_options(easy_.handle, shared_for_environment(url_), limits, error_buffer_.data());
    receive_.block = [this](std::span<const unsigned char> block) { sink_.append(block); };
    begin_hop();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return easy_.handle; }
  const std::filesystem::path& path() const { return sink_.path(); }

  // After curl ended the current hop with `code`: true when the handle is aimed at the next hop,
  // false when the whole body is in. Throws what made the download fail.
  bool follow(CURLcode code) {
    const long status = hop_->outcome(code, url_);
    std::optional<std::string> next = next_hop(easy_.handle, url_, hop_url_, status, redirects_);
    if (!next) return false;
    ++redirects_;
    hop_url_ = std::move(*next);
    begin_hop();
    return true;
  }

  platform::files::Replacement file() { return sink_.finish(); }

 private:
  void begin_hop() {
    hop_.emplace(easy_.handle, error_buffer_.data(), receive_);
    hop_->prepare(hop_url_);
  }

  std::string url_;
  std::string hop_url_;
  long redirects_ = 0;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  Easy easy_;
  DownloadSink sink_;
  BodyReceiver receive_;
  std::optional<Hop> hop_;
};

}  // namespace

// Shared by the batch's owner, its transfer loop and its syncs, under one lock.
struct DownloadBatch::State {
  struct Download {
    std::string url;
    std::filesystem::path path;
  };
  struct Ended {
    std::filesystem::path path;
    std::exception_ptr error;
  };
  // The downloads into one folder that have not ended, and whether one that did renamed a file
  // into it since the folder was last synced.
  struct Folder {
    std::size_t unfinished = 0;
    bool renamed = false;
  };
  class Loop;

  explicit State(TransferLimits limits);
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  void wake() { curl_multi_wakeup(multi.handle); }
  void queue(Download download);
  // The next download to start, unless too many finished files wait for their sync.
  std::optional<Download> take_queued();
  // Ends every download that has not started with `error`, and every one added from now on.
  void fail_queued(const std::exception_ptr& error);
  // Hands a finished file to the syncs, which commit it and then end its download.
  void commit_later(const std::filesystem::path& path, platform::files::Replacement file);
  void commit(const std::filesystem::path& path, platform::files::Replacement& file);
  // Records how a download ended, after syncing its folder when it was the last one into it.
  void end(const std::filesystem::path& path, std::exception_ptr error);

  const TransferLimits limits;
  Multi multi;
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<Download> queued;
  std::deque<Ended> ended;
  std::map<std::filesystem::path, Folder> folders;
  std::size_t unsynced = 0;
  std::exception_ptr failed;
  std::optional<runtime::WorkerPool> syncs;
  runtime::TaskHandle<void> loop;
  std::optional<std::stop_callback<std::function<void()>>> stop_with_owner;
};

// The transfer loop, on the batch's own task: starts queued downloads while fewer than
// MAX_TRANSFERS run, lets curl move them all, and follows or finishes each one that ends.
class DownloadBatch::State::Loop {
 public:
  explicit Loop(State& batch) : batch_(batch) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // What still runs is stopped; its files are abandoned with it.
  ~Loop() {
    for (const auto& [handle, transfer] : running_) {
      curl_multi_remove_handle(batch_.multi.handle, handle);
    }
  }

  void run() {
    try {
      while (!runtime::cancellation_requested()) {
        start_queued();
        int still_running = 0;
        check(curl_multi_perform(batch_.multi.handle, &still_running));
        // A download that ended leaves a connection free for the next one at once.
        if (take_ended()) continue;
        check(curl_multi_poll(batch_.multi.handle, nullptr, 0, IDLE_POLL_MS, nullptr));
      }
    } catch (...) {
      fail_all(std::current_exception());
    }
  }

 private:
  void start_queued() {
    while (running_.size() < MAX_TRANSFERS) {
      std::optional<Download> download = batch_.take_queued();
      if (!download) return;
      start(std::move(*download));
    }
  }

  // A failure is handed over only once its handler here has ended, so that the thread that
  // takes it holds the last reference to the error and no other thread frees it under its feet.
  void start(Download download) {
    std::exception_ptr error;
    try {
      auto transfer = std::make_unique<Transfer>(download.url, download.path, batch_.limits);
      CURL* handle = transfer->handle();
      check(curl_multi_add_handle(batch_.multi.handle, handle));
      running_.emplace(handle, std::move(transfer));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) batch_.end(download.path, std::move(error));
  }

  bool take_ended() {
    bool any = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(batch_.multi.handle, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      ended(message->easy_handle, message->data.result);
      any = true;
    }
    return any;
  }

  void ended(CURL* handle, CURLcode code) {
    const auto found = running_.find(handle);
    if (found == running_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    running_.erase(found);
    curl_multi_remove_handle(batch_.multi.handle, handle);
    std::exception_ptr error;
    try {
      if (transfer->follow(code)) {
        check(curl_multi_add_handle(batch_.multi.handle, handle));
        running_.emplace(handle, std::move(transfer));
        return;
      }
      batch_.commit_later(transfer->path(), transfer->file());
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) return;
    // The failed transfer's temporary file goes with it, before the failure is handed over: the
    // owner may look at the folder as soon as it learns of it.
    const std::filesystem::path path = transfer->path();
    transfer.reset();
    batch_.end(path, std::move(error));
  }

  // When curl itself fails, every download of the batch fails with it.
  void fail_all(const std::exception_ptr& error) {
    std::vector<std::filesystem::path> stopped;
    for (const auto& [handle, transfer] : running_) {
      curl_multi_remove_handle(batch_.multi.handle, handle);
      stopped.push_back(transfer->path());
    }
    running_.clear();
    for (const auto& path : stopped) batch_.end(path, error);
    batch_.fail_queued(error);
  }

  State& batch_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
};

DownloadBatch::State::State(TransferLimits limits) : limits(limits) {
  if (multi.handle == nullptr) {
    throw InstallerError("failed to build the HTTP client: out of memory");
  }
  // The batch's connections stay open for its later transfers, one for each that runs at once.
  curl_multi_setopt(multi.handle, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(MAX_TRANSFERS));
  curl_multi_setopt(multi.handle, CURLMOPT_MAXCONNECTS, static_cast<long>(MAX_TRANSFERS));
  syncs.emplace(SYNC_WORKERS);
  loop = runtime::spawn([this] { Loop(*this).run(); });
  stop_with_owner.emplace(runtime::current_stop_token(), [this] {
    loop.cancel();
    wake();
  });
}

DownloadBatch::State::~State() {
  stop_with_owner.reset();
  loop.cancel();
  wake();
  loop.wait();
  // Files still waiting for their sync are abandoned; the ones being synced are committed.
  syncs.reset();
  for (const auto& [folder, state] : folders) {
    if (state.renamed) platform::files::sync_folder(folder);
  }
}

void DownloadBatch::State::queue(Download download) {
  std::unique_lock lock(mutex);
  ++folders[folder_of(download.path)].unfinished;
  if (failed) {
    const std::exception_ptr error = failed;
    lock.unlock();
    end(download.path, error);
    return;
  }
  queued.push_back(std::move(download));
  lock.unlock();
  wake();
}

std::optional<DownloadBatch::State::Download> DownloadBatch::State::take_queued() {
  std::lock_guard lock(mutex);
  if (queued.empty() || unsynced >= MAX_UNSYNCED) return std::nullopt;
  Download download = std::move(queued.front());
  queued.pop_front();
  return download;
}

void DownloadBatch::State::fail_queued(const std::exception_ptr& error) {
  std::deque<Download> failing;
  {
    std::lock_guard lock(mutex);
    failed = error;
    failing.swap(queued);
  }
  for (const Download& download : failing) end(download.path, error);
}

void DownloadBatch::State::commit_later(const std::filesystem::path& path,
                                        platform::files::Replacement file) {
  auto held = std::make_shared<platform::files::Replacement>(std::move(file));
  {
    std::lock_guard lock(mutex);
    ++unsynced;
  }
  try {
    syncs->post([this, path, held] { commit(path, *held); });
  } catch (...) {
    std::lock_guard lock(mutex);
    --unsynced;
    throw;
  }
}

void DownloadBatch::State::commit(const std::filesystem::path& path,
                                  platform::files::Replacement& file) {
  std::exception_ptr error;
  try {
    file.commit(platform::files::FolderSync::ByCaller);
  } catch (...) {
    error = std::current_exception();
  }
  bool loop_held_back = false;
  {
    std::lock_guard lock(mutex);
    loop_held_back = unsynced-- == MAX_UNSYNCED;
  }
  end(path, std::move(error));
  if (loop_held_back) wake();
}

void DownloadBatch::State::end(const std::filesystem::path& path, std::exception_ptr error) {
  const std::filesystem::path folder = folder_of(path);
  bool sync = false;
  {
    std::lock_guard lock(mutex);
    const auto found = folders.find(folder);
    found->second.renamed = found->second.renamed || !error;
    if (--found->second.unfinished == 0) {
      sync = found->second.renamed;
      folders.erase(found);
    }
  }
  if (sync) platform::files::sync_folder(folder);
  {
    std::lock_guard lock(mutex);
    ended.push_back({path, std::move(error)});
  }
  changed.notify_all();
}

DownloadBatch::DownloadBatch(TransferLimits limits) : limits_(limits) {}

DownloadBatch::~DownloadBatch() = default;

void DownloadBatch::add(std::string url, std::filesystem::path path) {
  if (!state_) {
    initialise_curl();
    state_ = std::make_unique<State>(limits_);
  }
  state_->queue({std::move(url), std::move(path)});
  ++added_;
}

std::optional<std::filesystem::path> DownloadBatch::next() {
  if (taken_ == added_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  const bool ended = state_->changed.wait(lock, runtime::current_stop_token(),
                                          [&] { return !state_->ended.empty(); });
  if (!ended) throw runtime::Cancelled();
  State::Ended first = std::move(state_->ended.front());
  state_->ended.pop_front();
  ++taken_;
  lock.unlock();
  if (first.error) std::rethrow_exception(first.error);
  return std::move(first.path);
}

}  // namespace net
