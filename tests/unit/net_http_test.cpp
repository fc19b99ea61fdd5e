/*
 * Exercises the installer's HTTP layer against the simulated servers of `WorldSuite`: plain GETs,
 * redirect limits, charset decoding, error statuses, refused connections, proxies, trust roots,
 * time bounds, downloads to disk and `DownloadBatch`. Each test first sets routes on `world_` with
 * `set_route`. It then calls a `net` function and checks the result, the message caught by
 * `error_of`, the requests recorded in `world_`, and what is left in `folder_`. `ScopedEnv`
 * changes environment variables only for the scope that holds it, and `run_batch` drives a batch
 * to its end. `HttpExitTest` runs its case in a fresh death-test process so that the trust roots
 * are read there for the first time.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/download_batch.hpp"
#include "net/http.hpp"
#include "net/meta.hpp"
#include "runtime/task.hpp"
#include "support/faults.hpp"
#include "support/files.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

using testing_support::read_file;
using testing_support::write_file;

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* META = world::META;
constexpr const char* GENERATIONS_PATH = "/v3/versions/intermediary_generations";
// The first test reads the expected body from the same path, kept below the host's folder in
// `fixtures_dir()`.
const std::string GENERATIONS_URL = std::string("https://") + META + GENERATIONS_PATH;

// Copies byte for byte with no decoding, so tests compare raw bodies exactly.
std::string text_of(const std::vector<unsigned char>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Returns the message of the `InstallerError` that `work` throws. Exceptions of any other type
// propagate. If `work` returns normally, it records a non-fatal failure and returns an empty
// string, so the caller's own expectation fails as well.
std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const InstallerError& error) {
    return error.message;
  }
  ADD_FAILURE() << "no InstallerError";
  return {};
}

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  // The old value is captured before `set` overwrites it, so the destructor can restore it. When
  // the variable was unset, `old_` stays empty and the destructor unsets it again. Passing
  // `std::nullopt` as `value` unsets the variable for the scope.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Locals are destroyed in reverse order, so nested `ScopedEnv`s for the same name unwind
  // correctly.
  ~ScopedEnv() { set(old_); }

 private:
  // The overwrite flag of 1 makes `setenv` replace a value that is already set.
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive this object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Adds a scratch folder per test to the simulated world, for downloads and trust files.
class Http : public testing_support::WorldSuite {
 protected:
  void SetUp() override {
    WorldSuite::SetUp();
    // The process id keeps concurrent test processes out of each other's folders. `remove_all`
    // first clears anything left under the same name before the folder is created again.
    folder_ = fs::temp_directory_path() / fmt::format("net_http_test_{}", ::getpid());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Lists every file and directory below `folder_`, in the iterator's unspecified order. Callers
  // compare against one entry or a count, so the order never matters. These checks prove no
  // temporary file was left.
  std::vector<fs::path> folder_entries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder_))
      entries.push_back(entry.path());
    return entries;
  }

  fs::path folder_;
};

TEST_F(Http, SendsAPlainGetWithTheUserAgentAndAsksAgainEachTime) {
  // Two identical calls must both reach the server: the request count of 2 checked below shows
  // nothing is cached between them.
  const std::string first = text_of(net::get_bytes_client(net::CLIENT, GENERATIONS_URL));
  const std::string second = text_of(net::get_bytes_client(net::CLIENT, GENERATIONS_URL));
  EXPECT_EQ(first,
            read_file(world_->fixtures_dir() / META / "v3/versions/intermediary_generations"));
  EXPECT_EQ(second, first);
  const auto requests = world_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, GENERATIONS_PATH);
    EXPECT_EQ(request.headers.at("User-Agent"), "quorvex-installer/0.5.0");
    EXPECT_EQ(request.headers.at("Accept"), "*/*");
    // The request must not ask for compressed bodies, and it must carry no credentials.
    EXPECT_EQ(request.headers.count("Accept-Encoding"), 0u);
    EXPECT_EQ(request.headers.count("Cookie"), 0u);
    EXPECT_EQ(request.headers.count("Authorization"), 0u);
  }
}

// With 10 redirects, the world sees 11 requests: the first one plus one per redirect followed.
// With 11 redirects, the client stops after the same 11 requests and never follows the last
// redirect. `clear_requests` restarts the count, so both checks read 11.
TEST_F(Http, FollowsTenRedirectsAndFailsOnTheEleventh) {
  world::Route ten;
  ten.redirects = 10;
  world_->set_route(META, GENERATIONS_PATH, ten);
  EXPECT_EQ(net::get_json<net::meta::IntermediaryGenerations>(GENERATIONS_URL)
                .stableIntermediaryGeneration,
            2u);
  EXPECT_EQ(world_->count(META, GENERATIONS_PATH), 11u);

  world_->clear_requests();
  world::Route eleven;
  eleven.redirects = 11;
  world_->set_route(META, GENERATIONS_PATH, eleven);
  const std::string message = error_of([] { net::get_bytes_client(net::CLIENT, GENERATIONS_URL); });
  EXPECT_THAT(message, StartsWith("error following redirect for url (" + GENERATIONS_URL + "): "));
  EXPECT_THAT(message, HasSubstr("redirect"));
  EXPECT_EQ(world_->count(META, GENERATIONS_PATH), 11u);
}

TEST_F(Http, TextFollowsTheCharsetAndTheByteOrderMark) {
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    std::string expected;
  };
  const Case cases[] = {
      {std::string("{\0\"\0\xE9\0\"\0}\0", 10), "application/json; charset=UTF-16LE",
       "{\"\xC3\xA9\"}"},
      {"\xEF\xBB\xBF{\"a\":1}", "application/json", "{\"a\":1}"},
      {std::string("\xFE\xFF\0o\0k", 6), "text/plain; charset=utf-8", "ok"},
      {"caf\xC3\xA9 \xFF", std::nullopt, "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"\x93\xFA\x96\x7B", "text/plain; charset=Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  // Every case reuses the `/text` route, so each `set_route` replaces the previous case's body and
  // content type. A case with no content type sends no charset at all, leaving the byte order mark
  // or the default to decide.
  for (const Case& c : cases) {
    world::Route route;
    route.body = c.body;
    route.content_type = c.content_type;
    world_->set_route(META, "/text", route);
    EXPECT_EQ(net::get_text_client(net::CLIENT, std::string("https://") + META + "/text"),
              c.expected);
  }
}

// An error page that happens to parse must never be taken for data.
TEST_F(Http, ErrorStatusFailsEveryReaderWithTheStatusAndTheUrl) {
  // Each reader throws its result away; only the thrown message matters here.
  const struct {
    const char* name;
    std::function<void()> read;
  } readers[] = {
      {"text", [] { net::get_text_client(net::CLIENT, GENERATIONS_URL); }},
      {"bytes", [] { net::get_bytes_client(net::CLIENT, GENERATIONS_URL); }},
      {"record", [] { net::get_json<net::meta::IntermediaryGenerations>(GENERATIONS_URL); }},
      {"generic", [] { net::get_json<nlohmann::ordered_json>(GENERATIONS_URL); }},
  };
  // The 500 body is a valid generations record, so the status has to be checked before any
  // parsing. The 302 carries no location, so it cannot be followed and counts as a failed status.
  const struct {
    int status;
    std::string body;
    std::string message;
  } replies[] = {
      {404, R"({"error":"not found"})",
       "HTTP status client error for url (" + GENERATIONS_URL + "): status 404"},
      {500, R"({"latestIntermediaryGeneration":3,"stableIntermediaryGeneration":2})",
       "HTTP status server error for url (" + GENERATIONS_URL + "): status 500"},
      // A redirect that names no place to go.
      {302, "", "HTTP status not a success for url (" + GENERATIONS_URL + "): status 302"},
  };
  // Every reader meets every reply, which makes 3 × 4 = 12 checks, and the message must be the
  // same whichever reader fails.
  for (const auto& reply : replies) {
    world::Route route;
    route.status = reply.status;
    route.body = reply.body;
    world_->set_route(META, GENERATIONS_PATH, route);
    for (const auto& reader : readers) {
      EXPECT_EQ(error_of(reader.read), reply.message) << reader.name << " " << reply.status;
    }
  }
}

TEST_F(Http, RefusedConnectionNamesTheUrlAndTheCause) {
  const std::string url = fmt::format("https://127.0.0.1:{}/x", world::World::unused_port());
  {
    // Straight to a port where nothing listens.
    ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
    const std::string message = error_of([&] { net::get_bytes_client(net::CLIENT, url); });
    EXPECT_THAT(message, StartsWith("error sending request for url (" + url +
                                    "): Couldn't connect to server"));
    // After the prefix, the message carries the transport's own explanation of the failure.
    EXPECT_THAT(message, HasSubstr(fmt::format("Failed to connect to 127.0.0.1 port")));
  }
  {
    // A proxy that is not there.
    const std::string proxy = fmt::format("http://127.0.0.1:{}", world::World::unused_port());
    // Both spellings are set, so the missing proxy is used whichever of the two the client reads.
    ScopedEnv https_proxy("HTTPS_PROXY", proxy);
    ScopedEnv https_proxy_lower("https_proxy", proxy);
    const std::string message =
        error_of([] { net::get_bytes_client(net::CLIENT, GENERATIONS_URL); });
    EXPECT_THAT(message, StartsWith("error sending request for url (" + GENERATIONS_URL + "): "));
    EXPECT_THAT(message, HasSubstr("connect"));
  }
}

TEST_F(Http, TrustsOnlyTheStoreThatSslCertFileNames) {
  // The system store does not know the world's throwaway authority.
  ScopedEnv cert_file("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  const std::string message = error_of([] { net::get_bytes_client(net::CLIENT, GENERATIONS_URL); });
  EXPECT_THAT(message, StartsWith("error sending request for url (" + GENERATIONS_URL + "): "));
  EXPECT_THAT(message, HasSubstr("certificate"));
}

// Both ports are unused, so only the proxy can answer either hop. The lower-case and `ALL_PROXY`
// variables are cleared, so `HTTP_PROXY` is the only variable left that can send the requests
// there. The world records the two paths in order, which shows the redirected hop also went
// through the proxy.
TEST_F(Http, UpperCaseHttpProxyIsHonouredOnEveryPlainHttpHop) {
  // Aimed at loopback ports where nothing listens: only the proxy can answer them.
  const std::string first = fmt::format("http://localhost:{}/plain", world::World::unused_port());
  const std::string second = fmt::format("http://localhost:{}/moved", world::World::unused_port());
  world::Route moved;
  moved.status = 302;
  moved.location = second;
  world_->set_route("localhost", "/plain", moved);
  world::Route answer;
  answer.body = "reached";
  world_->set_route("localhost", "/moved", answer);
  const std::string proxy = fmt::format("http://127.0.0.1:{}", world_->proxy_port());
  ScopedEnv lower("http_proxy", std::nullopt);
  ScopedEnv all("ALL_PROXY", std::nullopt);
  ScopedEnv all_lower("all_proxy", std::nullopt);
  ScopedEnv upper("HTTP_PROXY", proxy);
  EXPECT_EQ(text_of(net::get_bytes_client(net::CLIENT, first)), "reached");
  const auto requests = world_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/plain");
  EXPECT_EQ(requests[1].path, "/moved");
}

// The downgrade is refused before the http URL is requested. `download_file` gives the same
// message, leaves the existing file untouched and creates no temporary file; the plain route's
// count of 0 shows it was never reached.
TEST_F(Http, RedirectFromHttpsToHttpIsRefused) {
  const std::string url = std::string("https://") + META + "/jar";
  const std::string plain = std::string("http://") + META + "/jar.plain";
  world::Route downgrade;
  downgrade.status = 301;
  downgrade.location = plain;
  world_->set_route(META, "/jar", downgrade);
  world::Route served;
  served.body = "from plain http";
  world_->set_route(META, "/jar.plain", served);
  const std::string message =
      "error following redirect for url (" + url + "): refused a redirect from https to " + plain;
  EXPECT_EQ(error_of([&] { net::get_bytes_client(net::CLIENT, url); }), message);
  const fs::path path = folder_ / "kept.jar";
  write_file(path, "precious");
  EXPECT_EQ(error_of([&] { net::download_file(url, path); }), message);
  EXPECT_EQ(read_file(path), "precious");
  EXPECT_EQ(folder_entries(), std::vector<fs::path>{path});
  EXPECT_EQ(world_->count(META, "/jar.plain"), 0u);
}

// The trust file is read when the first transfer needs it; replacing it later changes nothing
// for the process, even for transfers on new connections.
TEST_F(Http, ReadsTheTrustFileOnceForManyTransfers) {
  // The first transfer reads a valid copy of the world's root. The copy is then overwritten with
  // garbage. The 200 ms delay keeps early connections busy, so the 8 concurrent transfers open new
  // ones. They all succeed only if the roots read the first time are still in use.
  const fs::path trust = folder_ / "trust.pem";
  fs::copy_file(world_->ca_file(), trust);
  ScopedEnv cert_file("SSL_CERT_FILE", trust.string());
  net::get_bytes_client(net::CLIENT, GENERATIONS_URL);
  write_file(trust, "not a certificate");
  world::Route slow;
  slow.delay = std::chrono::milliseconds(200);
  world_->set_route(META, GENERATIONS_PATH, slow);
  // At once, so that most of them open connections of their own.
  std::vector<runtime::TaskHandle<std::vector<unsigned char>>> transfers;
  for (int i = 0; i < 8; ++i) {
    transfers.push_back(
        runtime::spawn([] { return net::get_bytes_client(net::CLIENT, GENERATIONS_URL); }));
  }
  for (auto& transfer : transfers) EXPECT_NO_THROW(transfer.join());
}

// OpenSSL looks up a certificate folder by the 8-hex-digit subject name hash followed by ".0". The
// hash is taken from the world's parsed root, and the file is copied under that name.
TEST_F(Http, TrustStoreFollowsTheOpenSslVariables) {
  // A folder of certificates by hashed names, as c_rehash makes it, holding the world's root.
  const fs::path folder = folder_ / "certs";
  fs::create_directories(folder);
  {
    const std::string pem = read_file(world_->ca_file());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(root, nullptr);
    fs::copy_file(world_->ca_file(),
                  folder / fmt::format("{:08x}.0", X509_subject_name_hash(root)));
    // Both OpenSSL objects are freed once the name is computed; only the copied file is needed
    // after this block.
    X509_free(root);
    BIO_free(bio);
  }
  const std::string system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  const std::string missing = (folder_ / "missing.pem").string();
  // With the folder set, a file that lacks the root still succeeds, so the folder is searched too.
  // Without the folder, the same file fails the handshake. A missing file fails with a message
  // that names its path.
  const struct {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> folder;
    std::optional<std::string> error_start;
  } cases[] = {
      {"FolderHoldsTheRoot", system_bundle, folder.string(), std::nullopt},
      {"FileLacksTheRoot", system_bundle, std::nullopt,
       "error sending request for url (" + GENERATIONS_URL + "): "},
      {"NamedFileIsMissing", missing, std::nullopt,
       "error sending request for url (" + GENERATIONS_URL +
           "): error setting certificate file: " + missing},
  };
  // Both variables go back to their old values at the end of each iteration, so the cases stay
  // independent.
  for (const auto& c : cases) {
    ScopedEnv cert_file("SSL_CERT_FILE", c.file);
    ScopedEnv cert_dir("SSL_CERT_DIR", c.folder);
    if (c.error_start) {
      EXPECT_THAT(error_of([] { net::get_bytes_client(net::CLIENT, GENERATIONS_URL); }),
                  StartsWith(*c.error_start))
          << c.name;
    } else {
      EXPECT_NO_THROW(net::get_bytes_client(net::CLIENT, GENERATIONS_URL)) << c.name;
    }
  }
}

TEST_F(Http, StalledServerFailsWithinTheBound) {
  // Both time bounds are set to 2 seconds, so whichever one ends a transfer, it ends within the
  // same bound.
  const net::HttpClient quick(
      net::TransferLimits{std::chrono::seconds(2), std::chrono::seconds(2)});
  world::Route route;
  route.stall = true;
  world_->set_route(META, "/stall", route);
  const auto start = std::chrono::steady_clock::now();
  const std::string url = std::string("https://") + META + "/stall";
  // The stalled route never answers, so only a bound can end this call. The elapsed time is
  // checked to be at least the 2 seconds.
  const std::string message = error_of([&] { net::get_bytes_client(quick, url); });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(message, StartsWith("operation timed out for url (" + url + "): "));
  // The stalled route never answers, so the error itself shows the bound ended the transfer.
  EXPECT_GE(elapsed, std::chrono::seconds(2));
}

// 400 bytes at 100 bytes a second take 4 seconds, twice each 2-second bound. Success shows that
// neither bound limits a transfer's total time while data keeps arriving.
TEST_F(Http, SlowButMovingTransferIsNotCutOff) {
  const net::HttpClient quick(
      net::TransferLimits{std::chrono::seconds(2), std::chrono::seconds(2)});
  world::Route route;
  route.body = std::string(400, 'y');
  route.bytes_per_second = 100;  // four seconds in all, twice the stall bound
  world_->set_route(META, "/slow", route);
  EXPECT_EQ(text_of(net::get_bytes_client(quick, std::string("https://") + META + "/slow")),
            std::string(400, 'y'));
}

TEST_F(Http, DroppedConnectionMidBodyFails) {
  world::Route route;
  route.drop_mid_body = true;
  world_->set_route(META, GENERATIONS_PATH, route);
  EXPECT_THAT(error_of([] { net::get_bytes_client(net::CLIENT, GENERATIONS_URL); }),
              StartsWith("error reading response body for url (" + GENERATIONS_URL + "): "));
}

// First the folders `a/b` are created. Then an existing file is replaced. Finally a symlink is
// replaced by a regular file, and the download is not written through the link, since `target`
// keeps its content. That leaves 5 entries.
TEST_F(Http, DownloadCreatesFoldersAndReplacesFileAndLink) {
  const fs::path path = folder_ / "a" / "b" / "generations.json";
  net::download_file(GENERATIONS_URL, path);
  const std::string expected =
      read_file(world_->fixtures_dir() / META / "v3/versions/intermediary_generations");
  EXPECT_EQ(read_file(path), expected);

  write_file(path, "old");
  net::download_file(GENERATIONS_URL, path);
  EXPECT_EQ(read_file(path), expected);

  const fs::path target = folder_ / "target";
  const fs::path link = folder_ / "link";
  write_file(target, "target stays");
  fs::create_symlink(target, link);
  net::download_file(GENERATIONS_URL, link);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), expected);
  EXPECT_EQ(read_file(target), "target stays");
  EXPECT_EQ(folder_entries().size(), 5u) << "a, a/b, the file, target, link and nothing else";
}

// Each failure starts again from "precious". Afterwards the old content must remain, and the
// folder holds only that file, so the temporary file is removed on every kind of failure.
TEST_F(Http, FailedDownloadKeepsTheExistingFileAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    world::Route route;
    std::string message_start;
  };
  world::Route missing;
  missing.status = 404;
  world::Route broken;
  broken.status = 503;
  world::Route dropped;
  dropped.drop_mid_body = true;
  const Case cases[] = {
      {"NotFound", missing,
       "HTTP status client error for url (" + GENERATIONS_URL + "): status 404"},
      {"Unavailable", broken,
       "HTTP status server error for url (" + GENERATIONS_URL + "): status 503"},
      {"Dropped", dropped, "error reading response body for url (" + GENERATIONS_URL + ")"},
  };
  const fs::path path = folder_ / "kept.json";
  for (const Case& c : cases) {
    write_file(path, "precious");
    world_->set_route(META, GENERATIONS_PATH, c.route);
    EXPECT_THAT(error_of([&] { net::download_file(GENERATIONS_URL, path); }),
                StartsWith(c.message_start))
        << c.name;
    EXPECT_EQ(read_file(path), "precious") << c.name;
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{path}) << c.name;
  }
  // The request is refused before any body arrives, and the missing parent folder is not created
  // for it.
  const fs::path missing_folder = folder_ / "never" / "made.json";
  {
    ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
    const std::string url = fmt::format("https://127.0.0.1:{}/x", world::World::unused_port());
    EXPECT_THAT(error_of([&] { net::download_file(url, missing_folder); }),
                StartsWith("error sending request"));
  }
  EXPECT_FALSE(fs::exists(missing_folder.parent_path()));
}

// 100000 bytes at 2000 bytes a second would take 50 seconds, so cancelling after the request
// arrives always falls mid-body.
TEST_F(Http, CancelledDownloadNeverTouchesTheDisk) {
  world::Route route;
  route.body = std::string(100000, 'z');
  route.bytes_per_second = 2000;
  world_->set_route(META, "/big", route);
  const fs::path path = folder_ / "sub" / "big.bin";
  fs::create_directories(path.parent_path());
  write_file(path, "old");
  auto task =
      runtime::spawn([path] { net::download_file(std::string("https://") + META + "/big", path); });
  // Cancelled mid-body: the reply would take fifty seconds in all.
  ASSERT_TRUE(world_->wait_for(
      [](const std::vector<world::Request>& requests) { return !requests.empty(); }));
  task.cancel();
  // `join` rethrows the task's cancellation as an `InstallerError` of kind `Cancelled`.
  EXPECT_EQ(testing_support::error_kind([&] { task.join(); }), InstallerError::Kind::Cancelled);
  // Waits until the world sees the request end, so `closed_by_client` shows the client hung up
  // rather than the server finishing. The 2 entries left are `sub` and the old file, with no
  // temporary file.
  ASSERT_TRUE(world_->wait_for([](const std::vector<world::Request>& requests) {
    return requests.back().ended.has_value();
  }));
  EXPECT_TRUE(world_->requests().back().closed_by_client);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(folder_entries().size(), 2u);
}

// The body goes to disk as it arrives, beside the target, which appears only at the end.
TEST_F(Http, DownloadStreamsIntoATemporaryFileBesideTheTarget) {
  // The world sends 20000 bytes and holds the rest until `release`, so the partial file can be
  // inspected while the transfer is still open.
  world::Route route;
  route.body = std::string(40000, 'q');
  route.held = true;
  route.held_after = 20000;
  world_->set_route(META, "/stream", route);
  const fs::path path = folder_ / "lib" / "stream.jar";
  auto task = runtime::spawn(
      [path] { net::download_file(std::string("https://") + META + "/stream", path); });
  // The world holds the second half back until it is released: wait until some of the first
  // half is on disk.
  const auto partial_file = [&]() -> std::optional<fs::path> {
    std::error_code error;
    // The `error_code` overloads make a folder that does not exist yet yield no entries instead of
    // throwing, and they skip a file whose size cannot be read.
    for (const auto& entry : fs::directory_iterator(path.parent_path(), error)) {
      if (fs::file_size(entry.path(), error) > 0 && !error) return entry.path();
    }
    return std::nullopt;
  };
  // Polls every 10 ms, for at most 6000 tries, which is about 60 seconds.
  for (int i = 0; i < 6000 && !partial_file(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(path));
  std::vector<fs::path> partial;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    partial.push_back(entry.path());
  }
  ASSERT_EQ(partial.size(), 1u);
  // The temporary file's name is a dot, the target's file name and another dot, in the target's
  // own folder. It holds no more than the 20000 bytes sent so far.
  EXPECT_THAT(partial[0].filename().string(), StartsWith(".stream.jar."));
  EXPECT_GT(fs::file_size(partial[0]), 0u);
  EXPECT_LE(fs::file_size(partial[0]), 20000u);
  world_->release(META, "/stream");
  task.join();
  EXPECT_EQ(read_file(path), std::string(40000, 'q'));
  EXPECT_EQ(folder_entries().size(), 2u) << "lib and the file, nothing else";
}

// 50 tasks share the one client, each writing to its own folder. A count of 50 shows every
// download made its own request.
TEST_F(Http, FiftyConcurrentDownloadsOnTheOneClient) {
  const std::string manifest_path = "/mc-versions/version_manifest.json";
  const std::string url = std::string("https://quorvexmc.net") + manifest_path;
  const std::string expected =
      read_file(world_->fixtures_dir() / "quorvexmc.net/mc-versions/version_manifest.json");
  std::vector<runtime::TaskHandle<void>> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(runtime::spawn(
        [this, url, i] { net::download_file(url, folder_ / fmt::format("d{}/m.json", i)); }));
  }
  for (auto& task : tasks) task.join();
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(read_file(folder_ / fmt::format("d{}/m.json", i)), expected) << i;
  EXPECT_EQ(world_->count("quorvexmc.net", manifest_path), 50u);
}

// What a batch's download yields, as download_file would: the file's content, or the message.
struct DownloadOutcome {
  std::optional<std::string> content;
  std::optional<std::string> error;
  bool operator==(const DownloadOutcome&) const = default;
};

// Lets gtest print an outcome readably when an `EXPECT_EQ` on outcomes fails.
void PrintTo(const DownloadOutcome& outcome, std::ostream* os) {
  *os << (outcome.error ? "error: " + *outcome.error : "content: " + outcome.content.value_or(""));
}

// Runs a batch until every download added has ended; `error`s by the URL they name.
std::map<std::string, DownloadOutcome> run_batch(
    net::DownloadBatch& batch, const std::vector<std::pair<std::string, fs::path>>& downloads) {
  // All downloads are added before the first `next`.
  for (const auto& [url, path] : downloads) batch.add(url, path);
  std::map<std::string, DownloadOutcome> outcomes;
  // `next` either returns a finished path, throws one download's error, or returns `std::nullopt`
  // when nothing is left. The loop keeps calling it after an error, so one failure does not end
  // the batch.
  for (;;) {
    try {
      const std::optional<fs::path> path = batch.next();
      if (!path) break;
      // A finished path is mapped back to its URL by the target it was added with.
      for (const auto& [url, target] : downloads) {
        if (target == *path) outcomes[url].content = read_file(*path);
      }
    } catch (const InstallerError& error) {
      // An error is mapped to the URL whose "(url)" appears in its message. Errors name the URL
      // that was requested, so a redirect's target does not take the match.
      for (const auto& [url, target] : downloads) {
        if (error.message.find("(" + url + ")") != std::string::npos) {
          outcomes[url].error = error.message;
        }
      }
    }
  }
  return outcomes;
}

// Each case runs in a fresh process (the death-test machinery re-runs this program for it), so
// that the roots are read for the first time in it. The alarm only ends a process that hangs.
class HttpExitTest : public ::testing::Test {
 protected:
  // The "threadsafe" style re-executes the test program for each death test, so the child process
  // starts with no roots read.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first request fails before any TLS handshake (the proxy refuses the connection), so the
// process ends through exit() while the roots are still being read (the system's bundle five
// times over, so that the reading lasts); exit's clean-up of OpenSSL must not pull the reading's
// state from under it.
TEST_F(HttpExitTest, AProcessEndingWhileTheRootsAreReadEndsWithItsOwnStatus) {
  // Five copies of the system bundle make reading the roots take long enough for `exit` to overlap
  // it.
  const testing_support::DeathTestFolder folder("exit-roots");
  const std::string bundle = read_file("/etc/ssl/certs/ca-certificates.crt");
  std::string roots;
  for (int i = 0; i < 5; ++i) roots += bundle;
  write_file(folder / "roots.pem", roots);
  // `alarm(300)` kills a hung child with a signal, which fails `ExitedWithCode(3)`. The proxy at
  // port 1 refuses the connection, so the request fails before any handshake. "failed;" on stderr
  // shows the error was caught before `exit`.
  EXPECT_EXIT(
      {
        alarm(300);
        setenv("SSL_CERT_FILE", (folder / "roots.pem").c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        unsetenv("NO_PROXY");
        unsetenv("no_proxy");
        setenv("https_proxy", "http://127.0.0.1:1", 1);
        try {
          net::get_bytes_client(net::CLIENT, GENERATIONS_URL);
        } catch (const InstallerError&) {
          std::fputs("failed;", stderr);
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "failed;");
}

// A batch's handshakes wait for the same roots as a single request's, and fail as it does when
// the roots cannot be read or lack the server's.
TEST_F(Http, ABatchChecksItsServersAgainstTheRootsAsARequestDoes) {
  // Mirrors the single-request trust cases without `SSL_CERT_DIR`. A batch that fails a handshake
  // must report the same message start and must not create the target.
  const std::string missing = (folder_ / "missing.pem").string();
  const struct {
    const char* name;
    std::string file;
    std::string error_start;
  } cases[] = {
      {"NamedFileIsMissing", missing,
       "error sending request for url (" + GENERATIONS_URL +
           "): error setting certificate file: " + missing},
      {"FileLacksTheRoot", "/etc/ssl/certs/ca-certificates.crt",
       "error sending request for url (" + GENERATIONS_URL + "): "},
  };
  for (const auto& c : cases) {
    ScopedEnv cert_file("SSL_CERT_FILE", c.file);
    ScopedEnv cert_dir("SSL_CERT_DIR", std::nullopt);
    const fs::path target = folder_ / c.name;
    net::DownloadBatch batch;
    const auto outcomes = run_batch(batch, {{GENERATIONS_URL, target}});
    ASSERT_EQ(outcomes.count(GENERATIONS_URL), 1u) << c.name;
    EXPECT_THAT(outcomes.at(GENERATIONS_URL).error.value_or(""), StartsWith(c.error_start))
        << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
  }
}

// Every way in which download_file ends, a download of a batch ends in too, beside others that
// succeed in the same folder: the same content, or the same message with the old file kept and
// nothing left behind.
TEST_F(Http, ABatchDownloadEndsAsDownloadFileEndsIt) {
  // Each case's route is served at "/case/" plus the case's name, and its outcome from
  // `download_file` becomes the batch's expected outcome.
  struct Case {
    const char* name;
    world::Route route;
    // How download_file ends: the start of its message, or nothing when it succeeds.
    std::optional<std::string> error_start;
    // A plain http:// URL on loopback, which only the upper-case HTTP_PROXY can reach.
    bool through_upper_case_http_proxy = false;
  };
  world::Route redirected;
  redirected.redirects = 3;
  redirected.body = "after three redirects";
  world::Route too_many;
  too_many.redirects = 11;
  world::Route missing;
  missing.status = 404;
  missing.body = R"({"looks":"like data"})";
  world::Route downgrade;
  downgrade.status = 301;
  downgrade.location = std::string("http://") + META + "/plain";
  world::Route dropped;
  dropped.body = std::string(100000, 'd');
  dropped.drop_mid_body = true;
  world::Route empty;
  empty.body = "";
  world::Route plain_hop;
  plain_hop.status = 302;
  // This redirect points at an unused loopback port, reachable only through the proxy; the
  // `localhost` route at `/plain` answers it.
  plain_hop.location = fmt::format("http://localhost:{}/plain", world::World::unused_port());
  const Case cases[] = {
      {"Redirected", redirected, std::nullopt},
      {"TooManyRedirects", too_many, "error following redirect for url ("},
      {"NotFound", missing, "HTTP status client error for url ("},
      {"HttpsToHttp", downgrade, "error following redirect for url ("},
      {"DroppedMidBody", dropped, "error reading response body for url ("},
      {"EmptyBody", empty, std::nullopt},
      {"PlainHops", plain_hop, std::nullopt, true},
  };
  world::Route plain;
  plain.body = "over plain http";
  world_->set_route(META, "/plain", plain);
  world_->set_route("localhost", "/plain", plain);
  const std::string proxy = fmt::format("http://127.0.0.1:{}", world_->proxy_port());
  const std::string good_url = std::string("https://") + META + "/good";
  world::Route good;
  good.body = "good";
  world_->set_route(META, "/good", good);
  // Each case first runs `download_file` into "single" to learn the real outcome. It then runs a
  // batch into a separate folder, with a "good" download beside it, and expects the same outcome.
  for (const Case& c : cases) {
    const std::string path = "/case/" + std::string(c.name);
    const std::string url =
        c.through_upper_case_http_proxy
            ? fmt::format("http://localhost:{}{}", world::World::unused_port(), path)
            : std::string("https://") + META + path;
    world_->set_route(c.through_upper_case_http_proxy ? "localhost" : META, path, c.route);
    // These `std::optional` wrappers let only the proxy case change the environment. They are
    // destroyed at the end of each iteration, which restores the variables.
    std::optional<ScopedEnv> lower, all, all_lower, upper;
    if (c.through_upper_case_http_proxy) {
      lower.emplace("http_proxy", std::nullopt);
      all.emplace("ALL_PROXY", std::nullopt);
      all_lower.emplace("all_proxy", std::nullopt);
      upper.emplace("HTTP_PROXY", proxy);
    }
    const fs::path single = folder_ / c.name / "single";
    write_file(single, "precious");
    DownloadOutcome expected;
    try {
      net::download_file(url, single);
      expected.content = read_file(single);
    } catch (const InstallerError& error) {
      expected.error = error.message;
    }
    // A case whose kind of ending differs from the expected one stops the test here, since the
    // checks that follow would not apply.
    ASSERT_EQ(expected.error.has_value(), c.error_start.has_value())
        << c.name << ": " << expected.error.value_or("");
    if (c.error_start) {
      // The message names the URL that was asked for, even when redirects took the request
      // elsewhere.
      EXPECT_THAT(*expected.error, StartsWith(*c.error_start + url)) << c.name;
    }

    const fs::path batched = folder_ / c.name / "batch" / "file";
    const fs::path beside = folder_ / c.name / "batch" / "beside";
    write_file(batched, "precious");
    net::DownloadBatch batch;
    const auto outcomes = run_batch(batch, {{url, batched}, {good_url, beside}});

    ASSERT_EQ(outcomes.count(url), 1u) << c.name;
    EXPECT_EQ(outcomes.at(url), expected) << c.name;
    EXPECT_EQ(outcomes.at(good_url), (DownloadOutcome{"good", std::nullopt})) << c.name;
    // A failed download keeps "precious", and a success holds the same content as the single
    // download.
    EXPECT_EQ(read_file(batched), expected.error ? "precious" : *expected.content) << c.name;
    // Exactly the two target names remain, so no temporary file was left by either download.
    EXPECT_THAT(testing_support::entries_of(batched.parent_path()),
                testing::ElementsAre("beside", "file"))
        << c.name;
  }
}

// Answered at once, the files of a batch finish faster than they are committed, so that the
// batch holds back its transfers until the commits catch up; every file still arrives whole,
// and nothing but the files is left.
TEST_F(Http, ABatchOfManyMoreFilesThanItKeepsWaitingCompletesThemAll) {
  // Five times the batch's transfer limit, spread over 7 folders by `i % 7`. Every name `f{i}` is
  // unique, so the set of names checks both completeness and leftovers.
  const std::size_t count = 5 * net::MAX_TRANSFERS;
  std::vector<std::pair<std::string, fs::path>> downloads;
  std::set<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    world::Route route;
    route.body = fmt::format("file {}", i);
    world_->set_route(META, fmt::format("/many/{}", i), route);
    const std::string name = fmt::format("f{}", i);
    downloads.emplace_back(fmt::format("https://{}/many/{}", META, i),
                           folder_ / "many" / std::to_string(i % 7) / name);
    names.insert(name);
  }
  net::DownloadBatch batch;
  const auto outcomes = run_batch(batch, downloads);
  ASSERT_EQ(outcomes.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(outcomes.at(downloads[i].first), (DownloadOutcome{fmt::format("file {}", i), {}}))
        << i;
  }
  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(folder_ / "many")) {
    if (entry.is_regular_file()) left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, names);
}

// A batch built with the same 2-second bounds must end the stalled transfer with a timeout. It
// must also finish the 4-second transfer that keeps moving.
TEST_F(Http, ABatchHoldsItsTransfersToTheTimeBounds) {
  world::Route stalled;
  stalled.stall = true;
  world_->set_route(META, "/stall", stalled);
  world::Route slow;
  slow.body = std::string(400, 'y');
  slow.bytes_per_second = 100;  // four seconds in all, twice the stall bound
  world_->set_route(META, "/slow", slow);
  const std::string stall_url = std::string("https://") + META + "/stall";
  const std::string slow_url = std::string("https://") + META + "/slow";
  net::DownloadBatch batch(net::TransferLimits{std::chrono::seconds(2), std::chrono::seconds(2)});
  const auto outcomes =
      run_batch(batch, {{stall_url, folder_ / "stall"}, {slow_url, folder_ / "slow"}});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_THAT(outcomes.at(stall_url).error.value_or(""),
              StartsWith("operation timed out for url (" + stall_url + "): "));
  EXPECT_EQ(outcomes.at(slow_url).content, std::string(400, 'y'));
}

// Stopping a batch, by releasing it or by cancelling the task that runs it, stops its transfers
// where they stand: the old files stay and no temporary is left.
TEST_F(Http, AStoppedBatchLeavesTheDiskAsItWas) {
  // 8 routes of 100000 bytes at 2000 bytes a second, each taking 50 seconds, so the stop always
  // comes mid-body.
  world::Route slow;
  slow.body = std::string(100000, 'z');
  slow.bytes_per_second = 2000;
  const std::size_t count = 8;
  for (std::size_t i = 0; i < count; ++i) world_->set_route(META, fmt::format("/big{}", i), slow);
  const auto add_all = [&](net::DownloadBatch& batch, const fs::path& folder) {
    for (std::size_t i = 0; i < count; ++i) {
      batch.add(fmt::format("https://{}/big{}", META, i), folder / fmt::format("big{}", i));
    }
  };
  // Until every transfer's body has begun to arrive, so each has a temporary file.
  const auto wait_for_bodies = [&](const fs::path& folder) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up &&
           testing_support::entries_of(folder).size() < count + 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  const std::vector<std::string> only_the_old_file = {"old"};

  const fs::path released = folder_ / "released";
  write_file(released / "old", "old");
  {
    net::DownloadBatch batch;
    add_all(batch, released);
    wait_for_bodies(released);
    // Confirms the temporary files existed, so the later check shows they were removed and did not
    // simply never exist.
    EXPECT_EQ(testing_support::entries_of(released).size(), count + 1);
  }
  // The batch was destroyed when its scope ended, and that alone removed every temporary file.
  EXPECT_EQ(testing_support::entries_of(released), only_the_old_file);

  const fs::path cancelled = folder_ / "cancelled";
  write_file(cancelled / "old", "old");
  // `next` blocks while the slow bodies arrive, so the batch is still running when it is
  // cancelled.
  auto task = runtime::spawn([&] {
    net::DownloadBatch batch;
    add_all(batch, cancelled);
    batch.next();
  });
  wait_for_bodies(cancelled);
  task.cancel();
  EXPECT_EQ(testing_support::error_kind([&] { task.join(); }), InstallerError::Kind::Cancelled);
  // After cancellation, only the old file remains, with its content unchanged.
  EXPECT_EQ(testing_support::entries_of(cancelled), only_the_old_file);
  EXPECT_EQ(read_file(cancelled / "old"), "old");
}

}  // namespace
