// Runs the embedded server launcher with real java in a server folder built from small jars
// compiled with the tests: a loader launcher that reports how it was started, an agent carrying the
// relocated Gson, a library sharing a class with the game's server jar, and Debian's Log4j.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "actions/launcher_jar.hpp"
#include "actions/server.hpp"
#include "platform/zip.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::read_file;
using testing_support::run_captured;
using testing_support::TestFolder;
using testing_support::write_file;

using Env = std::vector<std::pair<std::string, std::string>>;

// The main class handed to create_launcher_jar; every test expects it at the end of the command
// the launcher starts, followed by nogui.
const std::string LAUNCHER_CLASS = "org.example.loader.FakeServerLauncher";
// Paths relative to the server root, copied there by make_server; the launcher's printed command
// uses VREL in this relative form.
const std::string VREL = "libraries/net/quorvexmc/vrel/vrel-0.3.1.jar";
const std::string LOG4J_API =
    "libraries/org/apache/logging/log4j/log4j-api/2.19.0/log4j-api-2.19.0.jar";
const std::string LOG4J_CORE =
    "libraries/org/apache/logging/log4j/log4j-core/2.19.0/log4j-core-2.19.0.jar";
const std::string SHARED = "libraries/org/example/shared/1.0/shared-1.0.jar";
const std::string LOADER = "libraries/org/example/loader/1.0/loader-1.0.jar";

// Reads the whole file, hashes it with OpenSSL's one-shot EVP_Digest, and writes each byte as two
// lowercase hex digits, high nibble first: the byte 0x3c becomes "3c", so the 32 SHA-256 bytes
// give 64 characters.
std::string sha256_hex(const fs::path& file) {
  const std::string bytes = read_file(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static const char DIGITS[] = "0123456789abcdef";
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0xF];
  }
  return hex;
}

// The launcher's cache name for a server jar is keyed by its contents. The result is relative, to
// match the launcher's output, so callers join it with the server root before touching the file.
std::string cache_path(const fs::path& server_jar) {
  return ".quorvex/transformedServerJars/" + sha256_hex(server_jar) + ".jar";
}

// Walks PATH in order like a shell and takes the first executable named java. canonical resolves
// symlinks because the expected Starting line holds the resolved path. Falls back to the bare name
// when no folder has one.
fs::path java_executable() {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(path, folder, ':');) {
    const fs::path candidate = fs::path(folder) / "java";
    if (::access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate);
  }
  return "java";
}

// Removes colour escape sequences (ESC, '[', digits or semicolons, 'm') so assertions can compare
// plain log text.
std::string strip_ansi(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// The facts the fake loader launcher printed, by key; empty when it never ran.
std::map<std::string, std::string> loader_report(const std::string& output) {
  std::map<std::string, std::string> report;
  // The log's colour codes may end after its line feed, at the start of the next line.
  std::istringstream lines(strip_ansi(output));
  // Only whole lines of the form KEY=value with one of the eight known keys count. A key printed
  // twice keeps its last value.
  for (std::string line; std::getline(lines, line);) {
    static const std::regex FACT(
        "^(ARGS|CP|FABRIC_GAME_JAR|LOADER_GAME_JAR|TEST_PROPERTY|AGENT|JVM|LIBRARY)=(.*)$");
    std::smatch match;
    if (std::regex_match(line, match, FACT)) report[match[1]] = match[2];
  }
  return report;
}

// Looks up one exact entry name in the jar's zip directory without extracting anything.
bool has_entry(const fs::path& jar, std::string_view name) {
  return platform::zip::ArchiveReader::open_file(jar).find(name).has_value();
}

// Built with the tests (see tests/CMakeLists.txt) and only read here: what a test changes, it
// changes in a copy below its own folder.
namespace fixtures {
// Every fixture path hangs off this build-time root.
const fs::path ROOT = QUORVEX_JAVA_FIXTURES;
const fs::path JARS = ROOT / "jars";
const fs::path BASE_CLASSES = ROOT / "base-classes";  // the embedded launcher's Java 8 build
// Class folder holding the WindowsProbe main class; the Windows test puts it before the base
// classes on the class path.
const fs::path PROBE_CLASSES = ROOT / "probe-classes";
}  // namespace fixtures

// Each test gets its own TestFolder, and each server lives in a subfolder named by the caller, so
// cases within one test do not share files.
class ServerLauncherJavaTest : public ::testing::Test {
 protected:
  // A Fabric server folder with Vrel whose launcher jar runs the fake loader launcher.
  fs::path make_server(const std::string& name) {
    const fs::path root = dir_.path() / name;
    // Target paths relative to the server root, each paired with the file copied there; Log4j
    // comes from the system's /usr/share/java.
    const std::vector<std::pair<std::string, fs::path>> files = {
        {LOG4J_API, "/usr/share/java/log4j-api.jar"},
        {LOG4J_CORE, "/usr/share/java/log4j-core.jar"},
        {SHARED, fixtures::JARS / "shared.jar"},
        {LOADER, fixtures::JARS / "loader.jar"},
        {VREL, fixtures::JARS / "vrel.jar"},
        {"server.jar", fixtures::JARS / "server.jar"},
    };
    std::vector<fs::path> downloaded;
    for (const auto& [target, source] : files) {
      // copy_file does not create folders, so the parents come first. With default options
      // copy_file also fails on an existing target, so calling make_server twice with the same
      // name throws.
      fs::create_directories((root / target).parent_path());
      fs::copy_file(source, root / target);
      // Only the library jars are passed on as downloaded; server.jar is the game jar and is not
      // among them.
      if (target.starts_with("libraries")) downloaded.push_back(root / target);
    }
    net::manifest::MinecraftVersion version;
    version.id = "1.20.1";
    // The extra JVM argument -Dquorvex.test=yes is what the fake loader later reports as
    // TEST_PROPERTY=yes.
    actions::server::create_launcher_jar(version, root, net::meta::LoaderType::Fabric,
                                         "net.minecraft.server.Main", LAUNCHER_CLASS, downloaded,
                                         root / VREL, {"-Dquorvex.test=yes"});
    return root;
  }

  // Runs java -jar fabric-server-launch.jar nogui inside the server folder, with the given JVM
  // options (default -Xmx256m) placed before -jar.
  static testing_support::Captured start(const fs::path& root, const Env& env = {},
                                         std::vector<std::string> jvm_options = {"-Xmx256m"}) {
    std::vector<std::string> argv = {"java"};
    argv.insert(argv.end(), jvm_options.begin(), jvm_options.end());
    argv.insert(argv.end(), {"-jar", "fabric-server-launch.jar", "nogui"});
    // The empty debug variable keeps any value inherited from the test runner away from the
    // launcher. Caller entries are appended after it, and the first test passes TRUE this way and
    // expects debug output.
    Env full_env = {{"QUORVEX_SERVERLAUNCHER_DEBUG", ""}};
    full_env.insert(full_env.end(), env.begin(), env.end());
    // stderr is merged so log lines and the loader's report arrive in one string in their printed
    // order.
    return run_captured(argv, {.cwd = root, .env = full_env, .merge_stderr = true});
  }

  TestFolder dir_{"server-launcher-java"};
};

TEST_F(ServerLauncherJavaTest, StartsTheServerWithTheAgentAndAStrippedGameJar) {
  const fs::path root = make_server("server");
  const std::string server_jar_before = read_file(root / "server.jar");
  // Hashed before the launcher runs, from the untouched jar, so it names the cache file the
  // launcher should create.
  const std::string stripped = cache_path(root / "server.jar");

  const testing_support::Captured run = start(root, {{"QUORVEX_SERVERLAUNCHER_DEBUG", "TRUE"}});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string output = strip_ansi(run.out);

  // The launcher puts its own jar on the class path by absolute path.
  const std::string own_jar = (root / "fabric-server-launch.jar").string();
  // Expected order: resolved java, the agent, the launcher jar's own JVM argument, both game jar
  // properties pointing at the relative cached copy, then the user's -Xmx256m, the class path, the
  // launcher class and nogui.
  EXPECT_THAT(output, HasSubstr("Starting: " + java_executable().string() + " -javaagent:" + VREL +
                                " -Dquorvex.test=yes -Dfabric.gameJarPath=" + stripped +
                                " -Dloader.gameJarPath=" + stripped + " -Xmx256m -cp " + own_jar +
                                " " + LAUNCHER_CLASS + " nogui\n"));
  // The message must start a line and carry a [hh:mm:ss] stamp and the main/DEBUG thread and
  // level.
  EXPECT_TRUE(std::regex_search(
      output, std::regex("(^|\n)\\[\\d\\d:\\d\\d:\\d\\d\\] \\[main/DEBUG\\] \\(ServerLauncher\\) "
                         "Put self on classpath instead of -jar\n")))
      << output;

  // at() throws on a missing key, so a fact the loader never printed fails the test.
  const auto report = loader_report(run.out);
  EXPECT_EQ(report.at("ARGS"), "nogui");
  EXPECT_EQ(report.at("CP"), own_jar);
  EXPECT_EQ(report.at("FABRIC_GAME_JAR"), stripped);
  EXPECT_EQ(report.at("LOADER_GAME_JAR"), stripped);
  EXPECT_EQ(report.at("TEST_PROPERTY"), "yes");
  EXPECT_EQ(report.at("AGENT"), "loaded");
  EXPECT_EQ(report.at("LIBRARY"), "found");  // the manifest's class path reached the server

  // Files of the libraries leave the copy, the Vrel jar's do not; server.jar stays as it was.
  EXPECT_FALSE(has_entry(root / stripped, "org/example/shared/Shared.class"));
  EXPECT_FALSE(has_entry(root / stripped, "META-INF/MANIFEST.MF"));
  EXPECT_TRUE(has_entry(root / stripped, "org/example/game/Game.class"));
  EXPECT_TRUE(has_entry(root / stripped, "vrel-marker.txt"));
  // The launcher works on a copy; the original server.jar must stay byte for byte the same.
  EXPECT_EQ(read_file(root / "server.jar"), server_jar_before);
  // Exactly one cached jar exists after a single start.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / ".quorvex/transformedServerJars"),
                          fs::directory_iterator()),
            1);
}

TEST_F(ServerLauncherJavaTest, ASecondStartReusesTheCachedCopy) {
  const fs::path root = make_server("server");
  // The first start creates the cached copy.
  ASSERT_EQ(start(root).status, 0);
  const fs::path cached = root / cache_path(root / "server.jar");
  // A cache hit keeps the file whatever it holds; stripping again would remove Shared.class.
  fs::copy_file(root / "server.jar", cached, fs::copy_options::overwrite_existing);

  // The second start must reuse the same file: it reports the same path, and Shared.class, which
  // stripping would remove, is still there.
  const testing_support::Captured run = start(root);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(loader_report(run.out).at("FABRIC_GAME_JAR"), cache_path(root / "server.jar"));
  EXPECT_TRUE(has_entry(cached, "org/example/shared/Shared.class"));
}

TEST_F(ServerLauncherJavaTest, PropertiesFilesChooseTheServerJar) {
  struct Case {
    std::string name;
    std::string fabric_properties, quilt_properties;  // empty: no such file
    // Path, relative to the root, of the jar whose hash should name the cache file.
    std::string hashed;
  };
  // Cases: no properties gives server.jar; Quilt alone picks its jar; with both present Fabric's
  // wins; a Fabric file without serverJar gives server.jar even though Quilt's file names a jar.
  const std::vector<Case> cases = {
      {"none", "", "", "server.jar"},
      {"quilt", "", "serverJar=custom/quilt-custom.jar\n", "custom/quilt-custom.jar"},
      {"both", "serverJar=custom/fabric-custom.jar\n", "serverJar=custom/quilt-custom.jar\n",
       "custom/fabric-custom.jar"},
      {"fabric_without_key", "# nothing\n", "serverJar=custom/quilt-custom.jar\n", "server.jar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so make_server's copies and the caches of earlier cases do
    // not collide.
    const fs::path root = make_server(c.name);
    fs::create_directories(root / "custom");
    // Both custom jars exist in every case, so only the properties files decide which one is used.
    fs::copy_file(fixtures::JARS / "quilt-custom.jar", root / "custom/quilt-custom.jar");
    fs::copy_file(fixtures::JARS / "fabric-custom.jar", root / "custom/fabric-custom.jar");
    if (!c.fabric_properties.empty()) {
      write_file(root / "fabric-server-launcher.properties", c.fabric_properties);
    }
    if (!c.quilt_properties.empty()) {
      write_file(root / "quilt-server-launcher.properties", c.quilt_properties);
    }
    const testing_support::Captured run = start(root);
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string expected = cache_path(root / c.hashed);
    // operator[] yields an empty string for a missing key, turning an absent report into a
    // readable mismatch rather than an exception.
    EXPECT_EQ(loader_report(run.out)["FABRIC_GAME_JAR"], expected) << run.out;
    EXPECT_TRUE(fs::exists(root / expected));
  }
}

TEST_F(ServerLauncherJavaTest, DebugSwitchShowsTheCommand) {
  struct Case {
    std::string name;
    Env env;
    std::vector<std::string> jvm_options;
    bool debug;
  };
  // Only TRUE and True turn debug on here; "yes" in the environment and "false" as a property both
  // leave it off.
  const std::vector<Case> cases = {
      {"environment TRUE", {{"QUORVEX_SERVERLAUNCHER_DEBUG", "TRUE"}}, {}, true},
      {"property True", {}, {"-Dquorvex_serverlauncher.debug=True"}, true},
      {"environment yes", {{"QUORVEX_SERVERLAUNCHER_DEBUG", "yes"}}, {}, false},
      {"property false beats nothing", {}, {"-Dquorvex_serverlauncher.debug=false"}, false},
      {"neither", {}, {}, false},
  };
  // One server serves every case, so later starts find the cached copy from the first.
  const fs::path root = make_server("server");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::Captured run = start(root, c.env, c.jvm_options);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(loader_report(run.out)["ARGS"], "nogui");
    // With debug on, all four messages must appear after the (ServerLauncher) tag. With debug off,
    // none may appear anywhere in the raw output.
    for (const char* message :
         {"Starting: ", "Preparing server jar...",
          "Retrieving process args from process handle info", "Got arguments: "}) {
      if (c.debug) {
        EXPECT_THAT(strip_ansi(run.out), HasSubstr(std::string("(ServerLauncher) ") + message));
      } else {
        EXPECT_THAT(run.out, Not(HasSubstr(message)));
      }
    }
  }
}

TEST_F(ServerLauncherJavaTest, AMissingServerJarIsLoggedAndStartsNothing) {
  const fs::path root = make_server("server");
  fs::remove(root / "server.jar");
  const testing_support::Captured run = start(root);
  // A launcher that cannot prepare the game jar exits with status 1.
  EXPECT_EQ(run.status, 1) << run.out;
  // In std::regex '.' does not match a line feed, so NoSuchFileException naming server.jar must be
  // on the line right after the error message.
  EXPECT_TRUE(std::regex_search(
      strip_ansi(run.out),
      std::regex("(^|\n)\\[\\d\\d:\\d\\d:\\d\\d\\] \\[main/ERROR\\] \\(ServerLauncher\\) Failed to "
                 "transform server jar:\n.*NoSuchFileException: server.jar")))
      << run.out;
  // An empty report means the fake loader launcher never ran.
  EXPECT_TRUE(loader_report(run.out).empty()) << "a server was started:\n" << run.out;
  // The cache folder may exist, but no jar may have been written to it.
  EXPECT_FALSE(fs::exists(root / ".quorvex/transformedServerJars") &&
               !fs::is_empty(root / ".quorvex/transformedServerJars"));
}

// What a service manager sees: a failure to start the server is status 1, and once the server
// ran, its own status is the launcher's (a signal's as java reports it, 128 + N).
TEST_F(ServerLauncherJavaTest, EndsWithTheServersStatusOrOneWhenItCouldNotStartIt) {
  struct Case {
    const char* label;
    Env env;
    bool outside_the_server_folder;
    int status;
    bool server_ran;
  };
  // Cases: run from the parent folder, where server.jar cannot be found, gives 1 and no server;
  // FAKE_SERVER_EXIT makes the fake server exit with 7; FAKE_SERVER_KILL makes java report the
  // SIGKILL as 128 + 9 = 137.
  const std::vector<Case> cases = {
      {"started outside the server folder", {}, true, 1, false},
      {"server exits with 7", {{"FAKE_SERVER_EXIT", "7"}}, false, 7, true},
      {"server killed by SIGKILL", {{"FAKE_SERVER_KILL", "1"}}, false, 128 + 9, true},
  };
  const fs::path root = make_server("server");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The absolute jar path lets the first case start the launcher from outside the server folder.
    const fs::path jar = root / "fabric-server-launch.jar";
    const testing_support::Captured run =
        c.outside_the_server_folder
            ? run_captured({"java", "-Xmx256m", "-jar", jar.string(), "nogui"},
                           {.cwd = dir_.path(),
                            .env = {{"QUORVEX_SERVERLAUNCHER_DEBUG", ""}},
                            .merge_stderr = true})
            : start(root, c.env);
    EXPECT_EQ(run.status, c.status) << run.out;
    // Whether any report line appeared must match whether the case expects the server to have run.
    EXPECT_EQ(!loader_report(run.out).empty(), c.server_ran) << run.out;
    if (!c.server_ran) {
      EXPECT_THAT(run.out, HasSubstr("Failed to transform server jar:"));
    }
  }
}

TEST_F(ServerLauncherJavaTest, Java8BuildRunsOnItsOwn) {
  const fs::path root = make_server("server");
  // The base classes with the argument entry, as the Java 8 runtime would pick them.
  const fs::path classes = root / "java8";
  // A recursive copy, so this test's changes stay below its own server folder.
  fs::copy(fixtures::BASE_CLASSES, classes, fs::copy_options::recursive);
  // The argument file names the agent jar, the main class and the JVM arguments. The value eight,
  // unlike the jar build's yes, proves these arguments came from this file.
  write_file(classes / "quorvex-args.json", R"({"vrel_jar":")" + VREL + R"(","main_class":")" +
                                                LAUNCHER_CLASS +
                                                R"(","jvm_args":["-Dquorvex.test=eight"]})");
  // Relative entries, resolved against the server root used as working directory below.
  const std::string class_path =
      "java8:" + LOG4J_API + ":" + LOG4J_CORE + ":" + VREL + ":" + LOADER;
  // Starts the ServerLauncher class directly instead of using -jar.
  const testing_support::Captured run = run_captured(
      {"java", "-cp", class_path, "net.quorvexmc.server_launcher.ServerLauncher", "nogui"},
      {.cwd = root, .env = {{"QUORVEX_SERVERLAUNCHER_DEBUG", "true"}}, .merge_stderr = true});
  ASSERT_EQ(run.status, 0) << run.out;
  const auto report = loader_report(run.out);
  EXPECT_EQ(report.at("ARGS"), "nogui");
  // Here the launcher passes on the class path it was given, not a single jar of its own.
  EXPECT_EQ(report.at("CP"), class_path);
  EXPECT_EQ(report.at("TEST_PROPERTY"), "eight");
  EXPECT_EQ(report.at("AGENT"), "loaded");
  EXPECT_EQ(report.at("FABRIC_GAME_JAR"), cache_path(root / "server.jar"));
  EXPECT_THAT(strip_ansi(run.out),
              HasSubstr(" -cp " + class_path + " " + LAUNCHER_CLASS + " nogui\n"));
}

TEST_F(ServerLauncherJavaTest, WindowsCommandLinesAreSplitAfterTheExecutable) {
  // Each case pairs a command line with two bracketed splits of its arguments, joined by '|'.
  // Double spaces leave an empty piece only in the first split, and quotes inside arguments are
  // kept as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("C:\Program Files\Java\bin\java.exe" -Xmx2G -jar fabric-server-launch.jar nogui)",
       "[-Xmx2G|-jar|fabric-server-launch.jar|nogui] [-Xmx2G|-jar|fabric-server-launch.jar|nogui]"},
      {R"(java.exe  -jar  a.jar nogui )", "[-jar||a.jar|nogui] [-jar|a.jar|nogui]"},
      {R"("C:\java.exe")", "[] []"},
      {R"(java.exe)", "[] []"},
      {R"("only-one-quote -jar x.jar)", "[-jar|x.jar] [-jar|x.jar]"},
      {R"("C:\j.exe" -jar "my server.jar")", R"([-jar|"my|server.jar"] [-jar|"my|server.jar"])"},
  };
  // The probe classes come first on the class path, ahead of the base classes, Log4j and the Vrel
  // jar.
  std::vector<std::string> argv = {
      "java", "-cp",
      fixtures::PROBE_CLASSES.string() + ":" + fixtures::BASE_CLASSES.string() +
          ":/usr/share/java/log4j-api.jar:/usr/share/java/log4j-core.jar:" +
          (fixtures::JARS / "vrel.jar").string(),
      "net.quorvexmc.server_launcher.WindowsProbe"};
  // Each command line is passed as one argument, so the probe receives it unsplit.
  for (const auto& [line, pieces] : cases) argv.push_back(line);
  const testing_support::Captured run = run_captured(argv, {.merge_stderr = true});
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  std::string line;
  // The probe's first line is the command it would run to fetch a process's command line, with
  // pieces joined by '|', for process id 4242.
  std::getline(lines, line);
  EXPECT_EQ(line,
            "powershell.exe|-NoLogo|-NoProfile|-NonInteractive|-Command|(Get-CimInstance "
            "Win32_Process -Filter 'ProcessId = \"4242\"').CommandLine");
  // After that comes one line per case, in order; ASSERT stops the test if the output ends early.
  for (const auto& [command_line, pieces] : cases) {
    ASSERT_TRUE(std::getline(lines, line)) << run.out;
    EXPECT_EQ(line, pieces) << command_line;
  }
}

}  // namespace
