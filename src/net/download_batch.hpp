#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"

namespace net {

// How many transfers of one batch of downloads run at once: enough to hide the wait for many
// small libraries (100 libraries answered 300 ms late took half the time with 64 at once as with
// 32, for the same CPU time), and as many connections as a batch keeps open.
inline constexpr std::size_t MAX_TRANSFERS = 64;

// Downloads that run together, each as download_file does it (without a check), moved by the
// process's pool of connections: at most MAX_TRANSFERS at once, the next one starting as soon as
// one ends, over the connections and TLS sessions of the transfers before it. The caller
// goes on with other work meanwhile and takes the results in the order in which the downloads
// end. A download ends once its file and its rename are on disk; the files that finish together
// are checked and made durable together, away from the loop that moves the transfers.
// Releasing the batch, or cancelling the task that made it, stops the downloads that have not
// ended; a stopped download leaves no file behind (the folders made for it stay).
class DownloadBatch {
 public:
  explicit DownloadBatch(TransferLimits limits = DEFAULT_TRANSFER_LIMITS);
  DownloadBatch(const DownloadBatch&) = delete;
  DownloadBatch& operator=(const DownloadBatch&) = delete;
  // Waits until the downloads have stopped.
  ~DownloadBatch();

  // Saves the resource at `url` as `path` once the body has passed the check of `expected`. Its
  // missing parent folders are made here, on the caller's thread, once each for the whole batch.
  void add(std::string url, std::filesystem::path path, ExpectedFile expected = {});
  // Blocks until the next download has ended and yields its path, or throws what made it fail;
  // nothing once the result of every download added has been taken. Throws the cancellation
  // when the calling task is cancelled while it waits.
  std::optional<std::filesystem::path> next();

 private:
  struct State;

  TransferLimits limits_;
  std::unique_ptr<State> state_;
  std::size_t added_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace net
