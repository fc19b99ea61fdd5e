/*
 * Runs actions::server::install end to end against the simulated network of WorldSuite, whose
 * world_ serves routes and records every request. ServerInstallTest serves a launch JSON and
 * library bodies, calls install with a channel, and gathers into an Outcome every update queued by
 * the time install returns or throws. The tests then check the progress fractions and messages,
 * the files left in the server folder and the requests made. Parameterised suites vary the loader,
 * malformed launch JSON, unsafe library names, server jar records and library replies. Other cases
 * cover parallel downloads, cancelling running transfers after the first failure, and keeping an
 * earlier file when a write fails.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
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
#include "runtime/task.hpp"
#include "support/digests.hpp"
#include "support/faults.hpp"
#include "support/files.hpp"
#include "support/jars.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

using testing_support::entries_of;
using testing_support::read_file;
using testing_support::sha1_of;
using testing_support::sha256_of;

namespace fs = std::filesystem;
using actions::ProgressUpdate;
using net::meta::LoaderType;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Json = nlohmann::ordered_json;

// Launch JSON routes on the metadata host, one for each loader type, plus the extra-libraries
// list. All name version 1.2.5, loader 0.16.0 and generation 2, the values install() passes.
constexpr auto LAUNCH_JSON_FABRIC = "/v3/versions/gen2/fabric-loader/1.2.5/0.16.0/server/json";
constexpr auto LAUNCH_JSON_QUILT = "/v3/versions/gen2/quilt-loader/1.2.5/0.16.0/server/json";
constexpr auto EXTRA_LIBRARIES = "/v3/versions/gen2/libraries/1.2.5";
constexpr auto VREL_VERSION = world::VREL_LATEST_VERSION;
constexpr auto VREL_FILE = world::VREL_LATEST_FILE;
constexpr auto DETAILS = "/details/1.2.5.json";
constexpr auto SERVER_JAR = "/server/1.2.5/server.jar";
// Served as the launch JSON's mainClass. None of the tests expects it as the launcher jar's
// Main-Class.
constexpr auto FABRIC_MAIN = "net.minecraft.server.MinecraftServer";
// Set as the Main-Class of the loader jar in the first test, which expects the launcher jar to
// carry the same value.
constexpr auto LOADER_LAUNCHER = "net.fabricmc.loader.impl.launch.server.FabricServerLauncher";

// Lists regular files as paths relative to folder. Any iteration error, such as a folder that does
// not exist, just ends the listing, so a missing folder yields an empty list and passes the
// IsEmpty checks.
std::vector<fs::path> regular_files_below(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder));
  }
  return files;
}

// A jar holding only a manifest with the given main attributes.
std::string jar_with_manifest(const fs::path& scratch, const std::string& attributes) {
  // The jar is built in scratch, read back and removed, so it never shows up among the files that
  // later checks list.
  const fs::path file = scratch / "manifest-only.jar";
  {
    actions::zip::ArchiveWriter writer(file);
    // Manifest lines end in CRLF. attributes is taken as one line without its own line end.
    const std::string manifest = "Manifest-Version: 1.0\r\n" + attributes + "\r\n";
    writer.add_file("META-INF/MANIFEST.MF",
                    {reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()}, {});
    writer.finish();
  }
  std::string bytes = read_file(file);
  fs::remove(file);
  return bytes;
}

// The launcher jar's class path as a JAR reader sees it: continuation lines joined.
std::vector<std::string> class_path_of(const fs::path& jar) {
  const auto archive = actions::zip::ArchiveReader::open_file(jar);
  const auto bytes = archive.read(archive.find("META-INF/MANIFEST.MF").value());
  std::string manifest(bytes.begin(), bytes.end());
  // A manifest line that runs on continues on a line that starts with a space. Removing each CRLF
  // plus space joins it back, so "Class-Path: a b\r\n c" becomes "Class-Path: a bc".
  for (std::size_t at; (at = manifest.find("\r\n ")) != std::string::npos;) manifest.erase(at, 3);
  const std::string key = "Class-Path: ";
  const auto start = manifest.find(key);
  if (start == std::string::npos) return {};
  // Takes the text after the key up to the next CR. If there is no CR, find gives npos, and substr
  // clamps the too-large length to the end of the string.
  std::istringstream line(
      manifest.substr(start + key.size(), manifest.find('\r', start) - start - key.size()));
  std::vector<std::string> entries;
  // Entries are split on whitespace.
  for (std::string entry; line >> entry;) entries.push_back(entry);
  return entries;
}

struct Library {
  std::string name;
  std::string url;
  std::string host;
  std::string request_path;  // where the library must be fetched
  std::string stored_path;   // below the libraries folder
  std::string body;
};

Library library(std::string name, std::string url, std::string host, std::string request_path,
                std::string stored_path) {
  // The body's content text includes the library name, so two libraries stored under each other's
  // paths fail the byte comparison.
  std::string body = testing_support::stored_jar({{"content.txt", "jar bytes of " + name}});
  return {std::move(name),         std::move(url),         std::move(host),
          std::move(request_path), std::move(stored_path), std::move(body)};
}

// The intermediary library points at the release root, which has no trailing '/'.
Library intermediary_library() {
  return library(
      "net.quorvexmc:nivarol-intermediary:1.2.5", "https://maven.quorvexmc.net/releases",
      "maven.quorvexmc.net",
      "/releases/net/quorvexmc/nivarol-intermediary/1.2.5/nivarol-intermediary-1.2.5.jar",
      "net/quorvexmc/nivarol-intermediary/1.2.5/nivarol-intermediary-1.2.5.jar");
}

Library asm_library() {
  return library("org.ow2.asm:asm:9.6", "https://maven.quorvexmc.net/releases/",
                 "maven.quorvexmc.net", "/releases/org/ow2/asm/asm/9.6/asm-9.6.jar",
                 "org/ow2/asm/asm/9.6/asm-9.6.jar");
}

// The third part keeps everything after the second ':'.
Library classifier_library() {
  return library("org.example:natives:1.0:linux", "https://libraries.minecraft.net/",
                 "libraries.minecraft.net", "/org/example/natives/1.0:linux/natives-1.0:linux.jar",
                 "org/example/natives/1.0:linux/natives-1.0:linux.jar");
}

// error holds only an InstallerError's message. Any other exception escapes install() and fails
// the test.
struct Outcome {
  std::vector<ProgressUpdate> updates;
  std::optional<std::string> error;
};

class ServerInstallTest : public testing_support::WorldSuite {
 protected:
  void SetUp() override {
    // Progress and error messages are compared as English text.
    i18n::set_current_locale("en");
    WorldSuite::SetUp();
    server_folder_ = scratch_ / "server";
    // An empty array is served in every test, so an install that asks for this list gets one, not
    // an unserved route.
    serve_json("meta.quorvexmc.net", EXTRA_LIBRARIES, Json::array());
  }

  // Defaults to an immediate reply with status 200.
  void serve(const std::string& host, const std::string& path, std::string body,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0), int status = 200) {
    world::Route route;
    route.body = std::move(body);
    route.delay = delay;
    route.status = status;
    world_->set_route(host, path, route);
  }
  void serve_json(const std::string& host, const std::string& path, const Json& value) {
    serve(host, path, value.dump());
  }
  void serve_library(const Library& lib,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    serve(lib.host, lib.request_path, lib.body, delay);
  }
  // Answers only when the test releases it.
  void serve_held_library(const Library& lib) {
    world::Route route;
    route.body = lib.body;
    route.held = true;
    world_->set_route(lib.host, lib.request_path, route);
  }
  // A reply that trickles for minutes: whoever has it before then was given up by the client.
  void serve_endless_library(const Library& lib) {
    world::Route route;
    // 10000 bytes at 20 bytes a second take 500s. A request ended well before that was closed by
    // the client.
    route.body = std::string(10000, 'x');
    route.bytes_per_second = 20;
    world_->set_route(lib.host, lib.request_path, route);
  }

  // The requests for these libraries that the world saw; each ended.
  std::vector<world::Request> ended_requests_for(const std::vector<Library>& libraries) const {
    const auto is_library = [&](const world::Request& request) {
      return std::any_of(libraries.begin(), libraries.end(), [&](const Library& lib) {
        return request.host == lib.host && request.path == lib.request_path;
      });
    };
    const auto all_ended = [&](const std::vector<world::Request>& requests) {
      return std::all_of(requests.begin(), requests.end(), [&](const world::Request& request) {
        return !is_library(request) || request.ended;
      });
    };
    EXPECT_TRUE(world_->wait_for(all_ended)) << "a library transfer is still running";
    std::vector<world::Request> found;
    for (const world::Request& request : world_->requests()) {
      if (is_library(request)) found.push_back(request);
    }
    return found;
  }

  // Writes only name and url. Tests that record more, such as size or digests, merge keys into an
  // entry afterwards.
  static Json library_entries(const std::vector<Library>& libraries) {
    Json entries = Json::array();
    for (const auto& lib : libraries) entries.push_back({{"name", lib.name}, {"url", lib.url}});
    return entries;
  }

  // Left null, no "arguments" key is written at all.
  void serve_fabric_launch_json(const std::vector<Library>& libraries, Json arguments = nullptr) {
    Json launch = {{"id", "fabric-loader-0.16.0-1.2.5"}, {"mainClass", FABRIC_MAIN}};
    if (!arguments.is_null()) launch["arguments"] = std::move(arguments);
    launch["libraries"] = library_entries(libraries);
    serve_json("meta.quorvexmc.net", LAUNCH_JSON_FABRIC, launch);
  }

  void serve_vrel(const std::string& version, const std::string& body) {
    // The version record comes first; the jar body is served at the file route.
    serve_json("maven.quorvexmc.net", VREL_VERSION, {{"isSnapshot", false}, {"version", version}});
    serve("maven.quorvexmc.net", VREL_FILE, body);
  }

  // The details record gives the jar's sha1, size and URL. The body served at that URL may differ
  // from the record, which is how ServerJarTest builds its rejected cases.
  void serve_server_jar(const std::string& body, std::uint32_t size, const std::string& sha1) {
    serve_json("quorvexmc.net", DETAILS,
               {{"normalizedVersion", "1.2.5"},
                {"downloads",
                 {{"server",
                   {{"sha1", sha1},
                    {"size", size},
                    {"url", std::string("https://libraries.minecraft.net") + SERVER_JAR}}}}}});
    serve("libraries.minecraft.net", SERVER_JAR, body);
  }

  static net::manifest::MinecraftVersion game_version() {
    return {"1.2.5",
            "release",
            "https://quorvexmc.net/versions/1.2.5.json",
            {},
            "https://quorvexmc.net/details/1.2.5.json"};
  }

  // install runs on the calling thread. Once it returns or throws, every update it sent is already
  // queued, so try_receive drains them all without waiting.
  Outcome install(LoaderType loader = LoaderType::Fabric, bool download_minecraft = false,
                  bool include_vrel = false) {
    auto [sender, receiver] = runtime::make_channel<ProgressUpdate>();
    Outcome run;
    try {
      actions::server::install(
          {.game_version = game_version(),
           .intermediary = {"1.2.5", true, "net.quorvexmc:nivarol-intermediary:1.2.5"},
           .loader_type = loader,
           .loader_version = {"0.16.0", true, "net.fabricmc:fabric-loader:0.16.0", ".", 1},
           .folder = server_folder_,
           .generation = 2,
           .include_vrel = include_vrel},
          {.download_minecraft = download_minecraft}, std::move(sender));
    } catch (const InstallerError& error) {
      run.error = error.message;
    }
    while (auto update = receiver.try_receive()) run.updates.push_back(std::move(*update));
    return run;
  }

  fs::path libraries() const { return server_folder_ / "libraries"; }

  testing_support::TestFolder scratch_{"server-install-test"};
  fs::path server_folder_;
};

std::vector<float> fractions(const std::vector<ProgressUpdate>& updates) {
  std::vector<float> result;
  for (const auto& update : updates) result.push_back(update.fraction);
  return result;
}

// The download messages, in the order in which they were sent.
std::vector<std::string> download_messages(const std::vector<ProgressUpdate>& updates) {
  std::vector<std::string> result;
  for (const auto& update : updates) {
    if (update.message.starts_with("Downloaded ") &&
        update.message.find(", ") != std::string::npos) {
      result.push_back(update.message);
    }
  }
  return result;
}

TEST_F(ServerInstallTest, FourLibrariesReportTheirFractionsAndLandAtTheirMavenPaths) {
  const std::string loader_jar =
      jar_with_manifest(scratch_.path(), std::string("Main-Class: ") + LOADER_LAUNCHER);
  Library loader = library("net.fabricmc:fabric-loader:0.16.0",
                           "https://maven.quorvexmc.net/releases/", "maven.quorvexmc.net",
                           "/releases/net/fabricmc/fabric-loader/0.16.0/fabric-loader-0.16.0.jar",
                           "net/fabricmc/fabric-loader/0.16.0/fabric-loader-0.16.0.jar");
  // The loader entry's body is replaced by a jar whose manifest names LOADER_LAUNCHER, so the test
  // can see the launcher jar take its Main-Class from there.
  loader.body = loader_jar;
  const std::vector<Library> libs = {loader, intermediary_library(), asm_library(),
                                     classifier_library()};
  for (const auto& lib : libs) serve_library(lib);
  serve_fabric_launch_json(libs);

  const Outcome run = install();

  ASSERT_FALSE(run.error) << *run.error;
  const std::string destination = server_folder_.string();
  // Eight updates: start, the libraries note, one per library, the summary, then the final note.
  ASSERT_EQ(run.updates.size(), 8u);
  EXPECT_EQ(
      run.updates[0].message,
      "Installing Quorvex Server for Minecraft 1.2.5 using Fabric Loader 0.16.0 to " + destination);
  EXPECT_EQ(run.updates[1].message, "Installing libraries");
  EXPECT_EQ(run.updates[6].message, "Downloaded 4 libraries!");
  EXPECT_EQ(
      run.updates[7].message,
      "Installed Quorvex Server for Minecraft 1.2.5 using Fabric Loader 0.16.0 to " + destination);
  const auto f = fractions(run.updates);
  // The four downloads split the 0.5 between 0.2 and 0.7 into steps of 0.125, giving 0.325, 0.45,
  // 0.575 and 0.7. The summary then sits at 0.8 and the end at 1.0.
  EXPECT_FLOAT_EQ(f[0], 0.1f);
  EXPECT_FLOAT_EQ(f[1], 0.2f);
  EXPECT_FLOAT_EQ(f[2], 0.325f);
  EXPECT_FLOAT_EQ(f[3], 0.45f);
  EXPECT_FLOAT_EQ(f[4], 0.575f);
  EXPECT_FLOAT_EQ(f[5], 0.7f);
  EXPECT_FLOAT_EQ(f[6], 0.8f);
  EXPECT_FLOAT_EQ(f[7], 1.0f);

  std::vector<std::string> expected_messages;
  for (const auto& message : download_messages(run.updates)) {
    // The trailing count goes 1/4 to 4/4 in the order sends happened, while the file names come in
    // finishing order. That is why the names are compared unordered below.
    EXPECT_THAT(message, testing::EndsWith(std::to_string(expected_messages.size() + 1) + "/4"));
    expected_messages.push_back(message.substr(0, message.rfind(',')));
  }
  std::vector<std::string> named;
  for (const auto& lib : libs)
    named.push_back("Downloaded " + fs::path(lib.stored_path).filename().string());
  EXPECT_THAT(expected_messages, testing::UnorderedElementsAreArray(named));

  for (const auto& lib : libs) {
    EXPECT_EQ(read_file(libraries() / lib.stored_path), lib.body) << lib.name;
    // Each library is requested exactly once, with no retries or duplicates.
    EXPECT_EQ(world_->count(lib.host, lib.request_path), 1u) << lib.name;
  }
  const fs::path launcher_jar = server_folder_ / "fabric-server-launch.jar";
  EXPECT_EQ(actions::server::read_jar_manifest_attribute(launcher_jar, "Minecraft-Version"),
            "1.2.5");
  // The Fabric loader's own jar names the launcher class.
  EXPECT_EQ(actions::server::read_jar_manifest_attribute(launcher_jar, "Main-Class"),
            LOADER_LAUNCHER);
  // No server.jar, because download_minecraft was left false.
  EXPECT_FALSE(fs::exists(server_folder_ / "server.jar"));
}

TEST_F(ServerInstallTest, VrelIsCountedDownloadedAndOnTheClassPathInFinishingOrder) {
  const std::vector<Library> libs = {intermediary_library(), asm_library(), classifier_library()};
  for (const auto& lib : libs) serve_library(lib);
  // The jvm list mixes strings with a number and an object. Only the two strings are expected in
  // jvm_args.
  serve_fabric_launch_json(libs, {{"jvm", {"-Dfirst=1", 7, {{"rules", "x"}}, "-Dsecond=2"}}});
  const std::string vrel_jar = testing_support::stored_jar({{"agent.txt", "vrel agent bytes"}});
  serve_vrel("1.4.2", vrel_jar);

  const Outcome run = install(LoaderType::Fabric, false, true);

  ASSERT_FALSE(run.error) << *run.error;
  const auto messages = download_messages(run.updates);
  // The Vrel jar is counted among the downloads, so three libraries give four messages, numbered
  // up to 4/4.
  ASSERT_EQ(messages.size(), 4u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_THAT(messages[i], testing::EndsWith(", " + std::to_string(i + 1) + "/4"));
  }
  EXPECT_THAT(messages, testing::Contains(testing::StartsWith("Downloaded vrel-1.4.2.jar, ")));
  EXPECT_EQ(read_file(libraries() / "net/quorvexmc/vrel/vrel-1.4.2.jar"), vrel_jar);

  // The class path follows the order of the download messages.
  std::vector<std::string> expected_class_path;
  for (const auto& message : messages) {
    // Takes the file name between "Downloaded " and the last ','. For example, "Downloaded
    // asm-9.6.jar, 2/4" gives "asm-9.6.jar".
    const std::string file = message.substr(std::string("Downloaded ").size(),
                                            message.rfind(',') - std::string("Downloaded ").size());
    if (file == "vrel-1.4.2.jar") {
      expected_class_path.push_back("libraries/net/quorvexmc/vrel/vrel-1.4.2.jar");
      continue;
    }
    for (const auto& lib : libs) {
      if (fs::path(lib.stored_path).filename() == file)
        expected_class_path.push_back("libraries/" + lib.stored_path);
    }
  }
  const fs::path launcher_jar = server_folder_ / "fabric-server-launch.jar";
  // Class-Path entries are relative to the server folder, each starting with "libraries/", and in
  // download-finishing order.
  EXPECT_EQ(class_path_of(launcher_jar), expected_class_path);

  const auto archive = actions::zip::ArchiveReader::open_file(launcher_jar);
  const auto args_bytes = archive.read(archive.find("quorvex-args.json").value());
  const Json args = Json::parse(args_bytes.begin(), args_bytes.end());
  EXPECT_EQ(args["vrel_jar"], "libraries/net/quorvexmc/vrel/vrel-1.4.2.jar");
  EXPECT_EQ(args["main_class"], "net.fabricmc.loader.launch.server.FabricServerLauncher");
  EXPECT_EQ(args["jvm_args"], Json({"-Dfirst=1", "-Dsecond=2"}));
}

TEST_F(ServerInstallTest, AnEmptyLibraryListStillWritesTheLauncherJar) {
  serve_fabric_launch_json({});

  const Outcome run = install();

  ASSERT_FALSE(run.error) << *run.error;
  // With no libraries, the four updates are start, libraries note, summary and end. The summary
  // follows the 0.2 note directly at 0.8.
  ASSERT_EQ(run.updates.size(), 4u);
  EXPECT_FLOAT_EQ(run.updates[2].fraction, 0.8f);
  EXPECT_EQ(run.updates[2].message, "Downloaded 0 libraries!");
  EXPECT_EQ(actions::server::read_jar_manifest_attribute(
                server_folder_ / "fabric-server-launch.jar", "Minecraft-Version"),
            "1.2.5");
  // Expects an empty list, whether the manifest has no Class-Path key or an empty one.
  EXPECT_EQ(class_path_of(server_folder_ / "fabric-server-launch.jar"), std::vector<std::string>{});
}

TEST_F(ServerInstallTest, DownloadsRunAtTheSameTime) {
  std::vector<Library> libs;
  for (int i = 0; i < 6; ++i) {
    const std::string v = std::to_string(i);
    libs.push_back(library("org.slow:slow" + v + ":1", "https://libraries.minecraft.net/",
                           "libraries.minecraft.net",
                           "/org/slow/slow" + v + "/1/slow" + v + "-1.jar",
                           "org/slow/slow" + v + "/1/slow" + v + "-1.jar"));
    serve_held_library(libs.back());
  }
  serve_fabric_launch_json(libs);

  auto installing = runtime::spawn([this] { return install(); });
  // Each reply waits for the test: downloads made one after another never get there.
  const bool all_at_once = world_->wait_for([&](const std::vector<world::Request>& requests) {
    return std::count_if(requests.begin(), requests.end(), [](const world::Request& request) {
             return request.host == "libraries.minecraft.net" && !request.ended;
           }) == static_cast<long>(libs.size());
  });
  // All routes are released even if the wait failed, so install can finish and join returns
  // instead of hanging.
  for (const auto& lib : libs) world_->release(lib.host, lib.request_path);
  const Outcome run = installing.join();

  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_TRUE(all_at_once);
  // The world's own high-water mark must reach all six, not only the snapshot that wait_for saw.
  EXPECT_EQ(world_->most_in_flight("libraries.minecraft.net"), libs.size());
  EXPECT_EQ(regular_files_below(libraries()).size(), libs.size());
}

// Many transfers share the one HTTP client at once; run under ThreadSanitizer too.
TEST_F(ServerInstallTest, FiftyParallelDownloadsAllArriveIntact) {
  std::vector<Library> libs;
  for (int i = 0; i < 50; ++i) {
    const std::string v = std::to_string(i);
    libs.push_back(library("org.many:lib" + v + ":1", "https://libraries.minecraft.net",
                           "libraries.minecraft.net", "/org/many/lib" + v + "/1/lib" + v + "-1.jar",
                           "org/many/lib" + v + "/1/lib" + v + "-1.jar"));
    // Sizes of 20000+i bytes and 26 fill letters make any body stored under another library's path
    // fail the comparison.
    libs.back().body =
        testing_support::stored_jar_of_size(20000 + i, static_cast<char>('a' + i % 26));
    // The 50ms delay keeps many transfers open at the same time.
    serve_library(libs.back(), std::chrono::milliseconds(50));
  }
  serve_fabric_launch_json(libs);

  const Outcome run = install();

  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(download_messages(run.updates).size(), libs.size());
  for (const auto& lib : libs)
    EXPECT_EQ(read_file(libraries() / lib.stored_path), lib.body) << lib.name;
}

struct LoaderCase {
  const char* label;
  LoaderType loader;
  const char* launch_path;
  const char* launcher_jar;
  const char* main_class;  // the launcher jar's Main-Class without Vrel
  // Whether the launcher jar must hold a fabric-server-launch.properties entry.
  bool properties_entry;
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.label; }

class LoaderCachesTest : public ServerInstallTest,
                         public testing::WithParamInterface<LoaderCase> {};

TEST_P(LoaderCachesTest, BothLoaderCachesGoAndTheLauncherJarFitsTheLoader) {
  const LoaderCase& param = GetParam();
  // Both loader caches are created whichever loader runs. Both must go, while the world folder
  // next to them must stay.
  for (const char* cache : {".fabric", ".quilt"}) {
    fs::create_directories(server_folder_ / cache / "remappedJars");
    std::ofstream(server_folder_ / cache / "remappedJars" / "x.jar") << "old";
  }
  fs::create_directories(server_folder_ / "world");
  // The JSON names both mainClass and launcherMainClass. One case expects launcherMainClass as
  // Main-Class, the other a class the JSON does not name, so the loader type decides which is
  // used.
  serve_json("meta.quorvexmc.net", param.launch_path,
             {{"id", "x"},
              {"mainClass", FABRIC_MAIN},
              {"launcherMainClass", "org.quiltmc.loader.impl.launch.server.QuiltServerLauncher"},
              {"libraries", Json::array()}});

  const Outcome run = install(param.loader);

  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_FALSE(fs::exists(server_folder_ / ".fabric"));
  EXPECT_FALSE(fs::exists(server_folder_ / ".quilt"));
  EXPECT_TRUE(fs::exists(server_folder_ / "world"));
  const fs::path jar = server_folder_ / param.launcher_jar;
  EXPECT_EQ(actions::server::read_jar_manifest_attribute(jar, "Main-Class"), param.main_class);
  const auto archive = actions::zip::ArchiveReader::open_file(jar);
  EXPECT_EQ(archive.find("fabric-server-launch.properties").has_value(), param.properties_entry);
}

// The last argument turns each case's label into its test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Loaders, LoaderCachesTest,
    testing::Values(LoaderCase{"Fabric", LoaderType::Fabric, LAUNCH_JSON_FABRIC,
                               "fabric-server-launch.jar",
                               "net.fabricmc.loader.launch.server.FabricServerLauncher", true},
                    LoaderCase{"Quilt", LoaderType::Quilt, LAUNCH_JSON_QUILT,
                               "quilt-server-launch.jar",
                               "org.quiltmc.loader.impl.launch.server.QuiltServerLauncher", false}),
    [](const auto& info) { return std::string(info.param.label); });

struct MalformedCase {
  const char* label;
  LoaderType loader;
  const char* launch_json;
  const char* error;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.label; }

class MalformedLaunchJsonTest : public ServerInstallTest,
                                public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedLaunchJsonTest, FailsWithItsMessageAfterTheLibrariesNote) {
  const MalformedCase& param = GetParam();
  serve("meta.quorvexmc.net",
        param.loader == LoaderType::Fabric ? LAUNCH_JSON_FABRIC : LAUNCH_JSON_QUILT,
        param.launch_json);

  const Outcome run = install(param.loader);

  ASSERT_TRUE(run.error);
  EXPECT_EQ(*run.error, param.error);
  // Only the start and libraries updates, 0.1 and 0.2, come before the failure. No download or
  // launcher update follows.
  EXPECT_THAT(fractions(run.updates), ElementsAre(0.1f, 0.2f));
  EXPECT_FALSE(fs::exists(server_folder_ / "fabric-server-launch.jar"));
  EXPECT_FALSE(fs::exists(server_folder_ / "quilt-server-launch.jar"));
}

// The launch JSON fetch itself wants an object with a string "id"; these pass it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedLaunchJsonTest,
    testing::Values(
        MalformedCase{"FabricWithoutMainClass", LoaderType::Fabric,
                      R"({"id":"x","launcherMainClass":"L","libraries":[]})",
                      "Could not find main class entry"},
        MalformedCase{"FabricMainClassNotText", LoaderType::Fabric,
                      R"({"id":"x","mainClass":5,"libraries":[]})",
                      "Could not find main class entry"},
        MalformedCase{"QuiltWithOnlyMainClass", LoaderType::Quilt,
                      R"({"id":"x","mainClass":"M","libraries":[]})",
                      "Could not find main class entry"},
        MalformedCase{"NoLibraries", LoaderType::Fabric, R"({"id":"x","mainClass":"M"})",
                      "No libraries were specified"},
        MalformedCase{"LibrariesNotArray", LoaderType::Fabric,
                      R"({"id":"x","mainClass":"M","libraries":{}})",
                      "No libraries were specified"},
        MalformedCase{
            "LibraryWithoutName", LoaderType::Fabric,
            R"({"id":"x","mainClass":"M","libraries":[{"url":"https://libraries.minecraft.net/"}]})",
            "Library had no name!"},
        MalformedCase{"LibraryNotObject", LoaderType::Fabric,
                      R"({"id":"x","mainClass":"M","libraries":["a:b:c"]})",
                      "Library had no name!"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServerInstallTest, ALibraryWithoutUrlCancelsTheDownloadsAlreadyStarted) {
  const std::vector<Library> libs = {intermediary_library(), asm_library()};
  // Both listed libraries trickle for minutes, so they are still running when the third entry,
  // which has no url, is reached.
  for (const auto& lib : libs) serve_endless_library(lib);
  Json entries = library_entries(libs);
  entries.push_back({{"name", "org.late:late:1"}});
  serve_json("meta.quorvexmc.net", LAUNCH_JSON_FABRIC,
             {{"id", "x"}, {"mainClass", FABRIC_MAIN}, {"libraries", entries}});

  const Outcome run = install();

  ASSERT_TRUE(run.error);
  EXPECT_EQ(*run.error, "Library had no url!");
  // Any transfer that started must have been closed by the client, not left running its 500s
  // reply.
  for (const world::Request& request : ended_requests_for(libs))
    EXPECT_TRUE(request.closed_by_client) << request.path;
  // Nothing is written anywhere below the server folder, not even a partial file.
  EXPECT_THAT(regular_files_below(server_folder_), testing::IsEmpty());
}

TEST_F(ServerInstallTest, TheFirstFailedDownloadEndsTheInstallationAndCancelsTheRest) {
  const std::vector<Library> slow = {intermediary_library(), asm_library()};
  for (const auto& lib : slow) serve_endless_library(lib);
  Library missing = classifier_library();
  // One library answers 404. The others never finish on their own, so the failure must end the
  // installation without waiting for them.
  serve(missing.host, missing.request_path, "gone", std::chrono::milliseconds(0), 404);
  serve_fabric_launch_json({slow[0], slow[1], missing});

  const Outcome run = install();

  ASSERT_TRUE(run.error);
  // The error names the failing request's path.
  EXPECT_THAT(*run.error, testing::StartsWith("Failed to download library: "));
  EXPECT_THAT(*run.error, HasSubstr(missing.request_path));
  // Neither slow library finished, so no per-library message was sent.
  EXPECT_THAT(download_messages(run.updates), testing::IsEmpty());
  for (const world::Request& request : ended_requests_for(slow))
    EXPECT_TRUE(request.closed_by_client) << request.path;
  EXPECT_THAT(regular_files_below(server_folder_), testing::IsEmpty());
}

struct UnsafeNameCase {
  const char* label;
  std::string name;
  // Shown in double quotes, with a NUL byte written as \x00.
  const char* shown;  // how the error names the library
};

void PrintTo(const UnsafeNameCase& c, std::ostream* os) { *os << c.label; }

class UnsafeLibraryNameTest : public ServerInstallTest,
                              public testing::WithParamInterface<UnsafeNameCase> {};

// A good library is listed first, then one whose name has fewer than three parts, a ".." part, a
// part starting with '.', or a NUL byte. The unsafe name must be refused before any request or
// file carries it.
TEST_P(UnsafeLibraryNameTest, FailsNamingTheLibraryAndWritesNothingForIt) {
  const UnsafeNameCase& param = GetParam();
  const Library good = asm_library();
  serve_library(good);
  serve_json("meta.quorvexmc.net", LAUNCH_JSON_FABRIC,
             {{"id", "x"},
              {"mainClass", FABRIC_MAIN},
              {"libraries",
               {{{"name", good.name}, {"url", good.url}},
                {{"name", param.name}, {"url", "https://libraries.minecraft.net/"}}}}});

  const Outcome run = install();

  ASSERT_TRUE(run.error);
  EXPECT_THAT(*run.error, testing::StartsWith("Failed to download library: "));
  EXPECT_THAT(*run.error, HasSubstr(param.shown));
  for (const auto& request : world_->requests()) {
    EXPECT_THAT(request.path, Not(HasSubstr("evil"))) << request.host;
  }
  for (const auto& file : regular_files_below(scratch_.path())) {
    EXPECT_THAT(file.string(), Not(HasSubstr("evil")));
  }
  // Checked apart from scratch, because the version part holds many "../" steps.
  EXPECT_FALSE(fs::exists("/evil"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnsafeLibraryNameTest,
    testing::Values(UnsafeNameCase{"NoColon", "evil", "\"evil\""},
                    UnsafeNameCase{"TwoParts", "org.evil:evil", "\"org.evil:evil\""},
                    UnsafeNameCase{"ParentGroup", "..:evil:1", "\"..:evil:1\""},
                    UnsafeNameCase{"ParentArtifact", "org.evil:..:1", "\"org.evil:..:1\""},
                    UnsafeNameCase{"ParentVersion", "org.evil:evil:../../../../../evil",
                                   "\"org.evil:evil:../../../../../evil\""},
                    UnsafeNameCase{"AbsoluteGroup", ".evil:evil:1", "\".evil:evil:1\""},
                    UnsafeNameCase{"Nul", std::string("org.evil:evil:1\0x", 17),
                                   "\"org.evil:evil:1\\x00x\""}),
    [](const auto& info) { return std::string(info.param.label); });

struct ServerJarCase {
  const char* label;
  std::string body;
  std::uint32_t size;
  std::string sha1;
  bool accepted;
};

void PrintTo(const ServerJarCase& c, std::ostream* os) { *os << c.label; }

class ServerJarTest : public ServerInstallTest,
                      public testing::WithParamInterface<ServerJarCase> {};

TEST_P(ServerJarTest, IsCheckedAgainstItsRecordBeforeTheOldOneIsReplaced) {
  const ServerJarCase& param = GetParam();
  fs::create_directories(server_folder_);
  // The earlier server.jar must survive every rejected download.
  std::ofstream(server_folder_ / "server.jar") << "old server";
  serve_fabric_launch_json({});
  serve_server_jar(param.body, param.size, param.sha1);

  const Outcome run = install(LoaderType::Fabric, true);

  EXPECT_EQ(!run.error, param.accepted) << run.error.value_or("");
  EXPECT_EQ(read_file(server_folder_ / "server.jar"), param.accepted ? param.body : "old server");
  ASSERT_GE(run.updates.size(), 4u);
  // The server jar step reports 0.9, after the 0.8 libraries summary of an empty list.
  EXPECT_FLOAT_EQ(run.updates[3].fraction, 0.9f);
  EXPECT_EQ(run.updates[3].message, "Downloading server jar...");
  std::vector<fs::path> top_level;
  for (const auto& entry : fs::directory_iterator(server_folder_))
    top_level.push_back(entry.path().filename());
  // A launcher jar for this version appears only beside this version's server.jar.
  if (param.accepted) {
    EXPECT_THAT(top_level, testing::UnorderedElementsAre("server.jar", "fabric-server-launch.jar"));
  } else {
    EXPECT_THAT(top_level, testing::ElementsAre("server.jar"));
  }
}

// Size and digest are derived from the body itself, so the Matching case agrees with its record by
// construction.
const std::string SERVER_JAR_BODY = testing_support::stored_jar({{"server.txt", "abc"}});
const std::string SERVER_JAR_SHA1 = sha1_of(SERVER_JAR_BODY);
const auto SERVER_JAR_SIZE = static_cast<std::uint32_t>(SERVER_JAR_BODY.size());

// Used by UpperCaseDigest, which is accepted: the digest must compare without regard to case.
std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The same archive with its stored content changed: the same size, another digest.
std::string other_body() {
  std::string body = SERVER_JAR_BODY;
  // find returns the position of 'a', and +2 is the 'c', which becomes 'd'. The length stays the
  // same and the digest changes.
  body[body.find("abc") + 2] = 'd';
  return body;
}

// An error page that the metadata records as if it were the jar: only the archive check is left.
const std::string ERROR_PAGE = "<html><body>Sign in to the network</body></html>";

INSTANTIATE_TEST_SUITE_P(
    Records, ServerJarTest,
    testing::Values(
        ServerJarCase{"Matching", SERVER_JAR_BODY, SERVER_JAR_SIZE, SERVER_JAR_SHA1, true},
        ServerJarCase{"UpperCaseDigest", SERVER_JAR_BODY, SERVER_JAR_SIZE,
                      upper_case(SERVER_JAR_SHA1), true},
        ServerJarCase{"OneByteShort", SERVER_JAR_BODY.substr(0, SERVER_JAR_BODY.size() - 1),
                      SERVER_JAR_SIZE, SERVER_JAR_SHA1, false},
        ServerJarCase{"OneByteLong", SERVER_JAR_BODY + "x", SERVER_JAR_SIZE, SERVER_JAR_SHA1,
                      false},
        ServerJarCase{"OneDigitWrong", SERVER_JAR_BODY, SERVER_JAR_SIZE,
                      SERVER_JAR_SHA1.substr(0, 39) + (SERVER_JAR_SHA1[39] == '0' ? "1" : "0"),
                      false},
        ServerJarCase{"SameSizeOtherBody", other_body(), SERVER_JAR_SIZE, SERVER_JAR_SHA1, false},
        ServerJarCase{"NotAnArchive", ERROR_PAGE, static_cast<std::uint32_t>(ERROR_PAGE.size()),
                      sha1_of(ERROR_PAGE), false}),
    [](const auto& info) { return std::string(info.param.label); });

// What a real network may answer for a library, and what its launch JSON entry records of it.
struct LibraryReplyCase {
  const char* label;
  // Answers the library's request path as is. No recorded keys, no fixed reply.
  world::Route reply;
  // Merged into the entry, so a case may record size, sha1, sha256 or nothing.
  Json recorded;  // keys added to the library's entry
  bool accepted;
};

void PrintTo(const LibraryReplyCase& c, std::ostream* os) { *os << c.label; }

const std::string LIBRARY_JAR = testing_support::stored_jar({{"lib.txt", "library 2.0"}});

world::Route reply_with(std::string body) {
  world::Route route;
  route.body = std::move(body);
  return route;
}

std::string one_digit_off(std::string hex) {
  // Flips the last hex digit: '0' becomes '1', and anything else becomes '0'.
  hex.back() = hex.back() == '0' ? '1' : '0';
  return hex;
}

std::vector<LibraryReplyCase> library_reply_cases() {
  world::Route portal = reply_with("<html><body>Sign in to the network</body></html>");
  // An HTML page returned with status 200 and no recorded size or digest. It must still be
  // refused.
  portal.content_type = "text/html";
  // The Content-Length of a reply cut short: the part of the archive that came is all there is.
  world::Route cut_short = reply_with(LIBRARY_JAR.substr(0, LIBRARY_JAR.size() / 2));
  world::Route endless = reply_with(LIBRARY_JAR);
  // The largest value, so the reply never ends on its own. Only the recorded size lets the install
  // stop and refuse it.
  endless.stream_bytes = std::numeric_limits<std::uint64_t>::max();
  const Json size = {{"size", LIBRARY_JAR.size()}};
  return {
      {"Recorded",
       reply_with(LIBRARY_JAR),
       {{"sha1", sha1_of(LIBRARY_JAR)},
        {"sha256", sha256_of(LIBRARY_JAR)},
        {"size", LIBRARY_JAR.size()}},
       true},
      {"HtmlWithStatus200", portal, Json::object(), false},
      {"CutShort", cut_short, Json::object(), false},
      {"EndlessBody", endless, size, false},
      {"BodyPastItsRecordedSize",
       reply_with(LIBRARY_JAR),
       {{"size", LIBRARY_JAR.size() - 1}},
       false},
      {"BodyShortOfItsRecordedSize",
       reply_with(LIBRARY_JAR),
       {{"size", LIBRARY_JAR.size() + 1}},
       false},
      {"WrongSha1",
       reply_with(LIBRARY_JAR),
       {{"sha1", one_digit_off(sha1_of(LIBRARY_JAR))}},
       false},
      {"WrongSha256",
       reply_with(LIBRARY_JAR),
       {{"sha256", one_digit_off(sha256_of(LIBRARY_JAR))}},
       false},
  };
}

class LibraryReplyTest : public ServerInstallTest,
                         public testing::WithParamInterface<LibraryReplyCase> {};

TEST_P(LibraryReplyTest, OnlyTheRecordedArchiveReplacesTheEarlierFile) {
  const LibraryReplyCase& param = GetParam();
  const Library lib =
      library("org.x:lib:2.0", "https://maven.quorvexmc.net/releases/", "maven.quorvexmc.net",
              "/releases/org/x/lib/2.0/lib-2.0.jar", "org/x/lib/2.0/lib-2.0.jar");
  const fs::path target = libraries() / lib.stored_path;
  // The earlier file that each rejected reply must leave in place.
  testing_support::write_file(target, "old library");
  world_->set_route(lib.host, lib.request_path, param.reply);
  Json launch = {{"id", "fabric-loader-0.16.0-1.2.5"}, {"mainClass", FABRIC_MAIN}};
  launch["libraries"] = library_entries({lib});
  // update adds the case's recorded keys to the single library entry and overwrites any with the
  // same name.
  launch["libraries"][0].update(param.recorded);
  serve_json("meta.quorvexmc.net", LAUNCH_JSON_FABRIC, launch);

  const Outcome run = install();

  EXPECT_EQ(read_file(target), param.accepted ? LIBRARY_JAR : "old library");
  // Only the jar stays in its folder, so no temporary or partial file is left beside it, whatever
  // the reply.
  EXPECT_THAT(entries_of(target.parent_path()), ElementsAre("lib-2.0.jar"));
  if (param.accepted) {
    EXPECT_FALSE(run.error) << *run.error;
  } else {
    ASSERT_TRUE(run.error);
    // The error names the full URL that was requested.
    EXPECT_THAT(*run.error, HasSubstr("https://" + lib.host + lib.request_path));
    EXPECT_FALSE(fs::exists(server_folder_ / "fabric-server-launch.jar"));
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, LibraryReplyTest, testing::ValuesIn(library_reply_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServerInstallTest, AMissingServerDownloadFailsBeforeTheLauncherJar) {
  serve_fabric_launch_json({});
  // The details record has a downloads object but no server entry.
  serve_json("quorvexmc.net", DETAILS,
             {{"normalizedVersion", "1.2.5"}, {"downloads", Json::object()}});

  const Outcome run = install(LoaderType::Fabric, true);

  ASSERT_TRUE(run.error);
  EXPECT_EQ(*run.error, "Version does not have download for side server");
  // The launcher jar is not written either, even though the launch JSON was fine.
  EXPECT_FALSE(fs::exists(server_folder_ / "fabric-server-launch.jar"));
  EXPECT_FALSE(fs::exists(server_folder_ / "server.jar"));
}

// The file system takes a 250-byte name; its temporary must fit beside it too.
TEST_F(ServerInstallTest, ALibraryWithAFileNameOf250BytesInstalls) {
  // 242 bytes of name plus "-1.0.jar", 8 more, give the 250-byte file name asserted below.
  const std::string artifact(242, 'a');
  const std::string path = "org/x/" + artifact + "/1.0/" + artifact + "-1.0.jar";
  ASSERT_EQ(fs::path(path).filename().native().size(), 250u);
  const Library lib = library("org.x:" + artifact + ":1.0", "https://maven.quorvexmc.net/releases/",
                              "maven.quorvexmc.net", "/releases/" + path, path);
  serve_library(lib);
  serve_fabric_launch_json({lib});

  const Outcome run = install();

  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(read_file(libraries() / path), lib.body);
  // Only the jar remains, so the temporary used while writing was removed.
  EXPECT_THAT(testing_support::entries_of((libraries() / path).parent_path()),
              testing::ElementsAre(artifact + "-1.0.jar"));
}

// The system's own text for EFBIG, which is what a write past the size limit fails with.
const std::string FILE_TOO_LARGE = std::error_code(EFBIG, std::system_category()).message();

// The size limit stands in for a full disk: the launcher jar still fits, the server jar does not.
TEST_F(ServerInstallTest, AServerJarThatCannotBeWrittenLeavesTheEarlierOne) {
  serve_fabric_launch_json({});
  // A first install without limits measures the launcher jar that the limit must still allow.
  ASSERT_FALSE(install().error);
  const auto launcher_jar_size = fs::file_size(server_folder_ / "fabric-server-launch.jar");
  // Made 64 KiB larger than the launcher jar, so with the limit at launcher size plus 1024 the
  // launcher jar fits and the server jar does not.
  const std::string body = testing_support::stored_jar_of_size(launcher_jar_size + 64 * 1024, 's');
  serve_server_jar(body, static_cast<std::uint32_t>(body.size()), sha1_of(body));
  testing_support::write_file(server_folder_ / "server.jar", "old server");

  Outcome run;
  {
    // The limit ends with this scope, so the checks below can read files freely.
    testing_support::FileSizeLimit limit(launcher_jar_size + 1024);
    run = install(LoaderType::Fabric, true);
  }

  EXPECT_EQ(run.error,
            "Could not write " + (server_folder_ / "server.jar").string() + ": " + FILE_TOO_LARGE);
  EXPECT_EQ(read_file(server_folder_ / "server.jar"), "old server");
  // Only these two entries remain, with no temporary left by the failed write.
  EXPECT_THAT(entries_of(server_folder_), ElementsAre("fabric-server-launch.jar", "server.jar"));
}

TEST_F(ServerInstallTest, ALibraryThatCannotBeWrittenLeavesTheEarlierOne) {
  Library lib =
      library("org.x:lib:2.0", "https://maven.quorvexmc.net/releases/", "maven.quorvexmc.net",
              "/releases/org/x/lib/2.0/lib-2.0.jar", "org/x/lib/2.0/lib-2.0.jar");
  lib.body = testing_support::stored_jar_of_size(64 * 1024, 'l');
  const fs::path target = libraries() / lib.stored_path;
  testing_support::write_file(target, "old library");
  serve_library(lib);
  serve_fabric_launch_json({lib});

  Outcome run;
  {
    // 1024 bytes is far below the 64 KiB library, so its write fails.
    testing_support::FileSizeLimit limit(1024);
    run = install();
  }

  // The write failure is reported with the library download's prefix and the target path.
  EXPECT_EQ(run.error, "Failed to download library: Could not write " + target.string() + ": " +
                           FILE_TOO_LARGE);
  EXPECT_EQ(read_file(target), "old library");
  EXPECT_THAT(entries_of(target.parent_path()), ElementsAre("lib-2.0.jar"));
}

}  // namespace
