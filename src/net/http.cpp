/*
 * Holds the process's client and the ways a URL is read over it. get_streamed walks the redirect
 * chain hop by hop on one easy handle, get keeps the body in memory within a bound, and
 * download_file streams it into a checked file that replaces the old one only at the end.
 * from_http_error builds every failure's text, and path_segment escapes one value for a URL path.
 */
#include "net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "net/connection_pool.hpp"
#include "net/download_sink.hpp"
#include "net/hop.hpp"
#include "net/http_setup.hpp"
#include "net/text.hpp"
#include "runtime/task.hpp"
#include "text/excerpt.hpp"

namespace net {

HttpClient CLIENT;

InstallerError from_http_error(std::string_view kind, std::string_view url,
                               const std::vector<std::string>& causes,
                               InstallerError::Kind error_kind) {
  // URLs come from remote data too.
  std::string text = fmt::format("{} for url ({})", kind, excerpt::of(url));
  // Each non-empty cause follows after ": ", so kind "invalid URL" with causes {"a", ""} gives
  // "invalid URL for url (…): a".
  for (const std::string& cause : causes) {
    if (!cause.empty()) text += ": " + cause;
  }
  return InstallerError(std::move(text), error_kind);
}

Reply HttpClient::get_streamed(std::string_view url, const BodyReceiver& receive) const {
  runtime::throw_if_cancelled();
  Shared& shared = shared_for_environment();
  Easy easy;
  if (easy.handle == nullptr)
    throw from_http_error("error sending request", url, {"out of memory"});
  CURL* curl = easy.handle;
  // The buffer lives in this frame so it outlasts every hop, since curl writes into it during each
  // perform.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  set_common_options(curl, shared, limits_, error_buffer.data());

  std::string hop_url(url);
  // redirects counts the hops followed so far; each pass builds a fresh Hop, so its status and
  // start flag begin again.
  for (long redirects = 0;; ++redirects) {
    Hop hop(curl, error_buffer.data(), receive, *shared.trust);
    hop.prepare(hop_url);
    const long status = hop.outcome(shared.pool->perform(curl), url);
    if (std::optional<std::string> next = next_hop(curl, url, hop_url, status, redirects)) {
      hop_url = std::move(*next);
      continue;
    }
    Reply reply;
    reply.status = status;
    const char* content_type = nullptr;
    // The type is taken from the last hop, the final success.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type != nullptr) reply.content_type = content_type;
    return reply;
  }
}

Reply HttpClient::get(std::string_view url, std::size_t limit) const {
  std::vector<unsigned char> body;
  const auto too_large = [url, limit] {
    return from_http_error("error reading response body", url,
                           {fmt::format("the reply is larger than {} MiB, the most that is read "
                                        "into memory",
                                        limit / (1024 * 1024))});
  };
  BodyReceiver receive;
  receive.announced = [&](std::uint64_t length) {
    // The announced length is checked before reserving, so a huge Content-Length fails at once and
    // never reserves memory.
    if (length > limit) throw too_large();
    body.reserve(length);
  };
  receive.block = [&](std::span<const unsigned char> block) {
    // Written as a subtraction so nothing overflows: body.size() never passes limit, because each
    // block is checked first. With 7 MiB kept and an 8 MiB limit, a 2 MiB block gives 2 > 1 and
    // fails.
    if (block.size() > limit - body.size()) throw too_large();
    body.insert(body.end(), block.begin(), block.end());
  };
  // The reply from get_streamed carries no body, so the collected one is moved into it.
  Reply reply = get_streamed(url, receive);
  reply.body = std::move(body);
  return reply;
}

std::string get_text_client(const HttpClient& client, std::string_view url, std::size_t limit) {
  const Reply reply = client.get(url, limit);
  return text::decode_body(reply.body, reply.content_type);
}

std::vector<unsigned char> get_bytes_client(const HttpClient& client, std::string_view url,
                                            std::size_t limit) {
  return client.get(url, limit).body;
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
  // The check looks at the finished temporary file, and before_commit runs only once that check
  // has passed.
  check.complete(file.temporary());
  if (before_commit) before_commit();
  file.commit();
}

std::string path_segment(std::string_view value) {
  // A segment made only of dots would be read as "this folder" or "the folder above".
  if (value == "." || value == "..") return value == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // The cast to unsigned makes a byte above 127 print as two hex digits, so "é" in UTF-8 becomes
    // "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    const bool other_segment_char =
        std::string_view("!$&'()*+,;=:@").find(c) != std::string_view::npos;
    if (unreserved || other_segment_char) {
      out += c;
    } else {
      // Anything else, such as a space or "/", becomes "%20" or "%2F".
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace net
