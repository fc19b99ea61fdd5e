#include "net/download_batch.hpp"

#include <curl/curl.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/connection_pool.hpp"
#include "net/download_sink.hpp"
#include "net/hop.hpp"
#include "net/http_setup.hpp"
#include "platform/files.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_pool.hpp"

namespace net {

namespace {

// How many finished files may wait for their commit before the loop starts no further transfer:
// each holds its file and its folder open. Two rounds of transfers' worth, so that a round that
// ends at once does not wait for the commits of the one before.
constexpr std::size_t MAX_UNSYNCED = 2 * MAX_TRANSFERS;
std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// A download whose whole body is in its temporary file, to be checked and committed.
struct Finished {
  std::filesystem::path path;
  DownloadCheck check;
  platform::files::Replacement file;
};

// One download of a batch: its handle, the chain of redirects followed so far and the file that
// its body goes into.
class Transfer {
 public:
  Transfer(std::string url, std::filesystem::path path, ExpectedFile expected,
           platform::files::FolderOrigin folder, const Shared& shared, const TransferLimits& limits)
      : url_(std::move(url)),
        hop_url_(url_),
        trust_(*shared.trust),
        sink_(std::move(path), folder),
        check_(url_, std::move(expected)),
        receive_(checked_receiver(check_, sink_)) {
    if (easy_.handle == nullptr) {
      throw from_http_error("error sending request", url_, {"out of memory"});
    }
    set_common_options(easy_.handle, shared, limits, error_buffer_.data());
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

  // The file that holds the whole body, with the check that it has yet to pass.
  Finished finish() { return {sink_.path(), std::move(check_), sink_.finish()}; }

 private:
  void begin_hop() {
    hop_.emplace(easy_.handle, error_buffer_.data(), receive_, trust_);
    hop_->prepare(hop_url_);
  }

  std::string url_;
  std::string hop_url_;
  const TrustStore& trust_;
  long redirects_ = 0;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  Easy easy_;
  DownloadSink sink_;
  DownloadCheck check_;
  BodyReceiver receive_;
  std::optional<Hop> hop_;
};

}  // namespace

// Shared by the batch's owner, the pool's thread that moves its transfers, and the thread that
// commits their files. The transfers that run are the pool thread's alone; the rest is under the
// lock.
struct DownloadBatch::State {
  struct Download {
    std::string url;
    std::filesystem::path path;
    ExpectedFile expected;
    // Its folder, which exists by the time the download is queued.
    platform::files::FolderOrigin folder = platform::files::FolderOrigin::Existing;
  };
  struct Ended {
    std::filesystem::path path;
    std::exception_ptr error;
  };

  State(Shared& shared, TransferLimits limits);
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  void queue(Download download);
  // Creates `folder` with the levels above it that are missing, unless the batch has made sure
  // of it before, and tells whether the batch made it.
  platform::files::FolderOrigin make_sure_of(const std::filesystem::path& folder);
  // Has the pool start queued downloads, unless the batch is stopping. Called under the lock, so
  // that nothing is posted once the batch has begun to stop.
  void start_later();
  // On the pool's thread: starts queued downloads while fewer than MAX_TRANSFERS run.
  void start_queued();
  // The next download to start, unless too many finished files wait for their commit.
  std::optional<Download> take_queued();
  void start(Download download);
  // On the pool's thread: follows or finishes a transfer that curl ended with `code`.
  void transfer_ended(CURL* handle, CURLcode code);
  // On the pool's thread: stops what runs; its files are abandoned with it.
  void stop_running();
  // Hands a finished file to the committing thread, which checks and commits it and then ends
  // its download.
  void commit_later(Finished finished_download);
  // On the committing thread: commits the finished files in rounds until none is left.
  void commit_rounds();
  // Checks and syncs the files of `round` and renames those that passed; ends the downloads of
  // `renamed`, whose renames this round's sync made durable, and leaves this round's there.
  void commit_round(std::vector<Finished>& round, std::vector<Finished>& renamed);
  void end(const std::filesystem::path& path, std::exception_ptr error);

  const Shared& shared;
  ConnectionPool& pool;
  const TransferLimits limits;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<Download> queued;
  std::deque<Ended> ended;
  // The owner's alone: the folders that the batch knows to exist.
  std::map<std::filesystem::path, platform::files::FolderOrigin> known_folders;
  // Handed over for their commit and not yet renamed; whether a round of commits runs.
  std::deque<Finished> finished;
  std::size_t unsynced = 0;
  bool committing = false;
  bool stopping = false;
  std::optional<runtime::WorkerPool> committer;
  std::optional<std::stop_callback<std::function<void()>>> stop_with_owner;
};

DownloadBatch::State::State(Shared& shared, TransferLimits limits)
    : shared(shared), pool(*shared.pool), limits(limits) {
  committer.emplace(1);
  stop_with_owner.emplace(runtime::current_stop_token(), [this] {
    std::lock_guard lock(mutex);
    stopping = true;
    pool.post([this] { stop_running(); });
  });
}

DownloadBatch::State::~State() {
  stop_with_owner.reset();
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  pool.call([this] { stop_running(); });
  // Files still waiting for their commit are abandoned; the round under way is committed and
  // its renames made durable.
  committer.reset();
}

// The folders are made here, on the owner's thread, once each for the whole batch, so that the
// pool's thread only creates the files. A failure is handed over once its handler has ended, as
// in start().
void DownloadBatch::State::queue(Download download) {
  std::exception_ptr error;
  try {
    download.folder = make_sure_of(folder_of(download.path));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    end(download.path, std::move(error));
    return;
  }
  std::lock_guard lock(mutex);
  queued.push_back(std::move(download));
  start_later();
}

platform::files::FolderOrigin DownloadBatch::State::make_sure_of(
    const std::filesystem::path& folder) {
  using platform::files::FolderOrigin;
  if (const auto known = known_folders.find(folder); known != known_folders.end()) {
    return known->second;
  }
  const FolderOrigin origin =
      platform::files::create_folders(folder) ? FolderOrigin::JustCreated : FolderOrigin::Existing;
  known_folders.emplace(folder, origin);
  return origin;
}

void DownloadBatch::State::start_later() {
  if (!stopping) pool.post([this] { start_queued(); });
}

void DownloadBatch::State::start_queued() {
  while (running.size() < MAX_TRANSFERS) {
    std::optional<Download> download = take_queued();
    if (!download) return;
    start(std::move(*download));
  }
}

std::optional<DownloadBatch::State::Download> DownloadBatch::State::take_queued() {
  std::lock_guard lock(mutex);
  if (stopping || queued.empty() || unsynced >= MAX_UNSYNCED) return std::nullopt;
  Download download = std::move(queued.front());
  queued.pop_front();
  return download;
}

// A failure is handed over only once its handler here has ended, so that the thread that
// takes it holds the last reference to the error and no other thread frees it under its feet.
void DownloadBatch::State::start(Download download) {
  std::exception_ptr error;
  try {
    auto transfer = std::make_unique<Transfer>(
        download.url, download.path, std::move(download.expected), download.folder, shared, limits);
    CURL* handle = transfer->handle();
    running.emplace(handle, std::move(transfer));
    pool.add(handle, [this, handle](CURLcode code) { transfer_ended(handle, code); });
  } catch (...) {
    error = std::current_exception();
  }
  if (error) end(download.path, std::move(error));
}

void DownloadBatch::State::transfer_ended(CURL* handle, CURLcode code) {
  const auto found = running.find(handle);
  if (found == running.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  running.erase(found);
  std::exception_ptr error;
  try {
    if (transfer->follow(code)) {
      running.emplace(handle, std::move(transfer));
      pool.add(handle, [this, handle](CURLcode next) { transfer_ended(handle, next); });
      return;
    }
    commit_later(transfer->finish());
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // The failed transfer's temporary file goes with it, before the failure is handed over: the
    // owner may look at the folder as soon as it learns of it.
    const std::filesystem::path path = transfer->path();
    transfer.reset();
    end(path, std::move(error));
  }
  // The transfer's connection is free for the next one at once.
  start_queued();
}

void DownloadBatch::State::stop_running() {
  for (const auto& [handle, transfer] : running) pool.remove(handle);
  running.clear();
}

// A failure to hand the file over takes it back first, so that its temporary goes before the
// failure is handed over.
void DownloadBatch::State::commit_later(Finished finished_download) {
  std::unique_lock lock(mutex);
  finished.push_back(std::move(finished_download));
  ++unsynced;
  if (committing) return;
  try {
    committer->post([this] { commit_rounds(); });
    committing = true;
  } catch (...) {
    const Finished refused = std::move(finished.back());
    finished.pop_back();
    --unsynced;
    throw;
  }
}

void DownloadBatch::State::commit_rounds() {
  std::vector<Finished> renamed;
  for (;;) {
    std::vector<Finished> round;
    {
      std::lock_guard lock(mutex);
      // Once the batch stops, the files that wait are abandoned with it.
      if (!stopping) {
        round.reserve(finished.size());
        for (Finished& waiting : finished) round.push_back(std::move(waiting));
        finished.clear();
      }
      if (round.empty() && renamed.empty()) {
        committing = false;
        return;
      }
    }
    commit_round(round, renamed);
  }
}

// Each file's content must be on disk before its name replaces the file that was there, and a
// download ends only once its rename is on disk as well. One sync of the file system does both
// for every file of a round: it writes and waits for all that the file system holds in memory
// and flushes the disk's cache, so it makes this round's contents durable, and the renames of
// the round before, done after that round's sync. An fsync for each file and each folder cost a
// write-back in the syncing thread, a cache flush and a wait for every file, so that 5000
// libraries took as much CPU time as curl fetching them without any sync; a round's sync takes
// as many files as finished while the one before it ran. The check of a file's bytes runs here
// too, off the loop that moves every transfer, so that a large jar's check holds up no transfer.
void DownloadBatch::State::commit_round(std::vector<Finished>& round,
                                        std::vector<Finished>& renamed) {
  std::vector<std::exception_ptr> errors(round.size());
  std::vector<platform::files::Replacement*> contents;
  for (std::size_t i = 0; i < round.size(); ++i) {
    try {
      round[i].check.complete(round[i].file.temporary());
      contents.push_back(&round[i].file);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  }
  std::vector<platform::files::Replacement*> durable;
  for (Finished& done : renamed) durable.push_back(&done.file);
  std::exception_ptr sync_error;
  try {
    platform::files::sync_file_systems(contents, durable);
  } catch (...) {
    sync_error = std::current_exception();
  }
  for (const Finished& done : renamed) end(done.path, nullptr);
  renamed.clear();
  for (std::size_t i = 0; i < round.size(); ++i) {
    if (!errors[i] && sync_error) errors[i] = sync_error;
    if (!errors[i]) {
      try {
        round[i].file.commit(platform::files::FolderSync::ByCaller, true,
                             platform::files::ContentSync::Done);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
    if (errors[i]) {
      // Its temporary goes before the failure is handed over: the owner may look at the folder
      // as soon as it learns of it.
      round[i].file.abandon();
      end(round[i].path, std::move(errors[i]));
    } else {
      renamed.push_back(std::move(round[i]));
    }
  }
  std::lock_guard lock(mutex);
  const bool held_back = unsynced >= MAX_UNSYNCED;
  unsynced -= round.size();
  if (held_back && unsynced < MAX_UNSYNCED) start_later();
}

void DownloadBatch::State::end(const std::filesystem::path& path, std::exception_ptr error) {
  {
    std::lock_guard lock(mutex);
    ended.push_back({path, std::move(error)});
  }
  changed.notify_all();
}

DownloadBatch::DownloadBatch(TransferLimits limits) : limits_(limits) {}

DownloadBatch::~DownloadBatch() = default;

void DownloadBatch::add(std::string url, std::filesystem::path path, ExpectedFile expected) {
  if (!state_) {
    state_ = std::make_unique<State>(shared_for_environment(), limits_);
  }
  state_->queue({std::move(url), std::move(path), std::move(expected)});
  ++added_;
}

std::optional<std::filesystem::path> DownloadBatch::next() {
  if (taken_ == added_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  const bool ended = state_->changed.wait(lock, runtime::current_stop_token(),
                                          [&] { return !state_->ended.empty(); });
  if (!ended) throw InstallerError::cancelled();
  State::Ended first = std::move(state_->ended.front());
  state_->ended.pop_front();
  ++taken_;
  lock.unlock();
  if (first.error) std::rethrow_exception(first.error);
  return std::move(first.path);
}

}  // namespace net
