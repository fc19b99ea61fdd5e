#pragma once

// What every transfer of the process is built on: curl's global state, the trust store, the
// share handle and the options each handle gets. Only the HTTP client's own files use it.

#include <curl/curl.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "runtime/task.hpp"

namespace net {

class ConnectionPool;

// The trusted roots of one setting of SSL_CERT_FILE and SSL_CERT_DIR, read on a task of their
// own: parsing a bundle of a hundred and more roots takes about as long as a round trip, and the
// first request's CONNECT and the proxy's answer need no roots. The first TLS handshake, their
// first use, waits for them, and for OpenSSL's loading of its TLS algorithms, done on the same
// task.
class TrustStore {
 public:
  // Starts reading. OpenSSL's variables name the roots when set, as for OpenSSL's own tools;
  // else the system's default file and folder.
  TrustStore(std::string file, std::string folder);
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The roots once read; null when the file named could not be read.
  X509_STORE* wait() const;
  // Why the roots could not be read, as the causes of a request's error; empty when they were
  // read. Waits for the reading.
  const std::vector<std::string>& failure() const;

 private:
  struct Read {
    X509_STORE* store = nullptr;
    std::vector<std::string> failure;
  };
  static Read read_roots(const std::string& file, const std::string& folder);
  const Read& result() const;

  mutable runtime::TaskHandle<Read> reading_;
  mutable std::once_flag taken_;
  mutable Read result_;
};

// What transfers share: curl's share handle with one lock per kind of shared data, the trusted
// roots, and the pool that owns the connections. Connections are not among the share handle's
// data: curl does not support one cache of connections used from several threads, so one
// thread, the pool's, moves every transfer. A connection stays trusted under the roots it was
// opened with and curl's reuse does not tell roots apart, so each store has a pool of its own.
struct Shared {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  TrustStore* trust = nullptr;
  ConnectionPool* pool = nullptr;
};

void initialise_curl();

// The share handle and trust store for the current SSL_CERT_FILE and SSL_CERT_DIR.
Shared& shared_for_environment();

// curl reads only the lower-case http_proxy (a guard for CGI programs, where HTTP_PROXY can
// come from a request header); a desktop program honours the upper-case form as well, on every
// plain-http hop. NO_PROXY still applies to a proxy set this way.
std::string upper_case_http_proxy(std::string_view url);

// The options of every handle: the share handle, trust store, time bounds and error buffer.
void set_common_options(CURL* curl, const Shared& shared, const TransferLimits& limits,
                        char* error_buffer);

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

}  // namespace net
