#include "net/http_setup.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "net/connection_pool.hpp"
#include "net/urls.hpp"
#include "text/ascii.hpp"

namespace net {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Shared*>(user)->locks[data].unlock();
}

std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  std::array<char, 256> text{};
  if (code != 0) ERR_error_string_n(code, text.data(), text.size());
  ERR_clear_error();
  return text.data();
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

// A handshake that finds no roots fails with the code that Hop::outcome turns into the
// reading's own failure.
CURLcode use_trust_store(CURL*, void* ssl_context, void* trust) {
  X509_STORE* store = static_cast<const TrustStore*>(trust)->wait();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
  return CURLE_OK;
}

using Setting = std::pair<std::string, std::string>;

// Every Shared built, by the SSL_CERT_FILE and SSL_CERT_DIR it was built for. Never destroyed,
// so what it holds stays reachable until the very end.
std::mutex& built_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

std::map<Setting, Shared*>& built() {
  static auto* const shared = new std::map<Setting, Shared*>;
  return *shared;
}

// exit() runs OpenSSL's clean-up, which would pull its state from under a reading of roots that
// is still under way (a process whose first request failed before any handshake ends that
// soon). The installer ends without exit's clean-up; whatever else links the client ends through
// exit, so exit waits for the readings first. Its handlers run in the reverse order of their
// registration, and this one is registered after OpenSSL's, which curl's start registers.
void wait_for_readings() {
  std::lock_guard lock(built_mutex());
  for (const auto& [setting, shared] : built()) {
    if (shared != nullptr) shared->trust->wait();
  }
}

// OpenSSL loads its TLS algorithms into its library context when the first TLS context is made,
// about ten times the cost of the contexts after it (2 ms here). curl makes a context for each
// connection once the proxy has answered its CONNECT, so the first handshake would wait for that
// loading too; done on the reading's task, after the roots, it falls into the same round trip.
void load_tls_algorithms() { SSL_CTX_free(SSL_CTX_new(TLS_client_method())); }

}  // namespace

TrustStore::TrustStore(std::string file, std::string folder)
    : reading_(runtime::spawn([file = std::move(file), folder = std::move(folder)] {
        Read read = read_roots(file, folder);
        load_tls_algorithms();
        // Both leave errors on this thread's queue: an absent default file, and the algorithms
        // that the default provider lacks.
        ERR_clear_error();
        return read;
      })) {}

TrustStore::Read TrustStore::read_roots(const std::string& file, const std::string& folder) {
  Read read;
  read.store = X509_STORE_new();
  if (read.store == nullptr) {
    read.failure = {"out of memory"};
    return read;
  }
  // A file that the user named must be readable; the system's default may be absent.
  if (!file.empty() && X509_STORE_load_file(read.store, file.c_str()) != 1) {
    read.failure = {fmt::format("error setting certificate file: {}", file), openssl_reason()};
    X509_STORE_free(read.store);
    read.store = nullptr;
    return read;
  }
  if (file.empty()) X509_STORE_load_file(read.store, X509_get_default_cert_file());
  // A folder is only looked into, by hashed names, when a certificate is needed.
  X509_STORE_load_path(read.store, folder.empty() ? X509_get_default_cert_dir() : folder.c_str());
  // What curl sets on the stores that it builds itself.
  X509_STORE_set_flags(read.store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return read;
}

// Taken from the task once; the task's own result is moved out when taken.
const TrustStore::Read& TrustStore::result() const {
  std::call_once(taken_, [this] { result_ = reading_.join(); });
  return result_;
}

X509_STORE* TrustStore::wait() const { return result().store; }

const std::vector<std::string>& TrustStore::failure() const { return result().failure; }

void initialise_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      throw InstallerError(
          fmt::format("failed to build the HTTP client: {}", curl_easy_strerror(code)));
    }
  });
}

// Reading and parsing a bundle of a hundred and more roots costs far more than a transfer's own
// TLS work, so the roots are read once for each setting of SSL_CERT_FILE and SSL_CERT_DIR (in a
// real run: once per process) and handed to every connection. TLS sessions and connections are
// shared only among transfers under the same roots. Built on first use and never freed: like the
// client they serve, they live until the process ends.
Shared& shared_for_environment() {
  initialise_curl();
  static std::once_flag exit_waits;
  std::call_once(exit_waits, [] { std::atexit(wait_for_readings); });
  Setting setting{environment("SSL_CERT_FILE"), environment("SSL_CERT_DIR")};
  std::lock_guard lock(built_mutex());
  Shared*& shared = built()[setting];
  if (shared == nullptr) {
    auto made = std::make_unique<Shared>();
    made->handle = make_share(*made);
    made->pool = new ConnectionPool;
    // Last, so that a reading under way always belongs to a Shared that exit can find.
    made->trust = new TrustStore(setting.first, setting.second);
    shared = made.release();
  }
  return *shared;
}

std::string upper_case_http_proxy(std::string_view url) {
  if (!ascii::starts_with_ignoring_case(url, "http://") || !environment("http_proxy").empty())
    return {};
  return environment("HTTP_PROXY");
}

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

}  // namespace net
