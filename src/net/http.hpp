#pragma once

// The one HTTP client of the process and the ways a remote resource is read over it.
// Every function blocks its caller and throws InstallerError on failure; a transfer notices
// the cancellation of the task it runs in (runtime/task.hpp) and then throws the cancellation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "net/download_check.hpp"
#include "net/records.hpp"

namespace net {

// How long a transfer may wait: for the connection (proxy and TLS handshakes included), and
// without a single byte moving. A slow transfer that keeps moving is never cut off.
struct TransferLimits {
  std::chrono::seconds connect;
  std::chrono::seconds stall;
};
inline constexpr TransferLimits DEFAULT_TRANSFER_LIMITS{std::chrono::seconds(30),
                                                        std::chrono::seconds(60)};

// The most of a reply's body that is kept in memory: far above any real metadata reply (a game
// version manifest, the largest, is a few hundred KiB), so that a broken or hostile server
// cannot make the process hold whatever it sends. Files stream to disk instead.
inline constexpr std::size_t MAX_REPLY_SIZE = 64 * 1024 * 1024;

// The most of a metadata reply (a version list, a launch JSON) that is read. Its tree takes
// about ten times its size in memory, so this keeps a hostile reply's tree far below what a
// small server has, while real ones are below a few MiB.
inline constexpr std::size_t MAX_METADATA_SIZE = 8 * 1024 * 1024;

// A successful reply: its status is 2xx once redirects are followed.
struct Reply {
  long status = 0;
  std::string content_type;
  std::vector<unsigned char> body;
};

// Takes the body of a successful reply block by block as it arrives. `announced`, when set, is
// told the Content-Length before the first block, when the reply gives one. An exception that
// either throws ends the transfer and comes out of the call that made it.
struct BodyReceiver {
  std::function<void(std::uint64_t length)> announced;
  std::function<void(std::span<const unsigned char> block)> block;
};

// The client's settings. Every client shares one curl share handle (TLS sessions, DNS), one
// trust store and one pool of connections, each built on first use and kept until the process
// ends, so clients are cheap and safe to use from any number of tasks at once. Requests to a host
// reuse its open connections, proxy tunnels and TLS sessions.
class HttpClient {
 public:
  constexpr HttpClient() = default;
  constexpr explicit HttpClient(TransferLimits limits) : limits_(limits) {}
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs a GET, following at most 10 redirects (never from https to http), and reads the
  // whole body. A final status other than 2xx fails with the status and the URL, and so does a
  // body longer than `limit`, as soon as its length is announced or reached.
  Reply get(std::string_view url, std::size_t limit = MAX_REPLY_SIZE) const;
  // The same, handing the body to `receive` instead of keeping it; the reply comes back with an
  // empty body. Nothing is handed over from a reply that is not a success.
  Reply get_streamed(std::string_view url, const BodyReceiver& receive) const;

 private:
  TransferLimits limits_ = DEFAULT_TRANSFER_LIMITS;
};

extern HttpClient CLIENT;

// An HTTP client error as its debug text: the kind of failure, the URL, then the chain of
// causes, most general first ("error sending request for url (https://…): Couldn't connect to
// server: Failed to connect to …").
InstallerError from_http_error(std::string_view kind, std::string_view url,
                               const std::vector<std::string>& causes,
                               InstallerError::Kind error_kind = InstallerError::Kind::Http);

// The body of a reply, decoded as text by its charset (UTF-8 when none or unknown).
std::string get_text_client(const HttpClient& client, std::string_view url,
                            std::size_t limit = MAX_REPLY_SIZE);
std::vector<unsigned char> get_bytes_client(const HttpClient& client, std::string_view url,
                                            std::size_t limit = MAX_REPLY_SIZE);

// The body decoded strictly into the record type T (see net/records.hpp), or as a generic
// value with T = nlohmann::ordered_json (see json.hpp).
template <typename T>
T get_json_client(const HttpClient& client, std::string_view url) {
  const auto body = get_bytes_client(client, url, MAX_METADATA_SIZE);
  try {
    return records::decode<T>(body);
  } catch (const InstallerError& error) {
    if (error.kind != InstallerError::Kind::Decode) throw;
    throw from_http_error("error decoding response body", url, {error.message},
                          InstallerError::Kind::Decode);
  }
}
template <typename T>
T get_json(std::string_view url) {
  return get_json_client<T>(CLIENT, url);
}

// Saves the resource at `url` as `path`, creating missing parent folders. The body streams into
// a temporary file beside `path`, bounded and checked as `expected` says (net/download_check.hpp),
// which takes its name only after the whole body has arrived and passed the check, and after
// `before_commit` has run; so a failed, refused or cancelled download never loses or half-writes
// the file that was there.
void download_file(std::string_view url, const std::filesystem::path& path,
                   const ExpectedFile& expected = {},
                   const std::function<void()>& before_commit = {});

// Percent-encodes `value` as one path segment, so it cannot change the shape of a request path;
// ordinary version names ("1.20.1", "0.16.0+build.5") come out unchanged.
std::string path_segment(std::string_view value);

}  // namespace net
