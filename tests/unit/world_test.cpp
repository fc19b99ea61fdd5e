// The local world, driven by the curl command-line tool: the same libcurl, proxy handling and
// certificate checks that the installer relies on, without any of the installer's code.
#include "world/world.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/world_suite.hpp"

namespace {

using testing_support::read_file;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// exit_code stays -1 unless curl exited normally. out is everything curl wrote to stdout, and err
// is everything it wrote to stderr.
struct CurlRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads until read returns 0 at end of file. A failed read ends the loop in the same way and
// returns what was gathered so far.
std::string read_fd(int fd) {
  std::string text;
  char buffer[8192];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Runs curl with an argument vector (no shell), stdout and stderr kept apart.
CurlRun curl(std::vector<std::string> args) {
  args.insert(args.begin(), "curl");
  // stderr goes to a file rather than a second pipe. The parent drains stdout to its end before it
  // reads stderr, so a full stderr pipe could otherwise block curl and hang both sides. The file
  // is named after this process's id.
  fs::path err_file = fs::temp_directory_path() / ("world-test-err-" + std::to_string(::getpid()));
  int out_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  pid_t child = ::fork();
  // Child side: stdout goes to the pipe and stderr to the file, then curl replaces the process.
  // 127, the shell's code for a command that cannot be run, is the exit code if exec fails.
  if (child == 0) {
    ::dup2(out_pipe[1], 1);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::close(out_pipe[0]);
    std::vector<char*> argv;
    // Pointers into the child's own copy of args, which stays alive until exec. The list ends with
    // the null entry that execvp needs.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  CurlRun run;
  // read_fd sees end of file only because the parent closed its copy of the write end just above.
  // Without that close it would wait forever.
  run.out = read_fd(out_pipe[0]);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A curl killed by a signal is reported as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after waitpid, so the file holds all of curl's stderr.
  std::ifstream err(err_file);
  run.err.assign(std::istreambuf_iterator<char>(err), {});
  fs::remove(err_file);
  return run;
}

// Lowercase hex, two digits per digest byte with the high nibble first: a byte 0x3C becomes "3c".
// EVP_Digest sets size, which is 20 for SHA-1.
std::string sha1_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static const char* digits = "0123456789abcdef";
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

// world_ comes from WorldSuite and is used from static members, so these helpers need no test
// instance and fetch_json can call get.
class WorldTest : public testing_support::WorldSuite {
 public:
  // curl through the world's proxy (taken from the environment) trusting only its authority.
  static CurlRun get(const std::string& url, std::vector<std::string> extra = {}) {
    // -sS hides curl's progress but keeps its error messages. --cacert makes the world's authority
    // the only one curl trusts.
    std::vector<std::string> args = {"-sS", "--cacert", world_->ca_file().string()};
    // Extra options go before the URL, which must come last.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return curl(args);
  }

  // The file the world serves for a host and path, from either of its trees.
  static fs::path served(const std::string& host, const std::string& path) {
    // substr(1) drops the leading slash; joining an absolute path would make std::filesystem
    // discard the fixtures folder. path must not be empty, since substr(1) throws on an empty
    // string.
    fs::path file = world_->fixtures_dir() / host / path.substr(1);
    // A path naming a folder is served as that folder's index.json.
    if (fs::is_directory(file)) file /= "index.json";
    if (fs::exists(file)) return file;
    // Falls back to the generated tree without checking that the file exists; the read_file that
    // follows reports a missing file.
    return world_->generated_dir() / host / path.substr(1);
  }
};

// Routes built field by field: designated initialisers that skip fields trip -Wextra on GCC 12.
world::Route answering(int status, std::optional<std::string> body = std::nullopt,
                       std::optional<std::string> content_type = std::nullopt) {
  // Fields not given keep Route's defaults.
  world::Route route;
  route.status = status;
  route.body = std::move(body);
  route.content_type = std::move(content_type);
  return route;
}

// The lambda edits a default Route, which sets one field without listing the others.
world::Route with(auto&& change) {
  world::Route route;
  change(route);
  return route;
}

// One expected response: the host and path to fetch, and the Content-Type the reply must carry.
struct Served {
  std::string host;
  std::string path;
  std::string content_type;
};

TEST_F(WorldTest, ServesEachHostsFilesThroughTheProxy) {
  const std::vector<Served> cases = {
      {"meta.quorvexmc.net", "/v3/versions/intermediary_generations", "application/json"},
      {"meta.quorvexmc.net", "/v3/versions/fabric-loader", "application/json"},
      {"meta.quorvexmc.net", "/v3/versions/gen1/quilt-loader", "application/json"},
      {"meta.quorvexmc.net", "/v3/versions/gen2/fabric-loader/1.20.1/0.16.0/server/json",
       "application/json"},
      {"quorvexmc.net", "/mc-versions/gen3/version_manifest.json", "application/json"},
      {"maven.quorvexmc.net", "/api/maven/latest/version/releases/net/quorvexmc/vrel",
       "application/json"},
      {"maven.quorvexmc.net", "/api/maven/latest/file/releases/net/quorvexmc/vrel",
       "application/java-archive"},
      {"maven.quorvexmc.net",
       "/releases/net/fabricmc/fabric-loader/0.16.0/fabric-loader-0.16.0.jar",
       "application/java-archive"},
      {"libraries.minecraft.net", "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar",
       "application/java-archive"},
  };
  for (const Served& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    // -D /dev/stderr puts the response headers into run.err. --fail turns a status of 400 or more
    // into a nonzero exit, so exit 0 means a success status.
    CurlRun run = get("https://" + c.host + c.path, {"-D", "/dev/stderr", "--fail"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, read_file(served(c.host, c.path)));
    // The trailing \r\n stops a longer Content-Type that begins with the expected one from
    // matching.
    EXPECT_THAT(run.err, HasSubstr("Content-Type: " + c.content_type + "\r\n"));
  }
}

TEST_F(WorldTest, DecodesPercentEncodedPathsLikeARealServer) {
  // %20 stands for a space, so the world must decode the path before it looks up the fixture.
  CurlRun run =
      get("https://meta.quorvexmc.net/v3/versions/libraries/1.14%20Pre-Release%205", {"--fail"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[]\n");
  // The log keeps the path as it was sent; count() matches either form.
  ASSERT_EQ(world_->requests().size(), 1u);
  EXPECT_EQ(world_->requests()[0].path, "/v3/versions/libraries/1.14%20Pre-Release%205");
  EXPECT_EQ(world_->count("meta.quorvexmc.net", "/v3/versions/libraries/1.14 Pre-Release 5"), 1u);
}

TEST_F(WorldTest, AnswersNotFoundOutsideItsFiles) {
  // An unknown name, a path that climbs with "..", a doubled slash, a trailing slash, and a
  // missing slash between two segments.
  const std::vector<std::string> urls = {
      "https://meta.quorvexmc.net/v3/versions/no-such-thing",
      "https://meta.quorvexmc.net/v3/versions/../../../world.hpp",
      "https://meta.quorvexmc.net/v3/versions//intermediary",
      "https://meta.quorvexmc.net/v3/versions/intermediary/",
      "https://maven.quorvexmc.net/releasesnet/quorvexmc/vrel/0.3.1/vrel-0.3.1.jar",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    // --path-as-is stops curl from tidying ".." and "//" before sending. Without --fail, a 404
    // still exits 0, and -w prints only the status code.
    CurlRun run = get(url, {"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "404");
  }
}

TEST_F(WorldTest, RouteOverridesStatusBodyAndContentType) {
  const std::string path = "/v3/versions/intermediary_generations";
  // The route replaces status, body and Content-Type for this host and path only.
  world_->set_route("meta.quorvexmc.net", path,
                    answering(503, "busy", "text/plain; charset=utf-16le"));
  CurlRun run = get("https://meta.quorvexmc.net" + path, {"-D", "/dev/stderr"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "busy");
  // The header dump starts with the proxy's reply to CONNECT, and the tunnelled 503 appears after
  // it.
  EXPECT_THAT(run.err, StartsWith("HTTP/1.1 200 Connection established"));
  EXPECT_THAT(run.err, HasSubstr("HTTP/1.1 503"));
  EXPECT_THAT(run.err, HasSubstr("Content-Type: text/plain; charset=utf-16le\r\n"));

  // A route on another host leaves this one alone, and clearing restores the fixture.
  world_->clear_routes();
  // Same path on a different host.
  world_->set_route("quorvexmc.net", path, answering(500));
  // With --fail, exit 0 shows this request got a success status and the fixture body.
  run = get("https://meta.quorvexmc.net" + path, {"--fail"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, read_file(served("meta.quorvexmc.net", path)));

  // A failing status without a body of its own sends an error page, as real servers do.
  world_->set_route("meta.quorvexmc.net", path, answering(500));
  // No --fail here, so curl still writes the error page body to stdout.
  run = get("https://meta.quorvexmc.net" + path);
  EXPECT_THAT(run.out, StartsWith("<html>"));
}

TEST_F(WorldTest, RedirectChainOfExactlyNEndsAtTheRealAnswer) {
  const std::string path = "/v3/versions/intermediary_generations";
  const std::string expected = read_file(served("meta.quorvexmc.net", path));
  // Every other field keeps its default, so only the redirect count changes.
  world_->set_route("meta.quorvexmc.net", path, with([](world::Route& r) { r.redirects = 10; }));

  CurlRun followed = get("https://meta.quorvexmc.net" + path, {"-L", "--max-redirs", "10"});
  ASSERT_EQ(followed.exit_code, 0) << followed.err;
  EXPECT_EQ(followed.out, expected);
  // 11 is the 10 redirects plus the final answer, all counted under this path.
  EXPECT_EQ(world_->count("meta.quorvexmc.net", path), 11u);

  CurlRun cut_short = get("https://meta.quorvexmc.net" + path, {"-L", "--max-redirs", "9"});
  // With a limit of 9, the tenth redirect goes past it.
  EXPECT_EQ(cut_short.exit_code, 47) << cut_short.err;  // too many redirects
}

TEST_F(WorldTest, DropMidBodyClosesTheConnectionHalfWay) {
  const std::string path = "/releases/net/fabricmc/fabric-loader/0.16.0/fabric-loader-0.16.0.jar";
  // The fixture's full size; the route changes delivery, not the file.
  const std::size_t size = fs::file_size(served("maven.quorvexmc.net", path));
  world_->set_route("maven.quorvexmc.net", path,
                    with([](world::Route& r) { r.drop_mid_body = true; }));
  CurlRun run = get("https://maven.quorvexmc.net" + path);
  EXPECT_EQ(run.exit_code, 18) << run.err;  // partial transfer
  // Integer half: a 1001-byte file would stop after 500 bytes.
  EXPECT_EQ(run.out.size(), size / 2);
}

TEST_F(WorldTest, DelayAndThrottleSlowTheReplyButDeliverItWhole) {
  const std::string path = "/v3/versions/gen2/intermediary";
  const std::string expected = read_file(served("meta.quorvexmc.net", path));
  ASSERT_GT(expected.size(), 2000u);
  struct Case {
    world::Route route;
    std::chrono::milliseconds at_least;
  };
  // A rate of twice the body size means the body alone takes half a second, so 400 ms leaves slack
  // and still shows the throttle acted.
  const std::vector<Case> cases = {
      {with([](world::Route& r) { r.delay = std::chrono::milliseconds(400); }),
       std::chrono::milliseconds(400)},
      {with([&](world::Route& r) { r.bytes_per_second = expected.size() * 2; }),
       std::chrono::milliseconds(400)},
  };
  for (const Case& c : cases) {
    world_->set_route("meta.quorvexmc.net", path, c.route);
    // steady_clock keeps the measurement unaffected by changes to the wall clock.
    auto start = std::chrono::steady_clock::now();
    CurlRun run = get("https://meta.quorvexmc.net" + path);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_GE(took, c.at_least);
  }
}

TEST_F(WorldTest, StalledRouteNeverAnswersAndDoesNotHoldUpShutdown) {
  // A world of its own, reached with an explicit --proxy because the environment points at world_.
  // Destroying it is part of the test.
  auto stalling = world::World::start();
  const std::string path = "/v3/versions/fabric-loader";
  stalling->set_route("meta.quorvexmc.net", path, with([](world::Route& r) { r.stall = true; }));
  CurlRun run = curl({"-sS", "--cacert", stalling->ca_file().string(), "--proxy",
                      "http://127.0.0.1:" + std::to_string(stalling->proxy_port()), "--max-time",
                      "1", "https://meta.quorvexmc.net" + path});
  EXPECT_EQ(run.exit_code, 28) << run.err;  // timed out
  // The request did reach the world and was logged even though no reply came.
  EXPECT_EQ(stalling->count("meta.quorvexmc.net", path), 1u);
  auto start = std::chrono::steady_clock::now();
  // Destruction must end while the stalled connection is still open.
  stalling.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
      << "a stop that should end at once";
}

TEST_F(WorldTest, LogsHostMethodPathAndHeaders) {
  // -A sets the User-Agent header. The query string is kept in the logged path, but count below
  // matches the path without it.
  CurlRun run = get("https://quorvexmc.net/mc-versions/version_manifest.json?x=1",
                    {"-A", "quorvex-installer/0.5.0", "-o", "/dev/null"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // -I sends a HEAD request.
  run = get("https://meta.quorvexmc.net/v3/versions/intermediary", {"-I"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<world::Request> log = world_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "quorvexmc.net");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/mc-versions/version_manifest.json?x=1");
  // log is a non-const copy, so operator[] can be used on its headers.
  EXPECT_EQ(log[0].headers["User-Agent"], "quorvex-installer/0.5.0");
  EXPECT_EQ(log[0].headers["Accept"], "*/*");
  EXPECT_EQ(log[1].method, "HEAD");
  EXPECT_EQ(world_->count("quorvexmc.net", "/mc-versions/version_manifest.json"), 1u);
  // count is kept per host; the same path on another host counts nothing.
  EXPECT_EQ(world_->count("meta.quorvexmc.net", "/mc-versions/version_manifest.json"), 0u);
}

TEST_F(WorldTest, CertificateNamesEveryHostAndTheProxyReachesNoOtherMachine) {
  for (const std::string host :
       {"meta.quorvexmc.net", "quorvexmc.net", "maven.quorvexmc.net", "libraries.minecraft.net",
        "piston-meta.mojang.com", "piston-data.mojang.com"}) {
    SCOPED_TRACE(host);
    // Whatever port the URL names, the tunnel ends at the world's own server.
    CurlRun run =
        get("https://" + host + ":8443/nothing", {"-o", "/dev/null", "-w", "%{http_code}"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "404");
  }
  // Without the world's authority nothing verifies.
  CurlRun untrusted = curl({"-sS", "https://meta.quorvexmc.net/v3/versions/intermediary"});
  EXPECT_EQ(untrusted.exit_code, 60) << untrusted.err;
  // A loopback port with nothing behind it is refused by the proxy.
  CurlRun refused = get("https://127.0.0.1:" + std::to_string(world::World::unused_port()) + "/");
  EXPECT_EQ(refused.exit_code, 56) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("502"));
}

TEST_F(WorldTest, EnvironmentPointsEveryProxyVariableAtTheProxy) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(world_->proxy_port());
  std::map<std::string, std::string> env = world_->environment();
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    // Each variable must be set both in the map and in this process's environment.
    EXPECT_EQ(env[name], proxy) << name;
    EXPECT_STREQ(std::getenv(name), proxy.c_str()) << name;
  }
  EXPECT_EQ(env["SSL_CERT_FILE"], world_->ca_file().string());
  // NO_PROXY stays unset, so no host bypasses the proxy.
  EXPECT_EQ(std::getenv("NO_PROXY"), nullptr);
  // The authority file is PEM text.
  EXPECT_THAT(read_file(world_->ca_file()), StartsWith("-----BEGIN CERTIFICATE-----"));
}

TEST_F(WorldTest, PlainHttpRequestsAreForwardedToo) {
  // A plain http URL needs no certificate and still goes through the proxy from the environment.
  CurlRun run = curl({"-sS", "--fail", "http://quorvexmc.net/mc-versions/version_manifest.json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, read_file(served("quorvexmc.net", "/mc-versions/version_manifest.json")));
  EXPECT_EQ(world_->count("quorvexmc.net", "/mc-versions/version_manifest.json"), 1u);
}

// The fixtures hang together: every URL that the served data names is served, and every server
// download matches its recorded digest and size.
nlohmann::json fetch_json(const std::string& url) {
  // A failed fetch is recorded without stopping. parse then throws on the empty output, and
  // googletest reports that as a failure of the test.
  CurlRun run = WorldTest::get(url, {"--fail"});
  EXPECT_EQ(run.exit_code, 0) << url << ": " << run.err;
  return nlohmann::json::parse(run.out);
}

TEST_F(WorldTest, ManifestVersionsWithLaunchDataResolveToMatchingJars) {
  nlohmann::json manifest = fetch_json("https://quorvexmc.net/mc-versions/version_manifest.json");
  int with_server = 0;
  for (const nlohmann::json& version : manifest["versions"]) {
    std::string id = version["id"];
    // Only these four versions are followed; the others in the manifest are skipped.
    if (id != "1.20.1" && id != "1.2.5" && id != "b1.7.3" && id != "a1.2.6") continue;
    SCOPED_TRACE(id);
    nlohmann::json launch = fetch_json(version["url"]);
    EXPECT_EQ(launch["id"], id);
    nlohmann::json details = fetch_json(version["details"]);
    for (const char* side : {"client", "server"}) {
      // A version without a download for this side is skipped for that side.
      if (!details["downloads"].contains(side)) continue;
      const nlohmann::json& download = details["downloads"][side];
      CurlRun jar = get(download["url"], {"--fail"});
      ASSERT_EQ(jar.exit_code, 0) << jar.err;
      // Each jar must match both the size and the SHA-1 that the details record.
      EXPECT_EQ(jar.out.size(), download["size"].get<std::size_t>());
      EXPECT_EQ(sha1_hex(jar.out), download["sha1"]);
      if (std::string(side) == "server") ++with_server;
    }
  }
  // 1.20.1 and 1.2.5 have a server jar; b1.7.3 and a1.2.6 have none.
  EXPECT_EQ(with_server, 2);
}

// Every game version and intermediary name of every generation has the lists that the installers
// ask for; checked on the files, since hundreds of curl runs would prove nothing more.
TEST_F(WorldTest, EveryGenerationListsExtraLibrariesForEachVersionAndName) {
  // Reads the fixtures tree directly rather than through the proxy.
  const fs::path meta = world_->fixtures_dir() / "meta.quorvexmc.net/v3/versions";
  // "" selects the base files, and the others select each numbered generation's folder.
  for (const std::string segment : {"", "gen1/", "gen2/", "gen3/"}) {
    SCOPED_TRACE(segment);
    nlohmann::json manifest =
        nlohmann::json::parse(read_file(world_->fixtures_dir() / "quorvexmc.net/mc-versions" /
                                        (segment + "version_manifest.json")));
    nlohmann::json intermediary =
        nlohmann::json::parse(read_file(meta / (segment + "intermediary")));
    ASSERT_FALSE(manifest["versions"].empty());
    ASSERT_FALSE(intermediary.empty());
    for (const nlohmann::json& version : manifest["versions"]) {
      // Every game version needs a libraries file named after its id.
      EXPECT_TRUE(
          fs::is_regular_file(meta / (segment + "libraries") / version["id"].get<std::string>()))
          << version["id"];
    }
    for (const nlohmann::json& entry : intermediary) {
      EXPECT_TRUE(
          fs::is_regular_file(meta / (segment + "libraries") / entry["version"].get<std::string>()))
          << entry["version"];
      // Each entry's maven coordinate must end with that entry's own version.
      EXPECT_EQ(entry["maven"], "net.fabricmc:intermediary:" + entry["version"].get<std::string>());
    }
  }
}

// Turns "group:artifact:version" into a repository path: "com.example:lib:1.0" becomes
// "com/example/lib/1.0/lib-1.0.jar". The name needs at least three parts, and any parts after the
// third are ignored.
std::string maven_path(const std::string& name) {
  std::vector<std::string> parts;
  std::stringstream in(name);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  std::string group = parts[0];
  std::replace(group.begin(), group.end(), '.', '/');
  return group + "/" + parts[1] + "/" + parts[2] + "/" + parts[1] + "-" + parts[2] + ".jar";
}

TEST_F(WorldTest, EveryServerLibraryOfEveryLoaderIsDownloadable) {
  const std::string releases = "https://maven.quorvexmc.net/releases/";
  for (const char* loader : {"fabric-loader/1.20.1/0.16.0", "quilt-loader/1.20.1/0.27.0-beta.1",
                             "fabric-loader/b1.6.6-server/0.15.11"}) {
    SCOPED_TRACE(loader);
    nlohmann::json launch = fetch_json("https://meta.quorvexmc.net/v3/versions/gen2/" +
                                       std::string(loader) + "/server/json");
    for (const nlohmann::json& library : launch["libraries"]) {
      std::string name = library["name"];
      // The installer points the mappings library at the project's own artifact.
      for (const char* mappings : {"net.fabricmc:intermediary", "org.quiltmc:hashed"}) {
        if (name.starts_with(mappings)) {
          name = "net.quorvexmc:nivarol-intermediary" + name.substr(std::string(mappings).size());
        }
      }
      // Renamed artifacts are fetched from the releases repository, and all others from the base
      // url that the library lists. maven_path is appended to either one directly.
      std::string url = name.starts_with("net.quorvexmc:nivarol-intermediary")
                            ? releases
                            : library["url"].get<std::string>();
      // --fail makes a missing jar a nonzero exit, and the body is discarded.
      CurlRun jar = get(url + maven_path(name), {"--fail", "-o", "/dev/null"});
      EXPECT_EQ(jar.exit_code, 0) << name << ": " << jar.err;
    }
  }
}

}  // namespace
