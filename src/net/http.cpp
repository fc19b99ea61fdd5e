#include "net/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>

#include "net/text.hpp"
#include "net/urls.hpp"
#include "runtime/task.hpp"

namespace net {

HttpClient CLIENT;

namespace {

constexpr long MAX_REDIRECTS = 10;

// curl's share handle with one lock per kind of shared data. Built once and never freed: like
// the client it serves, it lives until the process ends.
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[data].unlock();
}

Share& build_share() {
  static std::once_flag once;
  static Share* share = nullptr;
  std::call_once(once, [] {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      throw InstallerError(
          fmt::format("failed to build the HTTP client: {}", curl_easy_strerror(code)));
    }
    auto built = std::make_unique<Share>();
    built->handle = curl_share_init();
    if (built->handle == nullptr)
      throw InstallerError("failed to build the HTTP client: out of memory");
    curl_share_setopt(built->handle, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(built->handle, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(built->handle, CURLSHOPT_USERDATA, built.get());
    curl_share_setopt(built->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(built->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(built->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    share = built.release();
  });
  return *share;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// curl reads only the lower-case http_proxy (a guard for CGI programs, where HTTP_PROXY can
// come from a request header); a desktop program honours the upper-case form as well.
// NO_PROXY still applies to a proxy set this way.
std::string upper_case_http_proxy(std::string_view url) {
  if (!starts_with_ignoring_case(url, "http://") || !environment("http_proxy").empty()) return {};
  return environment("HTTP_PROXY");
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::vector<unsigned char>*>(user);
  try {
    body->insert(body->end(), data, data + size * count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * count;
}

int check_cancellation(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return runtime::cancellation_requested() ? 1 : 0;
}

std::string_view kind_of_failure(CURLcode code, bool head_received) {
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      return "error following redirect";
    case CURLE_OPERATION_TIMEDOUT:
      return "operation timed out";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "invalid URL";
    default:
      return head_received ? "error reading response body" : "error sending request";
  }
}

struct Easy {
  Easy() : handle(curl_easy_init()) {}
  ~Easy() { curl_easy_cleanup(handle); }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* handle;
};

}  // namespace

InstallerError from_http_error(std::string_view kind, std::string_view url,
                               const std::vector<std::string>& causes) {
  std::string text = fmt::format("{} for url ({})", kind, url);
  for (const std::string& cause : causes) {
    if (!cause.empty()) text += ": " + cause;
  }
  return InstallerError(std::move(text));
}

Reply HttpClient::get(std::string_view url) const {
  runtime::throw_if_cancelled();
  const Share& share = build_share();
  Easy easy;
  if (easy.handle == nullptr)
    throw from_http_error("error sending request", url, {"out of memory"});
  CURL* curl = easy.handle;
  const std::string url_text(url);
  const std::string user_agent(urls::USER_AGENT);
  const std::string ca_file = environment("SSL_CERT_FILE");
  const std::string ca_dir = environment("SSL_CERT_DIR");
  const std::string http_proxy = upper_case_http_proxy(url);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Reply reply;

  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl, CURLOPT_SHARE, share.handle);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer.data());
  // URLs come from remote data too: only web transfers, never file:// or other schemes.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall.count()));
  // The OpenSSL variables name the trusted store when set, as they do for OpenSSL's own tools.
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, ca_dir.c_str());
  if (!http_proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, http_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancellation);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (code == CURLE_ABORTED_BY_CALLBACK) throw runtime::Cancelled();
  if (code != CURLE_OK) {
    std::string detail(error_buffer.data());
    const std::string summary = curl_easy_strerror(code);
    if (detail == summary) detail.clear();
    throw from_http_error(kind_of_failure(code, reply.status != 0), url, {summary, detail});
  }
  const char* content_type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type != nullptr) reply.content_type = content_type;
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

// Creates a new file beside `path` that no one else has opened; the mode is the usual 0666
// reduced by the umask, as for any file the program writes.
std::pair<int, std::filesystem::path> create_temporary_beside(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = path;
    candidate += fmt::format(".{:016x}.part", random());
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, candidate};
    if (errno != EEXIST)
      throw InstallerError::from_io_error(std::error_code(errno, std::generic_category()));
  }
  throw InstallerError::from_io_error(std::make_error_code(std::errc::file_exists));
}

void write_all(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::error_code(errno, std::generic_category());
    }
    written += static_cast<std::size_t>(n);
  }
}

void write_file_replacing(const std::filesystem::path& path,
                          const std::vector<unsigned char>& bytes) {
  auto [fd, temporary] = create_temporary_beside(path);
  std::error_code failure;
  try {
    write_all(fd, bytes);
  } catch (const std::error_code& code) {
    failure = code;
  }
  if (::close(fd) != 0 && !failure) failure = std::error_code(errno, std::generic_category());
  // rename() replaces a symbolic link itself, not its target, as removing and writing would.
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = std::error_code(errno, std::generic_category());
  }
  if (failure) {
    ::unlink(temporary.c_str());
    throw InstallerError::from_io_error(failure);
  }
}

std::string_view status_class(long status) {
  if (status >= 500) return "HTTP status server error";
  if (status >= 400) return "HTTP status client error";
  return "HTTP status not a success";
}

}  // namespace

std::vector<unsigned char> get_file_bytes(std::string_view url) {
  Reply reply = CLIENT.get(url);
  if (reply.status < 200 || reply.status > 299) {
    throw from_http_error(status_class(reply.status), url,
                          {fmt::format("status {}", reply.status)});
  }
  return std::move(reply.body);
}

void download_file(std::string_view url, const std::filesystem::path& path) {
  const std::vector<unsigned char> body = get_file_bytes(url);
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    const bool exists = std::filesystem::exists(parent, error);
    if (error) throw InstallerError::from_io_error(error);
    if (!exists) {
      std::filesystem::create_directories(parent, error);
      if (error) throw InstallerError::from_io_error(error);
    }
  }
  write_file_replacing(path, body);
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
