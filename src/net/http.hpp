#pragma once

// The one HTTP client of the process and the ways a remote resource is read over it.
// Every function blocks its caller and throws InstallerError on failure; a transfer notices
// the cancellation of the task it runs in (runtime/task.hpp) and then throws runtime::Cancelled.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "net/records.hpp"

namespace net {

// The shared client: built on first use, under a one-time initialisation, and used by every
// task at the same time. Holds curl's share handle (connections, TLS sessions, DNS).
class HttpClient {
 public:
  constexpr HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs a GET and yields the reply's body; the content type goes to `content_type`.
  std::vector<unsigned char> get(std::string_view url, std::string* content_type = nullptr);
};

extern HttpClient CLIENT;

// The body of a reply, decoded as text by its charset (UTF-8 when none or unknown).
std::string get_text_client(HttpClient& client, std::string_view url);
std::vector<unsigned char> get_bytes_client(HttpClient& client, std::string_view url);
// The body parsed as a generic JSON value with its key order kept.
nlohmann::ordered_json get_json_value_client(HttpClient& client, std::string_view url);

// The body decoded strictly into the record type T (see net/records.hpp).
template <typename T>
T get_json_client(HttpClient& client, std::string_view url) {
  auto body = get_bytes_client(client, url);
  return records::decode<T>(body, url);
}
template <typename T>
T get_json(std::string_view url) {
  return get_json_client<T>(CLIENT, url);
}

// Saves the resource at `url` as `path`, creating missing parent folders. The old file is
// replaced by rename only once the whole body has arrived with a success status, so a failure
// never loses it.
void download_file(std::string_view url, const std::filesystem::path& path);

// Percent-encodes `value` as one path segment, so it cannot change the shape of a request path.
std::string path_segment(std::string_view value);

}  // namespace net
