#include "net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "net/text.hpp"
#include "net/urls.hpp"
#include "platform/files.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_pool.hpp"
#include "text/ascii.hpp"
#include "text/excerpt.hpp"

namespace net {

HttpClient CLIENT;

namespace {

constexpr long MAX_REDIRECTS = 10;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// What transfers share: curl's share handle with one lock per kind of shared data, and the
// trusted roots. Connections are not among the shared data: curl does not support one cache of
// connections used from several threads. A batch of downloads keeps its own, in its one loop.
struct Shared {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  X509_STORE* trust = nullptr;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Shared*>(user)->locks[data].unlock();
}

void initialise_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      throw InstallerError(
          fmt::format("failed to build the HTTP client: {}", curl_easy_strerror(code)));
    }
  });
}

std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  std::array<char, 256> text{};
  if (code != 0) ERR_error_string_n(code, text.data(), text.size());
  ERR_clear_error();
  return text.data();
}

// OpenSSL's variables name the roots when set, as for OpenSSL's own tools; else the system's
// default file and folder.
X509_STORE* read_trust_store(std::string_view url, const std::string& file,
                             const std::string& folder) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) throw from_http_error("error sending request", url, {"out of memory"});
  // A file that the user named must be readable; the system's default may be absent.
  if (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) {
    const std::string reason = openssl_reason();
    X509_STORE_free(store);
    throw from_http_error("error sending request", url,
                          {fmt::format("error setting certificate file: {}", file), reason});
  }
  if (file.empty()) X509_STORE_load_file(store, X509_get_default_cert_file());
  // A folder is only looked into, by hashed names, when a certificate is needed.
  X509_STORE_load_path(store, folder.empty() ? X509_get_default_cert_dir() : folder.c_str());
  // What curl sets on the stores that it builds itself.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return store;
}

CURLSH* make_share(Shared& shared) {
  CURLSH* handle = curl_share_init();
  if (handle == nullptr) throw InstallerError("failed to build the HTTP client: out of memory");
  curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(handle, CURLSHOPT_USERDATA, &shared);
  curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return handle;
}

// Reading and parsing a bundle of a hundred and more roots costs far more than a transfer's own
// TLS work, so the roots are read once for each setting of SSL_CERT_FILE and SSL_CERT_DIR (in a
// real run: once per process) and handed to every connection. TLS sessions are shared only among
// transfers under the same roots. Built on first use and never freed: like the
// client they serve, they live until the process ends.
Shared& shared_for_environment(std::string_view url) {
  initialise_curl();
  static std::mutex mutex;
  // Never destroyed either, so what it holds stays reachable until the very end.
  static auto* const built = new std::map<std::pair<std::string, std::string>, Shared*>;
  std::pair<std::string, std::string> setting{environment("SSL_CERT_FILE"),
                                              environment("SSL_CERT_DIR")};
  std::lock_guard lock(mutex);
  Shared*& shared = (*built)[setting];
  if (shared == nullptr) {
    auto made = std::make_unique<Shared>();
    made->trust = read_trust_store(url, setting.first, setting.second);
    made->handle = make_share(*made);
    shared = made.release();
  }
  return *shared;
}

CURLcode use_trust_store(CURL*, void* ssl_context, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// curl reads only the lower-case http_proxy (a guard for CGI programs, where HTTP_PROXY can
// come from a request header); a desktop program honours the upper-case form as well, on every
// plain-http hop. NO_PROXY still applies to a proxy set this way.
std::string upper_case_http_proxy(std::string_view url) {
  if (!ascii::starts_with_ignoring_case(url, "http://") || !environment("http_proxy").empty())
    return {};
  return environment("HTTP_PROXY");
}

int check_cancellation(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return runtime::cancellation_requested() ? 1 : 0;
}

std::string_view kind_of_failure(CURLcode code, bool head_received) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "operation timed out";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "invalid URL";
    default:
      return head_received ? "error reading response body" : "error sending request";
  }
}

std::string_view status_class(long status) {
  if (status >= 500) return "HTTP status server error";
  if (status >= 400) return "HTTP status client error";
  return "HTTP status not a success";
}

bool is_success(long status) { return status >= 200 && status <= 299; }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A curl handle held for as long as its holder lives; null when curl had no memory for it.
template <typename Handle, Handle* (*make)(), auto release>
struct CurlHandle {
  CurlHandle() : handle(make()) {}
  ~CurlHandle() { release(handle); }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  Handle* handle;
};
using Easy = CurlHandle<CURL, curl_easy_init, curl_easy_cleanup>;
using Multi = CurlHandle<CURLM, curl_multi_init, curl_multi_cleanup>;

// One request of a redirect chain. Its body goes to the receiver only when the status is a
// success; a redirect's body is dropped, and any other status ends the transfer at its head.
class Hop {
 public:
  Hop(CURL* curl, char* error_buffer, const BodyReceiver& receive)
      : curl_(curl), error_buffer_(error_buffer), receive_(receive) {}
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  // Aims the handle at `hop_url`, through the proxy that this hop's scheme asks for.
  void prepare(const std::string& hop_url) {
    const std::string http_proxy = upper_case_http_proxy(hop_url);
    curl_easy_setopt(curl_, CURLOPT_URL, hop_url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, http_proxy.empty() ? nullptr : http_proxy.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, take_block);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    error_buffer_[0] = '\0';
  }

  // Yields the status of the request that curl ended with `code`. What curl or the receiver
  // reported is thrown, named by `url`, the chain's first URL; a status that is not a success is
  // the caller's to judge.
  long outcome(CURLcode code, std::string_view url) const {
    const long status = this->status();
    if (code == CURLE_ABORTED_BY_CALLBACK) throw runtime::Cancelled();
    rethrow_receiver_failure(url);
    const bool refused_status = code == CURLE_WRITE_ERROR && status != 0 && !is_success(status);
    if (code != CURLE_OK && !refused_status) {
      std::string detail(error_buffer_);
      const std::string summary = curl_easy_strerror(code);
      if (detail == summary) detail.clear();
      throw from_http_error(kind_of_failure(code, status != 0), url, {summary, detail});
    }
    return status;
  }

 private:
  long status() const {
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // What the receiver threw; a body that ran out of memory as an HTTP error.
  void rethrow_receiver_failure(std::string_view url) const {
    if (!failure_) return;
    try {
      std::rethrow_exception(failure_);
    } catch (const std::bad_alloc&) {
      throw from_http_error("error reading response body", url, {"out of memory"});
    }
  }

  static size_t take_block(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::size_t length = size * count;
    // The status is known once the body begins and holds for the rest of it.
    if (hop->body_status_ == 0) hop->body_status_ = hop->status();
    const long status = hop->body_status_;
    if (is_redirect(status)) return length;
    if (!is_success(status)) return CURL_WRITEFUNC_ERROR;
    try {
      if (!hop->started_) {
        hop->started_ = true;
        curl_off_t announced = -1;
        curl_easy_getinfo(hop->curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0 && hop->receive_.announced) {
          hop->receive_.announced(static_cast<std::uint64_t>(announced));
        }
      }
      hop->receive_.block({reinterpret_cast<const unsigned char*>(data), length});
    } catch (...) {
      hop->failure_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }

  CURL* curl_;
  char* error_buffer_;
  const BodyReceiver& receive_;
  long body_status_ = 0;
  bool started_ = false;
  std::exception_ptr failure_;
};

void set_common_options(CURL* curl, const Shared& shared, const TransferLimits& limits,
                        char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_SHARE, shared.handle);
  // curl copies every text option, so temporaries may be handed over.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(urls::USER_AGENT).c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // URLs come from remote data too: only web transfers, never file:// or other schemes.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so each hop is checked and gets its own proxy.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  // curl reads no trust file of its own; the shared store goes into every TLS context.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, shared.trust);
}

curl_off_t body_size(CURL* curl) {
  curl_off_t size = 0;
  curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size);
  return size;
}

std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

// A redirect may be followed when the chain has room for it and it keeps TLS once TLS was used.
void check_redirect(std::string_view url, std::string_view from, std::string_view to,
                    long redirects_followed) {
  if (redirects_followed == MAX_REDIRECTS) {
    throw from_http_error("error following redirect", url,
                          {"Number of redirects hit maximum amount",
                           fmt::format("Maximum ({}) redirects followed", MAX_REDIRECTS)});
  }
  const bool downgrade = ascii::starts_with_ignoring_case(scheme_of(from), "https") &&
                         !ascii::starts_with_ignoring_case(scheme_of(to), "https");
  if (downgrade) {
    throw from_http_error("error following redirect", url,
                          {fmt::format("refused a redirect from https to {}", excerpt::of(to))});
  }
}

// After a hop of the chain that began at `url`: the URL of the next hop when the reply is a
// redirect that may be followed; nothing when it is the final success. Any other status fails.
std::optional<std::string> next_hop(CURL* curl, std::string_view url, const std::string& hop_url,
                                    long status, long redirects_followed) {
  logging::debug(logging::HTTP, "GET {}: status {}, {} bytes", hop_url, status, body_size(curl));
  const char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  if (is_redirect(status) && location != nullptr) {
    check_redirect(url, hop_url, location, redirects_followed);
    return std::string(location);
  }
  if (!is_success(status)) {
    throw from_http_error(status_class(status), url, {fmt::format("status {}", status)});
  }
  return std::nullopt;
}

// Where a download's body goes: a replacement of the file, begun with the body's first block, so
// that nothing is made on disk before a successful reply's body arrives.
class DownloadSink {
 public:
  explicit DownloadSink(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  void append(std::span<const unsigned char> block) {
    if (!file_) open();
    file_->append(block);
  }

  // The replacement that holds the whole body, to be committed; an empty body makes one too.
  platform::files::Replacement finish() {
    if (!file_) open();
    return std::move(*file_);
  }

 private:
  void open() {
    using platform::files::FolderOrigin;
    const bool made =
        path_.has_parent_path() && platform::files::create_folders(path_.parent_path());
    file_.emplace(path_, platform::files::LinkPolicy::ReplaceLink,
                  made ? FolderOrigin::JustCreated : FolderOrigin::Existing);
  }

  std::filesystem::path path_;
  std::optional<platform::files::Replacement> file_;
};

// Hands a download's body to its file once the check has let each block pass, so that nothing
// past the bound is ever written.
BodyReceiver checked_receiver(DownloadCheck& check, DownloadSink& sink) {
  BodyReceiver receive;
  receive.announced = [&check](std::uint64_t length) { check.announced(length); };
  receive.block = [&check, &sink](std::span<const unsigned char> block) {
    check.block(block);
    sink.append(block);
  };
  return receive;
}

}  // namespace

InstallerError from_http_error(std::string_view kind, std::string_view url,
                               const std::vector<std::string>& causes) {
  // URLs come from remote data too.
  std::string text = fmt::format("{} for url ({})", kind, excerpt::of(url));
  for (const std::string& cause : causes) {
    if (!cause.empty()) text += ": " + cause;
  }
  return InstallerError(std::move(text));
}

Reply HttpClient::get_streamed(std::string_view url, const BodyReceiver& receive) const {
  runtime::throw_if_cancelled();
  const Shared& shared = shared_for_environment(url);
  Easy easy;
  if (easy.handle == nullptr)
    throw from_http_error("error sending request", url, {"out of memory"});
  CURL* curl = easy.handle;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  set_common_options(curl, shared, limits_, error_buffer.data());
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancellation);

  std::string hop_url(url);
  for (long redirects = 0;; ++redirects) {
    Hop hop(curl, error_buffer.data(), receive);
    hop.prepare(hop_url);
    const long status = hop.outcome(curl_easy_perform(curl), url);
    if (std::optional<std::string> next = next_hop(curl, url, hop_url, status, redirects)) {
      hop_url = std::move(*next);
      continue;
    }
    Reply reply;
    reply.status = status;
    const char* content_type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type != nullptr) reply.content_type = content_type;
    return reply;
  }
}

Reply HttpClient::get(std::string_view url) const {
  std::vector<unsigned char> body;
  const auto too_large = [url] {
    return from_http_error("error reading response body", url,
                           {fmt::format("the reply is larger than {} MiB, the most that is read "
                                        "into memory",
                                        MAX_REPLY_SIZE / (1024 * 1024))});
  };
  BodyReceiver receive;
  receive.announced = [&](std::uint64_t length) {
    if (length > MAX_REPLY_SIZE) throw too_large();
    body.reserve(length);
  };
  receive.block = [&](std::span<const unsigned char> block) {
    if (block.size() > MAX_REPLY_SIZE - body.size()) throw too_large();
    body.insert(body.end(), block.begin(), block.end());
  };
  Reply reply = get_streamed(url, receive);
  reply.body = std::move(body);
  return reply;
}

std::string get_text_client(const HttpClient& client, std::string_view url) {
  const Reply reply = client.get(url);
  return text::decode_body(reply.body, reply.content_type);
}

std::vector<unsigned char> get_bytes_client(const HttpClient& client, std::string_view url) {
  return client.get(url).body;
}

void download_file(std::string_view url, const std::filesystem::path& path,
                   const ExpectedFile& expected, const std::function<void()>& before_commit) {
  // The file takes its name only when the whole body is in and passed its check, and a failure
  // or cancellation leaves the old one.
  DownloadSink sink(path);
  DownloadCheck check(url, expected);
  const BodyReceiver receive = checked_receiver(check, sink);
  CLIENT.get_streamed(url, receive);
  platform::files::Replacement file = sink.finish();
  check.complete(file.temporary());
  if (before_commit) before_commit();
  file.commit();
}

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
  Transfer(std::string url, std::filesystem::path path, ExpectedFile expected,
           const TransferLimits& limits)
      : url_(std::move(url)),
        hop_url_(url_),
        sink_(std::move(path)),
        check_(url_, std::move(expected)),
        receive_(checked_receiver(check_, sink_)) {
    if (easy_.handle == nullptr) {
      throw from_http_error("error sending request", url_, {"out of memory"});
    }
    set_common_options(easy_.handle, shared_for_environment(url_), limits, error_buffer_.data());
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

  // The file that holds the whole body, once the body passed its check.
  platform::files::Replacement file() {
    platform::files::Replacement file = sink_.finish();
    check_.complete(file.temporary());
    return file;
  }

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
  DownloadCheck check_;
  BodyReceiver receive_;
  std::optional<Hop> hop_;
};

}  // namespace

// Shared by the batch's owner, its transfer loop and its syncs, under one lock.
struct DownloadBatch::State {
  struct Download {
    std::string url;
    std::filesystem::path path;
    ExpectedFile expected;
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
      auto transfer = std::make_unique<Transfer>(download.url, download.path,
                                                 std::move(download.expected), batch_.limits);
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

void DownloadBatch::add(std::string url, std::filesystem::path path, ExpectedFile expected) {
  if (!state_) {
    initialise_curl();
    state_ = std::make_unique<State>(limits_);
  }
  state_->queue({std::move(url), std::move(path), std::move(expected)});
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

std::string path_segment(std::string_view value) {
  // A segment made only of dots would be read as "this folder" or "the folder above".
  if (value == "." || value == "..") return value == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    const bool other_segment_char =
        std::string_view("!$&'()*+,;=:@").find(c) != std::string_view::npos;
    if (unreserved || other_segment_char) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace net
