#pragma once

// One request of a redirect chain and the step from one hop to the next, for a single request
// and for a batch's transfers alike.

#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net {

class TrustStore;

// One request of a redirect chain. Its body goes to the receiver only when the status is a
// success; a redirect's body is dropped, and any other status ends the transfer at its head.
class Hop {
 public:
  Hop(CURL* curl, char* error_buffer, const BodyReceiver& receive, const TrustStore& trust)
      : curl_(curl), error_buffer_(error_buffer), receive_(receive), trust_(trust) {}
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  // Aims the handle at `hop_url`, through the proxy that this hop's scheme asks for.
  void prepare(const std::string& hop_url);

  // Yields the status of the request that curl ended with `code`. What curl or the receiver
  // reported is thrown, named by `url`, the chain's first URL; a status that is not a success is
  // the caller's to judge.
  long outcome(CURLcode code, std::string_view url) const;

 private:
  long status() const;
  // What the receiver threw; a body that ran out of memory as an HTTP error.
  void rethrow_receiver_failure(std::string_view url) const;
  static std::size_t take_block(char* data, std::size_t size, std::size_t count, void* user);

  CURL* curl_;
  char* error_buffer_;
  const BodyReceiver& receive_;
  const TrustStore& trust_;
  long body_status_ = 0;
  bool started_ = false;
  std::exception_ptr failure_;
};

// After a hop of the chain that began at `url`: the URL of the next hop when the reply is a
// redirect that may be followed; nothing when it is the final success. Any other status fails.
std::optional<std::string> next_hop(CURL* curl, std::string_view url, const std::string& hop_url,
                                    long status, long redirects_followed);

}  // namespace net
