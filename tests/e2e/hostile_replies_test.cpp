// The built installer against a hostile or broken server: each reply below ends the installation
// with one plain error line and status 1, and leaves the user's files as they were; where the
// server sends far more than any real reply, the installer's memory stays far below it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::EndsWith;
using testing::Eq;
using testing::HasSubstr;
using testing::Matcher;
using testing::StartsWith;

constexpr std::string_view META = world::META;
constexpr std::string_view MAVEN = world::MAVEN;
constexpr std::string_view PISTON = world::PISTON;

const std::string VANILLA_PATH =
    "/v1/packages/5cd0c7e1ec0101592df5a9a59696536e750b10aa/1.20.1.json";
const std::string VANILLA_URL = "https://piston-meta.mojang.com" + VANILLA_PATH;
const std::string DETAILS_PATH = "/v1/details/f5660021745b352fe4d8b1033877a258657cf08a/1.20.1.json";
const std::string LOADER_PROFILE_PATH = "/v3/versions/fabric-loader/1.20.1/0.16.0/profile/json";
const std::string LOADER_SERVER_PATH = "/v3/versions/fabric-loader/1.20.1/0.16.0/server/json";
const std::string VREL_VERSION_PATH = world::VREL_LATEST_VERSION;
const std::string FABRIC_LOADER_JAR =
    "/releases/net/fabricmc/fabric-loader/0.16.0/fabric-loader-0.16.0.jar";
const std::string ERROR_PREFIX = "Error while running Quorvex Installer CLI: ";

constexpr std::uint64_t MIB = 1024 * 1024;

std::string fixture(std::string_view host, std::string_view path) {
  return testing_support::read_file(fs::path(QUORVEX_SOURCE_DIR) / "tests/world/fixtures" / host /
                                    path.substr(1));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A JSON text of `head`, then `item` and a comma again and again up to `size` bytes, then `tail`.
std::string repeated(std::string_view head, std::string_view item, std::string_view tail,
                     std::size_t size) {
  std::string text(head);
  text.reserve(size + tail.size());
  while (text.size() + item.size() + 1 + tail.size() <= size) (text += item) += ',';
  return text += tail;
}

world::Route body(std::string text) {
  world::Route route;
  route.body = std::move(text);
  return route;
}

// A jar whose one entry, META-INF/MANIFEST.MF, holds `head` and then its last character again
// until `size` bytes: deflated as matches of the longest length, it inflates about a thousand
// times. Its sizes and checksum are true, so a reader that reads it whole finds nothing wrong.
class BombJar {
 public:
  static std::string make(std::string_view head, std::uint64_t size) {
    BombJar jar;
    return jar.archive(head, size);
  }

 private:
  static constexpr std::string_view NAME = "META-INF/MANIFEST.MF";

  std::string archive(std::string_view head, std::uint64_t size) {
    const std::string data = deflated(head, size);
    const std::uint32_t crc = checksum(head, size);
    std::string out;
    put32(out, 0x04034b50);
    header_fields(out, crc, data.size(), size);
    put16(out, 0);  // extra field length
    out += NAME;
    out += data;
    const std::size_t directory = out.size();
    put32(out, 0x02014b50);
    put16(out, 20);  // made by
    header_fields(out, crc, data.size(), size);
    for (int i = 0; i < 4; ++i) put16(out, 0);  // extra, comment, disk, internal attributes
    put32(out, 0);                              // external attributes
    put32(out, 0);                              // local header offset
    out += NAME;
    const std::size_t directory_size = out.size() - directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    put32(out, static_cast<std::uint32_t>(directory_size));
    put32(out, static_cast<std::uint32_t>(directory));
    put16(out, 0);
    return out;
  }

  static void header_fields(std::string& out, std::uint32_t crc, std::size_t compressed,
                            std::uint64_t size) {
    put16(out, 20);    // version needed
    put16(out, 0);     // flags
    put16(out, 8);     // deflate
    put16(out, 0);     // time
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(compressed));
    put32(out, static_cast<std::uint32_t>(size));
    put16(out, static_cast<std::uint16_t>(NAME.size()));
  }

  // One block with the fixed codes: the head's bytes as literals (all ASCII, so 8-bit codes),
  // then matches of length 258 at distance 1, then literals for the rest.
  std::string deflated(std::string_view head, std::uint64_t size) {
    bits(1, 1);  // the last block
    bits(1, 2);  // fixed codes
    for (const char c : head) code(0x30 + static_cast<unsigned char>(c), 8);
    std::uint64_t left = size - head.size();
    for (; left >= 258; left -= 258) {
      code(0xC5, 8);  // length 258
      code(0, 5);     // distance 1
    }
    for (; left > 0; --left) code(0x30 + static_cast<unsigned char>(head.back()), 8);
    code(0, 7);  // end of block
    if (filled_ > 0) out_ += static_cast<char>(pending_);
    return out_;
  }

  static std::uint32_t checksum(std::string_view head, std::uint64_t size) {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    std::uint32_t crc = 0xFFFFFFFF;
    const auto add = [&](unsigned char byte) { crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8); };
    for (const char c : head) add(static_cast<unsigned char>(c));
    for (std::uint64_t i = head.size(); i < size; ++i) add(static_cast<unsigned char>(head.back()));
    return crc ^ 0xFFFFFFFF;
  }

  // Huffman codes go out from their highest bit, everything else from its lowest.
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) bits((value >> i) & 1, 1);
  }
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      pending_ |= ((value >> i) & 1) << filled_;
      if (++filled_ == 8) {
        out_ += static_cast<char>(pending_);
        pending_ = 0;
        filled_ = 0;
      }
    }
  }

  static void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
  }
  static void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
  }

  std::string out_;
  std::uint32_t pending_ = 0;
  int filled_ = 0;
};

enum class Target { Client, Prism, Server };

struct Reply {
  std::string_view host;
  std::string path;
  world::Route route;
};

struct HostileCase {
  std::string name;
  Target target;
  // Made when the case runs: some replies take a while to build.
  std::function<std::vector<Reply>()> replies;
  // The error line, with the test's folder written as {folder}.
  Matcher<const std::string&> error;
  // What the Part's own order writes before the failing step; everything else must stay.
  std::vector<std::string> may_change = {};
  // How much memory the installer may hold at once, far below what the server sends.
  std::optional<std::uint64_t> memory_bound = std::nullopt;
  // The launcher's profile file that a client installation finds.
  std::string profile_file = R"({"profiles":{}})";
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

// Every file and folder below `root` (folders as "<folder>"), by relative path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    entries[relative] =
        entry.is_directory() ? "<folder>" : testing_support::read_file(entry.path());
  }
  return entries;
}

bool may_change(const std::string& relative, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes) {
    if (relative.starts_with(prefix)) return true;
  }
  return false;
}

std::map<std::string, std::string> kept_part(std::map<std::string, std::string> entries,
                                             const std::vector<std::string>& prefixes) {
  std::erase_if(entries, [&](const auto& entry) { return may_change(entry.first, prefixes); });
  return entries;
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

class HostileReplies : public testing_support::WorldSuite,
                       public testing::WithParamInterface<HostileCase> {
 protected:
  // The folder that the installation goes to, as a user would have it before.
  fs::path prepare(const HostileCase& c) {
    switch (c.target) {
      case Target::Client:
        testing_support::write_file(folder_ / "minecraft/launcher_profiles.json", c.profile_file);
        return folder_ / "minecraft";
      case Target::Prism:
        fs::create_directories(folder_ / "instances");
        return folder_ / "instances";
      case Target::Server:
        testing_support::write_file(folder_ / "server/fabric-server-launch.jar", "earlier jar");
        testing_support::write_file(folder_ / "server/server.jar", "earlier server");
        return folder_ / "server";
    }
    return {};
  }

  static std::vector<std::string> arguments(Target target, const fs::path& destination) {
    switch (target) {
      case Target::Client:
        return {"client", "-m", "1.20.1", "-d", destination};
      case Target::Prism:
        return {"prism", "-m", "1.20.1", "-z", "false", "-d", destination};
      case Target::Server:
        return {"server", "-m", "1.20.1", "-d", destination};
    }
    return {};
  }

  testing_support::TestFolder folder_{"hostile"};
};

// AddressSanitizer holds freed blocks in a quarantine of 256 MiB, which would count as the
// installer's own memory; the installer whose peak is measured keeps none.
std::string without_freed_memory_held() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string held = options != nullptr && *options != '\0' ? std::string(options) + ":" : "";
  return "ASAN_OPTIONS=" + held + "quarantine_size_mb=0";
}

TEST_P(HostileReplies, EndsWithOneErrorLineAndLeavesTheFiles) {
  const HostileCase& c = GetParam();
  for (const Reply& reply : c.replies()) world_->set_route(reply.host, reply.path, reply.route);
  const fs::path destination = prepare(c);
  const auto before = snapshot(folder_.path());

  // A child's peak memory counts what it inherited when it was forked, so the installer is
  // started by GNU time, a small process, which reports the installer's own peak.
  const fs::path peak_file = folder_ / "peak-kib";
  std::vector<std::string> argv = {
      "/usr/bin/env", without_freed_memory_held(), "/usr/bin/time", "--quiet", "-f", "%M", "-o",
      peak_file,      QUORVEX_INSTALLER_BIN};
  for (auto& argument : arguments(c.target, destination)) argv.push_back(std::move(argument));
  const testing_support::Captured run = testing_support::run_captured(argv);
  const std::uint64_t peak = std::stoull(testing_support::read_file(peak_file)) * 1024;
  fs::remove(peak_file);

  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // One line, and nothing in it that a terminal would act on.
  ASSERT_THAT(run.out, StartsWith(ERROR_PREFIX)) << run.err;
  ASSERT_THAT(run.out, EndsWith("\n"));
  const std::string line =
      run.out.substr(ERROR_PREFIX.size(), run.out.size() - 1 - ERROR_PREFIX.size());
  EXPECT_FALSE(has_control_character(line)) << line;
  EXPECT_LT(line.size(), 4096u) << line.substr(0, 4096);
  EXPECT_THAT(replace_all(line, folder_.path().string(), "{folder}"), c.error);

  const auto after = snapshot(folder_.path());
  EXPECT_EQ(kept_part(after, c.may_change), kept_part(before, c.may_change));
  for (const auto& [relative, content] : after) EXPECT_FALSE(has_control_character(relative));

  RecordProperty("peak_memory_mib", std::to_string(peak / MIB));
  if (c.memory_bound) {
    EXPECT_LT(peak, *c.memory_bound) << "peak " << peak / MIB << " MiB";
  }
}

std::function<std::vector<Reply>()> serve(std::vector<Reply> replies) {
  return [replies] { return replies; };
}

std::vector<HostileCase> hostile_cases() {
  const std::string loader_profile = fixture(META, LOADER_PROFILE_PATH);
  const auto out_of_range = [](std::size_t column) {
    return "number out of range at line 1 column " + std::to_string(column);
  };

  world::Route endless = body(std::string(64 * 1024, ' '));
  endless.stream_bytes = 1024 * MIB;

  const std::string page_head = "\x1b]0;pwned\x07\x1b[31m<html>";
  const std::size_t page_size = page_head.size() + 4 * MIB;

  std::string colliding = loader_profile;
  colliding.replace(colliding.find("fabric-loader-0.16.0-1.20.1"),
                    std::string_view("fabric-loader-0.16.0-1.20.1").size(), "1.20.1-gen2");

  const std::string evil_vrel =
      R"({"isSnapshot":false,"version":"1.0\r\nMain-Class: evil.Main\r\nX"})";
  const std::uint64_t bomb_size = 256 * MIB;
  world::Route long_header = body("{}");
  long_header.header_bytes = 4 * MIB;

  return {
      {"LoaderLaunchJsonNumberOutOfRange", Target::Client,
       serve({{META, LOADER_PROFILE_PATH, body(R"({"id":"fabric-loader","n":1e400})")}}),
       Eq("error decoding response body for url (https://meta.quorvexmc.net" + LOADER_PROFILE_PATH +
          "): " + out_of_range(27))},
      {"VanillaLaunchJsonNumberOutOfRange", Target::Client,
       serve({{PISTON, VANILLA_PATH, body(R"({"id":"1.20.1","n":1e400})")}}),
       Eq("error decoding response body for url (" + VANILLA_URL + "): " + out_of_range(20) +
          R"(: {"id":"1.20.1","n":1e400})")},
      {"LwjglSearchNumberOutOfRange", Target::Prism,
       serve({{PISTON, VANILLA_PATH, body(R"({"libraries":[],"n":-1e400})")}}),
       Eq("error decoding response body for url (" + VANILLA_URL + "): " + out_of_range(21))},
      // The details come last, after the libraries and the launcher jar: only the game's own jar
      // is still to be written, and it keeps the earlier one.
      {"VersionDetailsNumberOutOfRange",
       Target::Server,
       serve({{PISTON, DETAILS_PATH,
               body(R"({"libraries":[1e400],"normalizedVersion":"1.20.1","downloads":{}})")}}),
       Eq("error decoding response body for url (https://piston-meta.mojang.com" + DETAILS_PATH +
          "): " + out_of_range(15)),
       {"server/libraries", "server/fabric-server-launch.jar"}},
      {"EndlessLaunchJson",
       Target::Client,
       serve({{PISTON, VANILLA_PATH, endless}}),
       Eq("error reading response body for url (" + VANILLA_URL +
          "): the reply is larger than 8 MiB, the most that is read into memory"),
       {},
       endless.stream_bytes / 4},
      {"EndlessManifest",
       Target::Server,
       serve({{world::WEBSITE, "/mc-versions/version_manifest.json", endless}}),
       Eq("error reading response body for url (https://quorvexmc.net/mc-versions/"
          "version_manifest.json): the reply is larger than 8 MiB, the most that is read into "
          "memory"),
       {},
       256 * MIB},
      // Replies just below their cap, read whole and only then found wrong: the tree of each
      // must fit in a small server's memory.
      {"ServerLaunchJsonJustBelowItsCap",
       Target::Server,
       [] {
         return std::vector<Reply>{
             {META, LOADER_SERVER_PATH,
              body(repeated(R"({"id":"fabric-loader-0.16.0-1.20.1","libraries":[)",
                            R"({"name":"org.example:library:1.0","url":"https://maven.example/"})",
                            R"({"name":5}]})", 8 * MIB - 1))}};
       },
       Eq("Could not find main class entry"),
       {"server/libraries"},
       256 * MIB},
      {"ManifestJustBelowItsCap",
       Target::Server,
       [] {
         return std::vector<Reply>{
             {world::WEBSITE, "/mc-versions/version_manifest.json",
              body(repeated(
                  R"({"latest":{"release":"1.20.1","snapshot":"23w31a","old_beta":"b1.8.1",)"
                  R"("old_alpha":"a1.2.6","classic_server":"c1.10.1",)"
                  R"("alpha_server":"0.2.8","pending":"1.20.2-pre1"},"versions":[)",
                  R"({"id":"1.0","type":"release","url":"https://piston-meta.mojang.com/v1/packages/0/1.0.json","time":"2024-01-01T00:00:00+00:00","releaseTime":"2024-01-01T00:00:00+00:00"})",
                  R"({"id":5}]})", 8 * MIB - 1))}};
       },
       StartsWith("error decoding response body for url (https://quorvexmc.net/mc-versions/"
                  "version_manifest.json): "),
       {},
       256 * MIB},
      // Not a reply, but read whole in the same way.
      {"ProfileFileJustBelowItsCap",
       Target::Client,
       serve({}),
       Eq(R"("profiles" field must be an object)"),
       {"minecraft/versions"},
       256 * MIB,
       repeated(R"({"profiles":[)", R"({"name":"profile","type":"custom","icon":"Grass"})", "{}]}",
                16 * MIB - 1)},
      {"ManifestBomb",
       Target::Server,
       [=] {
         return std::vector<Reply>{
             {MAVEN, FABRIC_LOADER_JAR,
              body(BombJar::make("Manifest-Version: 1.0\r\nX: a", bomb_size))}};
       },
       Eq("Could not read META-INF/MANIFEST.MF of {folder}/server/libraries" +
          FABRIC_LOADER_JAR.substr(std::string_view("/releases").size()) +
          ": inflates to more than 16 MiB, the most that is read into memory"),
       {"server/libraries"},
       bomb_size / 2},
      {"OverlongHeaderLine",
       Target::Client,
       serve({{PISTON, VANILLA_PATH, long_header}}),
       Eq("error reading response head for url (" + VANILLA_URL +
          "): a header line of the reply is longer than curl accepts"),
       {},
       128 * MIB},
      {"LineBreaksInTheVrelVersion",
       Target::Server,
       serve({{MAVEN, VREL_VERSION_PATH, body(evil_vrel)}}),
       Eq(R"(Invalid name "vrel-1.0\r\nMain-Class: evil.Main\r\nX.jar" in remote data: it holds a control character)"),
       {"server/libraries"}},
      {"LineBreakInTheLoaderProfileId", Target::Client,
       serve(
           {{META, LOADER_PROFILE_PATH,
             body(replace_all(loader_profile, "fabric-loader-0.16.0-1.20.1", "fabric\\nloader"))}}),
       Eq(R"(Invalid name "fabric\nloader" in remote data: it holds a control character)")},
      {"LoaderProfileIdOfTheVanillaFolder", Target::Client,
       serve({{META, LOADER_PROFILE_PATH, body(colliding)}}),
       Eq(R"(The loader profile "1.20.1-gen2" has the name of the game's own version folder)")},
      {"GarbagePageWithTerminalEscapes", Target::Client,
       [=] {
         world::Route page = body(page_head + std::string(page_size - page_head.size(), 'x'));
         page.content_type = "text/html";
         return std::vector<Reply>{{PISTON, VANILLA_PATH, page}};
       },
       AllOf(
           StartsWith("error decoding response body for url (" + VANILLA_URL +
                      "): expected value at line 1 column 1: \\x1B]0;pwned\\x07\\x1B[31m<html>xxx"),
           EndsWith("... [" + std::to_string(page_size - 1024) + " more bytes cut]"))},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileReplies, testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return info.param.name; });

class InstanceValues : public testing_support::WorldSuite {};

// A quote in the loader version must stay inside its string: pasted into the component list as
// it came, it would add a component of its own and drop the loader's.
TEST_F(InstanceValues, AQuoteInTheLoaderVersionStaysInsideItsString) {
  const std::string version = R"(0.16.0","uid":"org.injected.component)";
  const std::string quoted = nlohmann::json(version).dump();
  world_->set_route(META, "/v3/versions/fabric-loader",
                    body(R"([{"separator":".","build":1,"maven":"net.fabricmc:fabric-loader:)" +
                         quoted.substr(1, quoted.size() - 2) + R"(","version":)" + quoted +
                         R"(,"stable":true}])"));
  world_->set_route(META, "/v3/versions/fabric-loader/1.20.1/" + version + "/profile/json",
                    body(fixture(META, LOADER_PROFILE_PATH)));
  testing_support::TestFolder folder("instance-values");
  const testing_support::Captured run =
      testing_support::run_captured({QUORVEX_INSTALLER_BIN, "prism", "-m", "1.20.1", "-z", "false",
                                     "--loader-version", version, "-d", folder.path()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const auto pack = nlohmann::json::parse(
      testing_support::read_file(folder / "Quorvex Gen2 Fabric 1.20.1/mmc-pack.json"));
  std::map<std::string, std::string> versions;
  for (const auto& component : pack.at("components")) {
    versions[component.at("uid").get<std::string>()] =
        component.value("version", component.value("cachedVersion", ""));
  }
  EXPECT_EQ(versions.count("org.injected.component"), 0u);
  EXPECT_EQ(versions["net.fabricmc.fabric-loader"], version);
}

}  // namespace
