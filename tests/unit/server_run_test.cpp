#include "actions/server_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "actions/launcher_jar.hpp"
#include "actions/server.hpp"
#include "actions/zip.hpp"
#include "core/errors.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "support/digests.hpp"
#include "support/files.hpp"
#include "support/jars.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

using testing_support::read_file;
using testing_support::write_file;

namespace fs = std::filesystem;
using actions::InstallationResult;
using actions::ProgressUpdate;
using net::meta::LoaderType;
using testing::ElementsAre;
using testing::HasSubstr;
using Json = nlohmann::ordered_json;

// The game's server jar as the world serves it.
const std::string SERVER_JAR = testing_support::stored_jar({{"server.txt", "abc"}});
// The first and last progress messages of a run that reaches java; they match exactly only because
// `SetUp` selects the "en" locale.
constexpr auto CHECKING = "Checking for present server installation...";
constexpr auto LAUNCHING = "Starting server...";

// Views the string's bytes without copying, so the span is valid only while `text` lives; each use
// here passes it straight into `add_file`.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Puts the manifest first, then the entries in the given order. The attributes supply their own
// lines and this appends the closing CRLF, so "Minecraft-Version: 1.2.5" becomes
// "Manifest-Version: 1.0\r\nMinecraft-Version: 1.2.5\r\n". `finish` must run for the archive to be
// complete.
void write_jar(const fs::path& path, const std::string& manifest_attributes,
               const std::vector<std::pair<std::string, std::string>>& entries = {}) {
  actions::zip::ArchiveWriter writer(path);
  const std::string manifest = "Manifest-Version: 1.0\r\n" + manifest_attributes + "\r\n";
  writer.add_file("META-INF/MANIFEST.MF", bytes_of(manifest), {});
  for (const auto& [name, data] : entries) writer.add_file(name, bytes_of(data), {});
  writer.finish();
}

// A script standing in for java: it records its working folder and its arguments, one a line.
fs::path fake_java(const fs::path& folder, const fs::path& record) {
  // `pwd -P` prints the physical path, which is why tests compare against `fs::canonical`. Each
  // argument is wrapped in brackets so an empty one still shows, as "[]".
  const fs::path script = folder / "fake-java";
  write_file(script,
             "#!/bin/sh\n{ pwd -P; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
                 record.string() + "'\n");
  // Owner read, write and execute; without execute the installer could not start the script.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// `getline` strips each newline, so a trailing newline adds no empty last element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// When `install_and_run` throws an `InstallerError`, `error` holds its message and `result` stays
// empty; otherwise `result` is set. `updates` is filled in both cases.
struct Outcome {
  std::optional<InstallationResult> result;
  std::optional<std::string> error;
  std::vector<ProgressUpdate> updates;
};

class ServerRunTest : public testing_support::WorldSuite {
 protected:
  // The locale is set before the base setup. Default routes with no libraries are served so every
  // test starts from a working installation; a test calls `serve` again for the same host and path
  // to change an answer.
  void SetUp() override {
    i18n::set_current_locale("en");
    WorldSuite::SetUp();
    server_folder_ = scratch_ / "server";
    serve_installation(Json::array());
  }
  // Waits for any java still running, so no started process outlives the test.
  void TearDown() override { runtime::wait_for_kept_alive(); }

  // Status defaults to 200, so a plain `serve` answers successfully.
  void serve(const std::string& host, const std::string& path, std::string body, int status = 200) {
    world::Route route;
    route.body = std::move(body);
    route.status = status;
    world_->set_route(host, path, route);
  }

  // Everything an installation of game version 1.2.5 asks for, for both loaders.
  void serve_installation(const Json& libraries) {
    // The details carry the sha1 and size of `SERVER_JAR`, so a download of exactly those bytes
    // passes; `AFailedInstallationStartsNothing` serves other bytes to make it fail. The Fabric
    // profile names `mainClass` and the Quilt one `launcherMainClass`.
    serve("meta.quorvexmc.net", "/v3/versions/libraries/1.2.5", "[]");
    serve("meta.quorvexmc.net", "/v3/versions/intermediary_generations",
          R"({"latestIntermediaryGeneration":2,"stableIntermediaryGeneration":2})");
    serve("meta.quorvexmc.net", "/v3/versions/fabric-loader/1.2.5/0.16.0/server/json",
          Json({{"id", "x"},
                {"mainClass", "net.minecraft.server.MinecraftServer"},
                {"libraries", libraries}})
              .dump());
    serve(
        "meta.quorvexmc.net", "/v3/versions/quilt-loader/1.2.5/0.16.0/server/json",
        Json({{"id", "x"}, {"launcherMainClass", "org.quiltmc.Launcher"}, {"libraries", libraries}})
            .dump());
    serve("quorvexmc.net", "/details/1.2.5.json",
          Json({{"normalizedVersion", "1.2.5"},
                {"downloads",
                 {{"server",
                   {{"sha1", testing_support::sha1_of(SERVER_JAR)},
                    {"size", SERVER_JAR.size()},
                    {"url", "https://libraries.minecraft.net/server.jar"}}}}}})
              .dump());
    serve("libraries.minecraft.net", "/server.jar", SERVER_JAR);
  }

  // `game_id` only changes the version id passed in; the details URL stays that of 1.2.5. So runs
  // for "1.2.6" still read the 1.2.5 details route, and a test can change that route to control
  // them.
  Outcome run(const fs::path& server_folder, std::optional<fs::path> java,
              std::optional<std::vector<std::string>> extra = std::nullopt,
              LoaderType loader = LoaderType::Fabric, std::string game_id = "1.2.5") {
    // The sender moves into the action; the receiver is drained only after it returns or throws,
    // until `try_receive` finds nothing left.
    auto [sender, receiver] = runtime::make_channel<ProgressUpdate>();
    Outcome outcome;
    try {
      outcome.result = actions::server::install_and_run(
          {.game_version = {game_id,
                            "release",
                            "https://quorvexmc.net/versions/1.2.5.json",
                            {},
                            "https://quorvexmc.net/details/1.2.5.json"},
           .intermediary = {"1.2.5", true, "net.quorvexmc:nivarol-intermediary:1.2.5"},
           .loader_type = loader,
           .loader_version = {"0.16.0", true, "net.fabricmc:fabric-loader:0.16.0", ".", 1},
           .folder = server_folder,
           .generation = std::nullopt,
           .include_vrel = false},
          {.java = std::move(java), .extra_arguments = std::move(extra)}, std::move(sender));
    } catch (const InstallerError& error) {
      // Only `InstallerError` is caught; any other exception escapes and fails the test.
      outcome.error = error.message;
    }
    while (auto update = receiver.try_receive()) outcome.updates.push_back(std::move(*update));
    return outcome;
  }

  // `server_folder_` is not created here, so the first `run` in a test installs into a folder that
  // does not exist yet.
  testing_support::TestFolder scratch_{"server-run-test"};
  fs::path server_folder_;
};

// Keeps the order of the updates so tests can match whole sequences.
std::vector<std::string> messages(const std::vector<ProgressUpdate>& updates) {
  std::vector<std::string> result;
  for (const auto& update : updates) result.push_back(update.message);
  return result;
}

// The empty extra argument must reach java as its own argument. Java gets the extra arguments
// first, then `-jar`, the launcher jar's absolute path inside the canonical folder, and `nogui`.
TEST_F(ServerRunTest, AFreshFolderIsInstalledThenJavaStartsThereWithTheArgumentsInOrder) {
  const fs::path record = scratch_ / "java-record.txt";
  const Outcome outcome = run(server_folder_, fake_java(scratch_.path(), record),
                              std::vector<std::string>{"-Xmx2G", "", "-Xms1G"});
  // The script writes its record only once it has run, so the test waits before reading it.
  runtime::wait_for_kept_alive();

  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.result, InstallationResult::Installed);
  ASSERT_GE(outcome.updates.size(), 3u);
  EXPECT_EQ(outcome.updates.front().fraction, 0.0f);
  EXPECT_EQ(outcome.updates.front().message, CHECKING);
  EXPECT_FLOAT_EQ(outcome.updates.back().fraction, 0.95f);
  EXPECT_EQ(outcome.updates.back().message, LAUNCHING);
  EXPECT_THAT(messages(outcome.updates), testing::Contains("Downloading server jar..."));
  EXPECT_THAT(messages(outcome.updates),
              testing::Not(testing::Contains(HasSubstr("Installed Quorvex"))));
  EXPECT_EQ(read_file(server_folder_ / "server.jar"), SERVER_JAR);

  // `pwd -P` resolves symlinks, for example a scratch folder under a symlinked temp folder, so the
  // expected lines use the canonical path.
  const fs::path canonical_folder = fs::canonical(server_folder_);
  EXPECT_THAT(
      lines_of(read_file(record)),
      ElementsAre(canonical_folder.string(), "[-Xmx2G]", "[]", "[-Xms1G]", "[-jar]",
                  "[" + (canonical_folder / "fabric-server-launch.jar").string() + "]", "[nogui]"));
}

// A service manager acts on how the server ended, so the process ends with java's status.
TEST_F(ServerRunTest, TheProcessEndsWithJavasStatus) {
  struct Case {
    const char* script;
    int status;
  };
  // A shell script killed by SIGKILL yields 128 + 9 = 137, the shell convention for death by
  // signal, which the process is expected to end with.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -KILL $$", 128 + 9}}) {
    SCOPED_TRACE(c.script);
    const fs::path java = scratch_ / "exiting-java";
    write_file(java, std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(java, fs::perms::owner_all);
    ASSERT_FALSE(run(server_folder_, java).error);
    EXPECT_EQ(runtime::wait_for_kept_alive(), c.status);
  }
}

// The folder and java path are relative to the working folder at the time of the call. That folder
// is restored before any assertion, because a failed `ASSERT` returns early and would leave it
// changed for later tests.
TEST_F(ServerRunTest, RelativeFolderAndJavaPathAreTakenFromTheInstallersWorkingFolder) {
  const fs::path record = scratch_ / "java-record.txt";
  fake_java(scratch_.path(), record);
  const fs::path previous = fs::current_path();
  fs::current_path(scratch_.path());
  const Outcome outcome = run("server", fs::path("./fake-java"));
  // Waits while the working folder is still the scratch folder, so the script has finished before
  // anything moves.
  runtime::wait_for_kept_alive();
  fs::current_path(previous);

  ASSERT_FALSE(outcome.error) << *outcome.error;
  const auto lines = lines_of(read_file(record));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), fs::canonical(server_folder_).string());
}

// Requests are cleared after the first run, so the empty list proves the second run made no
// request at all.
TEST_F(ServerRunTest, ASecondRunStartsTheServerWithoutAnyRequest) {
  ASSERT_FALSE(run(server_folder_, fs::path("/bin/true")).error);
  runtime::wait_for_kept_alive();
  world_->clear_requests();

  const Outcome second = run(server_folder_, fs::path("/bin/true"));

  ASSERT_FALSE(second.error) << *second.error;
  EXPECT_EQ(second.result, InstallationResult::NothingInstalled);
  EXPECT_THAT(messages(second.updates), ElementsAre(CHECKING, LAUNCHING));
  EXPECT_EQ(second.updates[1].fraction, 0.95f);
  EXPECT_THAT(world_->requests(), testing::IsEmpty());
}

// One state of the folder before a run, and whether the run should install.
struct PresenceCase {
  const char* label;
  std::optional<std::string>
      jar;  // the launcher jar's manifest attributes; "!" for a file that is no ZIP
  std::string game_id;
  bool server_jar;  // whether an earlier server.jar is there
  bool installs;
};

// Lets gtest print a case by its label instead of its raw bytes.
void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.label; }

class PresenceCheckTest : public ServerRunTest, public testing::WithParamInterface<PresenceCase> {};

// The launcher jar is either a file that is no ZIP, a jar with the given attributes, or absent. An
// "earlier" server.jar shows afterwards whether the installation replaced it.
TEST_P(PresenceCheckTest, InstallsOnlyWhenTheJarIsForThisGameVersionAndTheGameIsThere) {
  const PresenceCase& param = GetParam();
  fs::create_directories(server_folder_);
  const fs::path jar = server_folder_ / "fabric-server-launch.jar";
  if (param.jar == "!") {
    write_file(jar, "not a zip archive");
  } else if (param.jar) {
    write_jar(jar, *param.jar);
  }
  if (param.server_jar) write_file(server_folder_ / "server.jar", "earlier");

  const Outcome outcome =
      run(server_folder_, fs::path("/bin/true"), std::nullopt, LoaderType::Fabric, param.game_id);

  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.result,
            param.installs ? InstallationResult::Installed : InstallationResult::NothingInstalled);
  // A run that installs downloads server.jar afresh; one that does not leaves the earlier content
  // alone.
  EXPECT_EQ(read_file(server_folder_ / "server.jar"), param.installs ? SERVER_JAR : "earlier");
  EXPECT_EQ(world_->requests().empty(), !param.installs);
  EXPECT_EQ(outcome.updates.back().message, LAUNCHING);
  if (param.installs) {
    EXPECT_EQ(actions::server::read_jar_manifest_attribute(jar, "Minecraft-Version"),
              param.game_id);
  }
}

// Trailing spaces and carriage returns after the version still count as a match. "B1.7.3" against
// "b1.7.3" installs, so the comparison keeps letter case. A matching launcher jar without
// server.jar still installs.
INSTANTIATE_TEST_SUITE_P(
    Jars, PresenceCheckTest,
    testing::Values(
        PresenceCase{"SameVersion", "Minecraft-Version: 1.2.5", "1.2.5", true, false},
        PresenceCase{"TrailingSpaces", "Minecraft-Version: 1.2.5   ", "1.2.5", true, false},
        PresenceCase{"TrailingReturns", "Minecraft-Version: 1.2.5\r\r", "1.2.5", true, false},
        PresenceCase{"SameVersionWithoutServerJar", "Minecraft-Version: 1.2.5", "1.2.5", false,
                     true},
        PresenceCase{"OtherVersion", "Minecraft-Version: 1.2.4", "1.2.5", true, true},
        PresenceCase{"OtherLetterCase", "Minecraft-Version: B1.7.3", "b1.7.3", true, true},
        PresenceCase{"NoVersionAttribute", "Main-Class: x.Y", "1.2.5", true, true},
        PresenceCase{"NotAZip", "!", "1.2.5", true, true},
        PresenceCase{"Missing", std::nullopt, "1.2.5", true, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A properties file with its content, the jars present next to it, and whether the run should
// install.
struct NamedJarCase {
  const char* label;
  const char* properties_file;
  std::string properties;
  std::vector<const char*> jars;  // the files of the server folder besides the launcher jar
  bool installs;
};

void PrintTo(const NamedJarCase& c, std::ostream* os) { *os << c.label; }

class NamedJarTest : public ServerRunTest, public testing::WithParamInterface<NamedJarCase> {};

// The launcher and the loaders start the jar that a properties file names; a folder holding
// that jar and no server.jar is complete.
TEST_P(NamedJarTest, TheGameJarIsTheOneThePropertiesFileNames) {
  const NamedJarCase& param = GetParam();
  fs::create_directories(server_folder_);
  write_jar(server_folder_ / "fabric-server-launch.jar", "Minecraft-Version: 1.2.5");
  write_file(server_folder_ / param.properties_file, param.properties);
  for (const char* jar : param.jars) write_file(server_folder_ / jar, "the user's game");

  const Outcome outcome = run(server_folder_, fs::path("/bin/true"));

  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.result,
            param.installs ? InstallationResult::Installed : InstallationResult::NothingInstalled);
  EXPECT_EQ(world_->requests().empty(), !param.installs);
}

INSTANTIATE_TEST_SUITE_P(PropertiesFiles, NamedJarTest,
                         testing::Values(NamedJarCase{"Named",
                                                      "fabric-server-launcher.properties",
                                                      "serverJar=custom.jar\n",
                                                      {"custom.jar"},
                                                      false},
                                         NamedJarCase{
                                             "InAFolderWithSpacesAndColon",
                                             "fabric-server-launcher.properties",
                                             "# the game\n  serverJar : game/custom.jar\r\n",
                                             {"game/custom.jar"},
                                             false},
                                         NamedJarCase{"ContinuedAndEscaped",
                                                      "fabric-server-launcher.properties",
                                                      "serverJar=cus\\\n    tom\\u002ejar",
                                                      {"custom.jar"},
                                                      false},
                                         NamedJarCase{"ByQuilt",
                                                      "quilt-server-launcher.properties",
                                                      "serverJar=custom.jar",
                                                      {"custom.jar"},
                                                      false},
                                         NamedJarCase{"CommentedOut",
                                                      "fabric-server-launcher.properties",
                                                      "#serverJar=custom.jar\n",
                                                      {"custom.jar"},
                                                      true},
                                         NamedJarCase{"NamedButMissing",
                                                      "fabric-server-launcher.properties",
                                                      "serverJar=custom.jar\n",
                                                      {"server.jar"},
                                                      true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A version whose details list no server download cannot be installed; the folder keeps the
// working installation of the earlier version, and no run starts it as the new one.
TEST_F(ServerRunTest, AFailedReinstallOfAnotherVersionNeverStartsTheOldGame) {
  // Installs 1.2.5 and keeps its launcher jar's bytes, then answers the shared details route with
  // a document that has no server download.
  ASSERT_FALSE(run(server_folder_, fs::path("/bin/true")).error);
  runtime::wait_for_kept_alive();
  const fs::path jar = server_folder_ / "fabric-server-launch.jar";
  const std::string launcher_jar = read_file(jar);
  serve("quorvexmc.net", "/details/1.2.5.json",
        Json({{"normalizedVersion", "1.2.6"}, {"downloads", Json::object()}}).dump());
  const fs::path record = scratch_ / "java-record.txt";

  // Runs twice so the test also proves the first failure left nothing that makes a later run take
  // the folder for 1.2.6 and start it.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const Outcome outcome = run(server_folder_, fake_java(scratch_.path(), record), std::nullopt,
                                LoaderType::Fabric, "1.2.6");
    runtime::wait_for_kept_alive();

    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, "Version does not have download for side server");
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(read_file(jar), launcher_jar);
    EXPECT_EQ(read_file(server_folder_ / "server.jar"), SERVER_JAR);
  }
}

// Both loaders' launcher jars start the one server.jar: when it becomes another version's, a
// launcher jar made for the old one goes with it.
TEST_F(ServerRunTest, AServerJarOfAnotherVersionTakesTheOtherLaunchersJarAway) {
  // Installs Fabric for 1.2.5, then Quilt for 1.2.6 in the same folder.
  ASSERT_FALSE(run(server_folder_, fs::path("/bin/true")).error);
  runtime::wait_for_kept_alive();

  const Outcome quilt =
      run(server_folder_, fs::path("/bin/true"), std::nullopt, LoaderType::Quilt, "1.2.6");

  ASSERT_FALSE(quilt.error) << *quilt.error;
  EXPECT_FALSE(fs::exists(server_folder_ / "fabric-server-launch.jar"));
  EXPECT_EQ(actions::server::read_jar_manifest_attribute(server_folder_ / "quilt-server-launch.jar",
                                                         "Minecraft-Version"),
            "1.2.6");
}

// Quilt for the same version finds no Quilt jar, so it installs. The launcher's Main-Class is
// taken from the profile's `launcherMainClass`, and the Fabric jar stays byte for byte.
TEST_F(ServerRunTest, AnotherLoaderLooksForItsOwnJarAndLeavesTheFirstInPlace) {
  ASSERT_FALSE(run(server_folder_, fs::path("/bin/true")).error);
  runtime::wait_for_kept_alive();
  const std::string fabric_jar = read_file(server_folder_ / "fabric-server-launch.jar");

  const Outcome quilt = run(server_folder_, fs::path("/bin/true"), std::nullopt, LoaderType::Quilt);

  ASSERT_FALSE(quilt.error) << *quilt.error;
  EXPECT_EQ(quilt.result, InstallationResult::Installed);
  EXPECT_EQ(actions::server::read_jar_manifest_attribute(server_folder_ / "quilt-server-launch.jar",
                                                         "Main-Class"),
            "org.quiltmc.Launcher");
  EXPECT_EQ(read_file(server_folder_ / "fabric-server-launch.jar"), fabric_jar);
}

// With no java given, java is looked up on the search path. `PATH` is pointed at an empty folder
// and restored right after the run, before any assertion can return early.
TEST_F(ServerRunTest, NoJavaOnTheSearchPathFailsAfterTheInstallation) {
  const fs::path empty_bin = scratch_ / "empty-bin";
  fs::create_directories(empty_bin);
  // `getenv` returns null when `PATH` is unset, so an empty string is kept instead.
  const std::string previous = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", empty_bin.c_str(), 1);
  const Outcome outcome = run(server_folder_, std::nullopt);
  setenv("PATH", previous.c_str(), 1);

  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error,
            "Could not start java: " +
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  // The installation finished and reported `LAUNCHING` before starting java failed.
  EXPECT_TRUE(fs::exists(server_folder_ / "fabric-server-launch.jar"));
  EXPECT_EQ(read_file(server_folder_ / "server.jar"), SERVER_JAR);
  EXPECT_EQ(outcome.updates.back().message, LAUNCHING);
}

// The served jar no longer matches the sha1 in the details, so the download fails and java must
// never run.
TEST_F(ServerRunTest, AFailedInstallationStartsNothing) {
  serve("libraries.minecraft.net", "/server.jar",
        testing_support::stored_jar({{"server.txt", "abd"}}));
  const fs::path record = scratch_ / "java-record.txt";

  const Outcome outcome = run(server_folder_, fake_java(scratch_.path(), record));
  runtime::wait_for_kept_alive();

  ASSERT_TRUE(outcome.error);
  EXPECT_THAT(messages(outcome.updates), testing::Not(testing::Contains(LAUNCHING)));
  EXPECT_FALSE(fs::exists(record));
}

// The whole chain with the real java: the launcher jar names the loader jar's Main-Class and
// puts the loader jar on the class path.
TEST_F(ServerRunTest, RealJavaRunsTheLoadersServerClassInTheServerFolder) {
  // Needs a JDK on the search path. `FakeServer` writes its working folder, its arguments and the
  // `quorvex.test` property to started.txt, relative to the working folder.
  const fs::path sources = scratch_ / "src";
  fs::create_directories(sources);
  write_file(sources / "FakeServer.java",
             "public class FakeServer {\n"
             "  public static void main(String[] args) throws Exception {\n"
             "    java.nio.file.Files.writeString(java.nio.file.Path.of(\"started.txt\"),\n"
             "        System.getProperty(\"user.dir\") + \"|\" + String.join(\",\", args) + \"|\"\n"
             "        + System.getProperty(\"quorvex.test\"));\n"
             "  }\n"
             "}\n");
  const int javac =
      platform::start_process("javac", {"-d", sources.string(), "FakeServer.java"}, sources).wait();
  // `WEXITSTATUS` is meaningful only after `WIFEXITED`, so both are checked together.
  ASSERT_TRUE(WIFEXITED(javac) && WEXITSTATUS(javac) == 0);
  const fs::path loader_jar = scratch_ / "fabric-loader.jar";
  write_jar(loader_jar, "Main-Class: FakeServer",
            {{"FakeServer.class", read_file(sources / "FakeServer.class")}});
  // The path follows the library's Maven coordinates under the library URL given in the profile
  // below.
  serve("maven.quorvexmc.net", "/net/fabricmc/fabric-loader/0.16.0/fabric-loader-0.16.0.jar",
        read_file(loader_jar));
  serve_installation(Json::array(
      {{{"name", "net.fabricmc:fabric-loader:0.16.0"}, {"url", "https://maven.quorvexmc.net/"}}}));

  const Outcome outcome =
      run(server_folder_, std::nullopt, std::vector<std::string>{"-Dquorvex.test=yes"});
  runtime::wait_for_kept_alive();

  ASSERT_FALSE(outcome.error) << *outcome.error;
  // "yes" shows the extra argument reached the JVM as a system property. "nogui" is the only
  // program argument, and the file lands in the server folder because java runs there.
  EXPECT_EQ(read_file(server_folder_ / "started.txt"),
            fs::canonical(server_folder_).string() + "|nogui|yes");
}

// A folder where a file of the installation belongs is never taken for it: the installation that
// follows fails with the system's text, leaves the folder alone and starts nothing.
TEST_F(ServerRunTest, AFolderInPlaceOfTheLauncherJarOrTheServerJarStartsNothing) {
  // Each name starts from a fresh installation, so a folder left by the other iteration cannot
  // affect it.
  for (const char* name : {"fabric-server-launch.jar", "server.jar"}) {
    SCOPED_TRACE(name);
    fs::remove_all(server_folder_);
    ASSERT_FALSE(run(server_folder_, fs::path("/bin/true")).error);
    runtime::wait_for_kept_alive();
    fs::remove(server_folder_ / name);
    // The folder holds a child so the test can see afterwards that it was neither replaced nor
    // emptied.
    fs::create_directories(server_folder_ / name / "inside");
    const fs::path record = scratch_ / "java-record.txt";

    const Outcome outcome = run(server_folder_, fake_java(scratch_.path(), record));
    runtime::wait_for_kept_alive();

    // The message pairs the path with the system's text for EISDIR.
    EXPECT_EQ(outcome.error, "Could not write " + (server_folder_ / name).string() + ": " +
                                 std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_TRUE(fs::is_directory(server_folder_ / name / "inside"));
    EXPECT_FALSE(fs::exists(record));
  }
}

// `wait` returns the raw wait status, decoded with the POSIX macros; "sh" is found through the
// search path.
TEST(StartProcess, YieldsTheExitStatusOfAProgramFoundInThePath) {
  const int status = platform::start_process("sh", {"-c", "exit 3"}, "/").wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// A missing program is reported by its name, and a missing working folder by the folder's path,
// both with the system's ENOENT text. `FAIL` is reached only if no exception was thrown.
TEST(StartProcess, AMissingProgramOrFolderIsTheSystemsError) {
  const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
  try {
    platform::start_process("no-such-program-here", {}, "/");
    FAIL() << "started";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message, "Could not start no-such-program-here: " + missing);
  }
  try {
    platform::start_process("true", {}, "/no/such/folder");
    FAIL() << "started";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message, "Could not start a program in /no/such/folder: " + missing);
  }
}

}  // namespace
