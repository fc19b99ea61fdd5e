/*
 * Runs one request of a redirect chain on a curl easy handle and decides what comes after it.
 * prepare aims the handle at a hop's URL and makes take_block, with the Hop as its user data,
 * curl's write callback. take_block hands a success body to the receiver, swallows a redirect
 * body, stops the transfer on any other status, and keeps any exception the receiver throws. Once
 * curl returns, outcome turns curl's code, that exception and the trust store's failure into a
 * thrown error or the status, and next_hop turns the status into the next URL, an error, or the
 * end of the chain.
 */
#include "net/hop.hpp"

#include <fmt/format.h>

#include <new>

#include "core/log.hpp"
#include "net/http_setup.hpp"
#include "runtime/task.hpp"
#include "text/ascii.hpp"
#include "text/excerpt.hpp"

namespace net {

namespace {

// Compared with the count of redirects already followed, which starts at 0, so the tenth redirect
// is still followed and the eleventh fails.
constexpr long MAX_REDIRECTS = 10;

// head_received means a status came back, so a failure after that is put on the body and one
// before it on sending.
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

// Only reached for a final status outside 2xx: 503 gives a server error, 404 a client error, and a
// 304 or a 302 without a Location the last text.
std::string_view status_class(long status) {
  if (status >= 500) return "HTTP status server error";
  if (status >= 400) return "HTTP status client error";
  return "HTTP status not a success";
}

bool is_success(long status) { return status >= 200 && status <= 299; }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

}  // namespace

void Hop::prepare(const std::string& hop_url) {
  const std::string http_proxy = upper_case_http_proxy(hop_url);
  curl_easy_setopt(curl_, CURLOPT_URL, hop_url.c_str());
  // A null proxy puts the option back to curl's default, so a proxy set for an earlier plain-http
  // hop on this handle does not carry over to an https hop.
  curl_easy_setopt(curl_, CURLOPT_PROXY, http_proxy.empty() ? nullptr : http_proxy.c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, take_block);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  error_buffer_[0] = '\0';
}

long Hop::outcome(CURLcode code, std::string_view url) const {
  const long status = this->status();
  if (code == CURLE_ABORTED_BY_CALLBACK) throw InstallerError::cancelled();
  // The receiver's exception comes first, since the write error it caused in curl would otherwise
  // hide it.
  rethrow_receiver_failure(url);
  // The handshake found no roots to check the server against.
  if (code == CURLE_SSL_CACERT_BADFILE && !trust_.failure().empty()) {
    throw from_http_error("error sending request", url, trust_.failure());
  }
  // curl has no code of its own for a header line past its bound: it says it ran out of memory,
  // which it did not, and the head is all it has read then.
  if (code == CURLE_OUT_OF_MEMORY && !started_) {
    throw from_http_error("error reading response head", url,
                          {"a header line of the reply is longer than curl accepts"});
  }
  // A status that is not a success makes take_block refuse the body, and curl then reports a write
  // error; that is no failure here, and the status goes back for next_hop to throw on, as with a
  // 404 that carries a page.
  const bool refused_status = code == CURLE_WRITE_ERROR && status != 0 && !is_success(status);
  if (code != CURLE_OK && !refused_status) {
    std::string detail(error_buffer_);
    const std::string summary = curl_easy_strerror(code);
    // When the error buffer only repeats curl's summary it is dropped, and from_http_error skips
    // the empty cause.
    if (detail == summary) detail.clear();
    throw from_http_error(kind_of_failure(code, status != 0), url, {summary, detail});
  }
  return status;
}

long Hop::status() const {
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void Hop::rethrow_receiver_failure(std::string_view url) const {
  if (!failure_) return;
  try {
    std::rethrow_exception(failure_);
  } catch (const std::bad_alloc&) {
    throw from_http_error("error reading response body", url, {"out of memory"});
  }
}

std::size_t Hop::take_block(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t length = size * count;
  // The status is known once the body begins and holds for the rest of it.
  if (hop->body_status_ == 0) hop->body_status_ = hop->status();
  const long status = hop->body_status_;
  // The redirect's body is reported as taken, so the transfer runs to its end and next_hop can
  // read the Location.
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

std::optional<std::string> next_hop(CURL* curl, std::string_view url, const std::string& hop_url,
                                    long status, long redirects_followed) {
  logging::debug(logging::HTTP, "GET {}: status {}, {} bytes", hop_url, status, body_size(curl));
  const char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  // The Location is followed only for a redirect status; a redirect without one falls through and
  // fails as a status that is not a success.
  if (is_redirect(status) && location != nullptr) {
    check_redirect(url, hop_url, location, redirects_followed);
    return std::string(location);
  }
  if (!is_success(status)) {
    throw from_http_error(status_class(status), url, {fmt::format("status {}", status)});
  }
  return std::nullopt;
}

}  // namespace net
