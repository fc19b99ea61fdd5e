#include "net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "ascii.hpp"
#include "excerpt.hpp"
#include "net/text.hpp"
#include "net/urls.hpp"
#include "platform/files.hpp"
#include "runtime/task.hpp"

namespace net {

HttpClient CLIENT;

namespace {

constexpr long MAX_REDIRECTS = 10;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// What transfers share: curl's share handle (connections, TLS sessions, DNS) with one lock per
// kind of shared data, and the trusted roots.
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
  curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return handle;
}

// Reading and parsing a bundle of a hundred and more roots costs far more than a transfer's own
// TLS work, so the roots are read once for each setting of SSL_CERT_FILE and SSL_CERT_DIR (in a
// real run: once per process) and handed to every connection. Connections and TLS sessions are
// shared only among transfers under the same roots. Built on first use and never freed: like the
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

struct Easy {
  Easy() : handle(curl_easy_init()) {}
  ~Easy() { curl_easy_cleanup(handle); }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* handle;
};

// One request of a redirect chain. Its body goes to the receiver only when the status is a
// success; a redirect's body is dropped, and any other status ends the transfer at its head.
class Hop {
 public:
  Hop(CURL* curl, char* error_buffer, const BodyReceiver& receive)
      : curl_(curl), error_buffer_(error_buffer), receive_(receive) {}

  // Requests `hop_url` and yields the status. What curl or the receiver reports is thrown, named
  // by `url`, the chain's first URL; a status that is not a success is the caller's to judge.
  long perform(const std::string& hop_url, std::string_view url) {
    const std::string http_proxy = upper_case_http_proxy(hop_url);
    curl_easy_setopt(curl_, CURLOPT_URL, hop_url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, http_proxy.empty() ? nullptr : http_proxy.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, take_block);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    error_buffer_[0] = '\0';
    const CURLcode code = curl_easy_perform(curl_);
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
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancellation);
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

  std::string hop_url(url);
  for (long redirects = 0;; ++redirects) {
    const long status = Hop(curl, error_buffer.data(), receive).perform(hop_url, url);
    const char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (is_redirect(status) && location != nullptr) {
      check_redirect(url, hop_url, location, redirects);
      hop_url = location;
      continue;
    }
    if (!is_success(status)) {
      throw from_http_error(status_class(status), url, {fmt::format("status {}", status)});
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

namespace {

void create_parent_folders(const std::filesystem::path& path) {
  if (path.has_parent_path()) platform::files::create_folders(path.parent_path());
}

}  // namespace

void download_file(std::string_view url, const std::filesystem::path& path,
                   const DownloadCheck& check) {
  // Nothing is made on disk before a successful reply's body begins to arrive; the file takes
  // its name only when the whole body is in, and a failure or cancellation leaves the old one.
  std::optional<platform::files::Replacement> file;
  const auto open = [&] {
    create_parent_folders(path);
    file.emplace(path, platform::files::LinkPolicy::ReplaceLink);
  };
  BodyReceiver receive;
  receive.block = [&](std::span<const unsigned char> block) {
    if (!file) open();
    file->append(block);
    if (check.block) check.block(block);
  };
  CLIENT.get_streamed(url, receive);
  if (!file) open();
  if (check.complete) check.complete();
  file->commit();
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
