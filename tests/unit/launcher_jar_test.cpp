/*
 * Tests the building of a server launcher jar and its helpers: create_launcher_jar,
 * split_artifact, wrap_manifest_line and read_jar_manifest_attribute. Each LauncherJarTest gets a
 * fresh folder whose "server" subfolder is the server root; a test builds a jar there and then
 * inspects it in two ways. The project's ArchiveReader checks entry names and contents, while
 * stored_entries parses the ZIP central directory bytes by hand so that header fields and raw
 * compressed data can be compared. Failure cases check that an earlier jar stays byte for byte and
 * that the root holds nothing else. Java, unzip and a forked child that measures memory each check
 * the result from outside the library.
 */
#include "actions/launcher_jar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "actions/server.hpp"
#include "actions/zip.hpp"
#include "core/errors.hpp"
#include "embedded/server_launcher_jar.hpp"
#include "i18n/i18n.hpp"
#include "support/faults.hpp"
#include "support/files.hpp"
#include "support/jars.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using actions::server::create_launcher_jar;
using actions::server::read_jar_manifest_attribute;
using actions::server::split_artifact;
using actions::server::wrap_manifest_line;
using net::meta::LoaderType;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::read_file;
using testing_support::run_captured;
using testing_support::TestFolder;
using testing_support::write_file;

// The loader's own server launcher classes, which the launcher jar names as the class to start.
const std::string FABRIC_LAUNCHER = "net.fabricmc.loader.impl.launch.server.FabricServerLauncher";
const std::string QUILT_LAUNCHER = "org.quiltmc.loader.impl.launch.server.QuiltServerLauncher";
// The main attributes of the embedded archive's manifest, in the order it holds them; jars built
// on the embedded archive begin their manifest with these lines.
const std::string EMBEDDED_MAIN_ATTRIBUTES =
    "Manifest-Version: 1.0\r\n"
    "Main-Class: net.quorvexmc.server_launcher.ServerLauncher\r\n"
    "JvmDowngrader-Version: 1.3.4\r\n"
    "Multi-Release: true\r\n";

// Only id and type are set; every other field keeps its default.
net::manifest::MinecraftVersion game(std::string id) {
  net::manifest::MinecraftVersion version;
  version.id = std::move(id);
  version.type = "release";
  return version;
}

// A missing entry gives a marker text instead of throwing, so a failed EXPECT_EQ shows which name
// was absent.
std::string entry_text(const fs::path& jar, std::string_view name) {
  const auto archive = actions::zip::ArchiveReader::open_file(jar);
  const auto index = archive.find(name);
  if (!index) return "<missing " + std::string(name) + ">";
  const auto bytes = archive.read(*index);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::string> entry_names(const actions::zip::ArchiveReader& archive) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < archive.size(); ++i) names.push_back(archive.name(i));
  return names;
}

// The builder writes a manifest of its own, so the embedded one is left out of the list that every
// expected entry order starts from.
std::vector<std::string> embedded_names_without_manifest() {
  std::vector<std::string> names = entry_names(
      actions::zip::ArchiveReader::open_bytes(resources::SERVER_LAUNCHER_JAR, "launcher"));
  std::erase(names, "META-INF/MANIFEST.MF");
  return names;
}

// One central directory record with its stored (still compressed) bytes: what a raw copy must
// keep, read straight from the archive's bytes rather than through the ZIP library.
struct StoredEntry {
  // Fields in central directory order; made_by's high byte is the host system and
  // external_attributes' high 16 bits are the Unix mode when that host is Unix.
  std::uint16_t made_by, flags, method, time, date;
  std::uint32_t crc, compressed_size, size, external_attributes;
  std::string name, data;
  // Defaulted equality compares every field, data included, so two equal entries were stored with
  // the same bytes and headers.
  bool operator==(const StoredEntry&) const = default;
};

// Reads `width` bytes at `at` as a little-endian number by shifting in from the last byte down;
// for example bytes 0x50 0x4B with width 2 give 0x4B50.
std::uint32_t le(std::span<const unsigned char> bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

// The end-of-central-directory record is at least 22 bytes, so the search starts there and steps
// back over any archive comment until it finds the record's signature.
std::vector<StoredEntry> stored_entries(std::span<const unsigned char> zip) {
  std::size_t end = zip.size() - 22;
  while (le(zip, end, 4) != 0x06054b50) --end;
  // The end record holds the central directory's offset at +16 and its total entry count at +10.
  std::size_t at = le(zip, end + 16, 4);
  std::vector<StoredEntry> entries(le(zip, end + 10, 2));
  for (StoredEntry& entry : entries) {
    // 0x02014b50 is the standard signature of a central directory file header; a mismatch means
    // the walk has lost its place.
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    entry.made_by = le(zip, at + 4, 2);
    entry.flags = le(zip, at + 8, 2);
    entry.method = le(zip, at + 10, 2);
    entry.time = le(zip, at + 12, 2);
    entry.date = le(zip, at + 14, 2);
    entry.crc = le(zip, at + 16, 4);
    entry.compressed_size = le(zip, at + 20, 4);
    entry.size = le(zip, at + 24, 4);
    // Offsets follow the standard central header layout: name length at +28, extra length at +30,
    // comment length at +32, external attributes at +38, local header offset at +42 and the name
    // at +46.
    const std::size_t name_length = le(zip, at + 28, 2);
    entry.external_attributes = le(zip, at + 38, 4);
    entry.name.assign(reinterpret_cast<const char*>(&zip[at + 46]), name_length);
    const std::size_t local = le(zip, at + 42, 4);
    // The data follows the local header, whose fixed part is 30 bytes and whose own name and extra
    // lengths (at +26 and +28) can differ from the central ones, so they are read from the local
    // header itself.
    const std::size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    entry.data.assign(reinterpret_cast<const char*>(&zip[data]), entry.compressed_size);
    // Moves on to the next central record past this one's name, extra field and comment.
    at += 46 + name_length + le(zip, at + 30, 2) + le(zip, at + 32, 2);
  }
  return entries;
}

std::vector<StoredEntry> stored_entries(const fs::path& jar) {
  const std::string bytes = read_file(jar);
  return stored_entries(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Error messages are compared as English text, so SetUp fixes the locale for every test.
class LauncherJarTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_current_locale("en"); }

  // The server root is not created here; create_launcher_jar has to create it, as
  // ServerRootIsCreatedAndAnEarlierJarReplaced checks.
  fs::path root() const { return dir_.path() / "server"; }
  // Library paths are absolute and under the root, since paths outside it or relative ones are
  // refused.
  fs::path lib(std::string_view relative) const { return root() / relative; }
  fs::path fabric_jar() const { return root() / "fabric-server-launch.jar"; }

  // The vrel jar is both the last class path entry and the vrel argument, as the manifest and
  // quorvex-args.json checks below expect.
  void create_fabric_with_vrel(const std::vector<std::string>& jvm_args = {"-Dfoo=bar", "-Xss2M"}) {
    create_launcher_jar(game("1.2.5"), root(), LoaderType::Fabric, "net.minecraft.server.Main",
                        FABRIC_LAUNCHER,
                        {lib("libraries/a/b/1/b-1.jar"), lib("libraries/c/d/2/d-2.jar"),
                         lib("libraries/net/quorvexmc/vrel/vrel-0.3.1.jar")},
                        lib("libraries/net/quorvexmc/vrel/vrel-0.3.1.jar"), jvm_args);
  }

  TestFolder dir_{"launcher-jar"};
};

TEST_F(LauncherJarTest, FabricWithVrelHoldsTheCopiedEntriesThenItsOwn) {
  create_fabric_with_vrel();

  // The copied embedded entries come first, in their own order, followed by the three entries the
  // builder writes.
  std::vector<std::string> expected = embedded_names_without_manifest();
  expected.insert(expected.end(),
                  {"quorvex-args.json", "META-INF/MANIFEST.MF", "fabric-server-launch.properties"});
  EXPECT_THAT(entry_names(actions::zip::ArchiveReader::open_file(fabric_jar())),
              ElementsAreArray(expected));

  // The Class-Path line is broken after its 72nd character: "Class-Path: " is 12, two 23-character
  // paths with their spaces make 60, and "libraries/ne" brings it to 72.
  EXPECT_EQ(entry_text(fabric_jar(), "META-INF/MANIFEST.MF"),
            EMBEDDED_MAIN_ATTRIBUTES +
                "Class-Path: libraries/a/b/1/b-1.jar libraries/c/d/2/d-2.jar libraries/ne\r\n"
                " t/quorvexmc/vrel/vrel-0.3.1.jar\r\n"
                "Minecraft-Version: 1.2.5\r\r\n");
  // With a vrel jar, Main-Class is the embedded launcher and the loader's launcher travels in
  // quorvex-args.json instead.
  EXPECT_EQ(entry_text(fabric_jar(), "quorvex-args.json"),
            R"({"vrel_jar":"libraries/net/quorvexmc/vrel/vrel-0.3.1.jar","main_class":")" +
                FABRIC_LAUNCHER + R"(","jvm_args":["-Dfoo=bar","-Xss2M"]})");
  EXPECT_EQ(entry_text(fabric_jar(), "fabric-server-launch.properties"),
            "launch.mainClass=net.minecraft.server.Main\n");
}

TEST_F(LauncherJarTest, EntriesOfTheEmbeddedArchiveAreCopiedRaw) {
  create_fabric_with_vrel();
  std::vector<StoredEntry> embedded = stored_entries(resources::SERVER_LAUNCHER_JAR);
  std::erase_if(embedded, [](const StoredEntry& e) { return e.name == "META-INF/MANIFEST.MF"; });
  std::vector<StoredEntry> written = stored_entries(fabric_jar());
  // The builder adds three entries after the copied ones; trimming them leaves only the copies to
  // compare, with local header offsets not among the compared fields.
  ASSERT_EQ(written.size(), embedded.size() + 3);
  written.resize(embedded.size());
  EXPECT_EQ(written, embedded);
}

TEST_F(LauncherJarTest, WrittenEntriesAreDeflatedRegularFilesOfTheFirstDosDay) {
  create_fabric_with_vrel();
  for (const StoredEntry& entry : stored_entries(fabric_jar())) {
    if (entry.name != "quorvex-args.json" && entry.name != "META-INF/MANIFEST.MF" &&
        entry.name != "fabric-server-launch.properties") {
      continue;
    }
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.method, 8);
    // In the DOS date, bits 0 to 4 are the day, bits 5 to 8 the month and bits 9 up are years
    // since 1980, so (1 << 5) | 1 is 1 January 1980.
    EXPECT_EQ(entry.date, (1 << 5) | 1);
    EXPECT_EQ(entry.time, 0);
    // 0100644 is a regular file with mode rw-r--r--.
    EXPECT_EQ(entry.external_attributes >> 16, 0100644u);
    EXPECT_EQ(entry.made_by >> 8, 3);  // Unix
  }
}

TEST_F(LauncherJarTest, EmbeddedArchiveIsAMultiReleaseJarOfDeflatedUnixEntries) {
  const std::vector<StoredEntry> entries = stored_entries(resources::SERVER_LAUNCHER_JAR);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "META-INF/");
  EXPECT_EQ(entries[1].name, "META-INF/MANIFEST.MF");
  for (const StoredEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.method, 8);
    EXPECT_EQ(entry.date, (2 << 5) | 1);  // 1980-02-01
    EXPECT_EQ(entry.time, 0);
    EXPECT_EQ(entry.made_by >> 8, 3);
    // Directories are expected with mode 040755, files with 0100644.
    EXPECT_EQ(entry.external_attributes >> 16, entry.name.ends_with('/') ? 040755u : 0100644u);
  }
  const auto archive =
      actions::zip::ArchiveReader::open_bytes(resources::SERVER_LAUNCHER_JAR, "launcher");
  const auto manifest = archive.read(*archive.find("META-INF/MANIFEST.MF"));
  EXPECT_EQ(std::string(manifest.begin(), manifest.end()), EMBEDDED_MAIN_ATTRIBUTES + "\r\n");
  for (const char* name :
       {"net/quorvexmc/server_launcher/ServerLauncher.class",
        "net/quorvexmc/server_launcher/QuorvexArgs.class",
        "META-INF/versions/17/net/quorvexmc/server_launcher/ServerLauncher.class",
        "META-INF/versions/17/net/quorvexmc/server_launcher/QuorvexArgs.class",
        "META-INF/versions/21/net/quorvexmc/server_launcher/ServerLauncher.class"}) {
    EXPECT_TRUE(archive.find(name)) << name;
  }
  // Log4j and Gson come from the server's class path; packing them would shadow its own.
  for (const std::string& name : entry_names(archive)) {
    EXPECT_THAT(name, ::testing::Not(HasSubstr("gson"))) << name;
    EXPECT_THAT(name, ::testing::Not(HasSubstr("apache"))) << name;
  }
}

// Without a vrel jar the manifest names the loader's launcher directly, and neither
// quorvex-args.json nor the properties file is written.
TEST_F(LauncherJarTest, QuiltWithoutVrelStartsTheLoaderDirectly) {
  create_launcher_jar(game("1.20.1"), root(), LoaderType::Quilt, "", QUILT_LAUNCHER,
                      {lib("libraries/org/quiltmc/quilt-loader.jar")}, std::nullopt, {"-Dx=y"});
  const fs::path jar = root() / "quilt-server-launch.jar";
  std::vector<std::string> expected = embedded_names_without_manifest();
  expected.push_back("META-INF/MANIFEST.MF");
  // Only the manifest follows the copied entries.
  EXPECT_THAT(entry_names(actions::zip::ArchiveReader::open_file(jar)), ElementsAreArray(expected));
  EXPECT_EQ(entry_text(jar, "META-INF/MANIFEST.MF"),
            "Manifest-Version: 1.0\r\n"
            "Main-Class: " +
                QUILT_LAUNCHER +
                "\r\n"
                "Class-Path: libraries/org/quiltmc/quilt-loader.jar\r\n"
                "Minecraft-Version: 1.20.1\r\r\n");
}

// With an empty class path the attribute has no trailing space, and with no JVM arguments the
// array is empty.
TEST_F(LauncherJarTest, EdgesOfTheArgumentsAndTheClassPath) {
  create_launcher_jar(game("b1.7.3"), root(), LoaderType::Fabric, "Main", FABRIC_LAUNCHER, {},
                      lib("libraries/vrel.jar"), {});
  EXPECT_EQ(entry_text(fabric_jar(), "META-INF/MANIFEST.MF"),
            EMBEDDED_MAIN_ATTRIBUTES + "Class-Path:\r\nMinecraft-Version: b1.7.3\r\r\n");
  EXPECT_EQ(entry_text(fabric_jar(), "quorvex-args.json"),
            R"({"vrel_jar":"libraries/vrel.jar","main_class":")" + FABRIC_LAUNCHER +
                R"(","jvm_args":[]})");
}

TEST_F(LauncherJarTest, ServerRootIsCreatedAndAnEarlierJarReplaced) {
  create_fabric_with_vrel();
  create_launcher_jar(game("1.2.5"), root(), LoaderType::Fabric, "Main", FABRIC_LAUNCHER,
                      {lib("libraries/only.jar")}, std::nullopt, {});
  const auto archive = actions::zip::ArchiveReader::open_file(fabric_jar());
  EXPECT_FALSE(archive.find("quorvex-args.json"));
  // The rebuilt jar has no args file, so only the manifest and the properties file follow the
  // copies.
  EXPECT_EQ(archive.size(), embedded_names_without_manifest().size() + 2);
  // A single entry in the root means the old jar was replaced and no temporary file was left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

TEST_F(LauncherJarTest, PathOutsideTheServerRootFailsAndKeepsTheEarlierJar) {
  create_fabric_with_vrel();
  const std::string before = read_file(fabric_jar());
  // Cases are a library outside the root, a vrel jar outside it, and a relative library path.
  const std::vector<std::pair<std::vector<fs::path>, std::optional<fs::path>>> cases = {
      {{lib("libraries/a.jar"), dir_.path() / "elsewhere/b.jar"}, std::nullopt},
      {{lib("libraries/a.jar")}, dir_.path() / "vrel.jar"},
      {{"libraries/relative.jar"}, std::nullopt},
  };
  for (const auto& [paths, vrel] : cases) {
    SCOPED_TRACE(paths.back().string());
    try {
      create_launcher_jar(game("1.2.5"), root(), LoaderType::Fabric, "Main", FABRIC_LAUNCHER, paths,
                          vrel, {});
      ADD_FAILURE() << "no error";
    } catch (const InstallerError& error) {
      EXPECT_THAT(error.message, StartsWith("prefix not found"));
    }
    // The refusal comes before the earlier jar is touched.
    EXPECT_EQ(read_file(fabric_jar()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
  }
}

// Each of these ends up on a line of the manifest or the properties file, where a line break
// would add an attribute of the server's choosing.
TEST_F(LauncherJarTest, ALineBreakInAValueFailsAndKeepsTheEarlierJar) {
  create_fabric_with_vrel();
  const std::string before = read_file(fabric_jar());
  struct Case {
    std::string game_id, main_class, launcher_class, library, shown;
  };
  // Each case puts a line break in one value: game id, main class, launcher class or library;
  // `shown` is the escaped text the message is expected to quote, with the library relative to the
  // root.
  const std::vector<Case> cases = {
      {"1.2.5\r\nMain-Class: evil", "Main", FABRIC_LAUNCHER, "a.jar",
       R"("1.2.5\r\nMain-Class: evil")"},
      {"1.2.5", "Main\nlaunch.evil=1", FABRIC_LAUNCHER, "a.jar", R"("Main\nlaunch.evil=1")"},
      {"1.2.5", "Main", "Launcher\rX", "a.jar", R"("Launcher\rX")"},
      {"1.2.5", "Main", FABRIC_LAUNCHER, "a\nb.jar", R"("libraries/a\nb.jar")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_THAT(testing_support::error_text([&] {
                  create_launcher_jar(game(c.game_id), root(), LoaderType::Fabric, c.main_class,
                                      c.launcher_class, {lib("libraries/" + c.library)},
                                      std::nullopt, {});
                }),
                HasSubstr(c.shown + " in remote data: it holds a control character"));
    EXPECT_EQ(read_file(fabric_jar()), before);
  }
}

TEST_F(LauncherJarTest, AJarThatCannotBeWrittenWholeKeepsTheEarlierJar) {
  create_fabric_with_vrel();
  const std::string before = read_file(fabric_jar());
  {
    // Writing past half the earlier jar's size fails, so the new jar cannot be finished and the
    // expected error is EFBIG's message.
    testing_support::FileSizeLimit limit(before.size() / 2);
    try {
      create_fabric_with_vrel();
      ADD_FAILURE() << "no error";
    } catch (const InstallerError& error) {
      EXPECT_EQ(error.message, "Could not write " + fabric_jar().string() + ": " +
                                   std::error_code(EFBIG, std::system_category()).message());
    }
  }
  EXPECT_EQ(read_file(fabric_jar()), before);
  // The partly written file is removed along with keeping the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

TEST(SplitArtifact, BuildsTheMavenPath) {
  // Group dots become slashes, then artifact, version and artifact-version.jar follow; anything
  // after the third colon stays in the version, and an empty version still gives a path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"net.fabricmc:fabric-loader:0.16.0",
       "net/fabricmc/fabric-loader/0.16.0/fabric-loader-0.16.0.jar"},
      {"org.ow2.asm:asm:9.7.1", "org/ow2/asm/asm/9.7.1/asm-9.7.1.jar"},
      {"g:a:1:natives-linux", "g/a/1:natives-linux/a-1:natives-linux.jar"},
      {"a.b.c:d:", "a/b/c/d//d-.jar"},
  };
  for (const auto& [coordinates, path] : cases) {
    EXPECT_EQ(split_artifact(coordinates), path) << coordinates;
  }
}

TEST(SplitArtifact, RefusesFewerThanThreeParts) {
  for (const char* coordinates : {"", "net.fabricmc", "net.fabricmc:fabric-loader"}) {
    EXPECT_THROW(split_artifact(coordinates), InstallerError) << coordinates;
  }
}

TEST(WrapManifestLine, BreaksAfterEverySeventySecondCharacter) {
  const std::string a70(70, 'a'), a71(71, 'a'), a72(72, 'a');
  // Each case's wrapped form ends in a break whenever the line reaches a 72-character boundary,
  // even with nothing after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {a71, a71},
      {a72, a72 + "\r\n "},
      {a72 + "b", a72 + "\r\n b"},
      {a72 + a71, a72 + "\r\n " + a71 + "\r\n "},
      {a72 + a70 + "b" + "c", a72 + "\r\n " + a70 + "b\r\n c"},
      // A space on the break is kept twice: readers may drop the one that ends a line.
      {a71 + " b", a71 + " \r\n  b"},
      {a72 + a70 + " b", a72 + "\r\n " + a70 + " \r\n  b"},
      // Characters count, not bytes.
      {a71 + "\xC3\xA9" + "b", a71 + "\xC3\xA9\r\n b"},
      {a70 + "\xE6\x97\xA5\xE6\x9C\xAC" + "x", a70 + "\xE6\x97\xA5\xE6\x9C\xAC\r\n x"},
      {a71 + "\xF0\x9F\x98\x80", a71 + "\xF0\x9F\x98\x80\r\n "},
  };
  for (const auto& [line, wrapped] : cases) {
    EXPECT_EQ(wrap_manifest_line(line), wrapped) << line.size() << " bytes: " << line;
  }
}

// The fixture is reused so the tests can build a real launcher jar to read.
class ReadManifestAttributeTest : public LauncherJarTest {};

TEST_F(ReadManifestAttributeTest, ReadsAttributesOfALauncherJar) {
  create_fabric_with_vrel();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Minecraft-Version", "1.2.5"},
      {"Main-Class", "net.quorvexmc.server_launcher.ServerLauncher"},
      {"Multi-Release", "true"},
      // Continuation lines are not joined.
      {"Class-Path", "libraries/a/b/1/b-1.jar libraries/c/d/2/d-2.jar libraries/ne"},
  };
  for (const auto& [attribute, value] : cases) {
    EXPECT_EQ(read_jar_manifest_attribute(fabric_jar(), attribute), value) << attribute;
  }
  const std::string before = read_file(fabric_jar());
  // A failed lookup leaves the jar unchanged.
  EXPECT_THROW(read_jar_manifest_attribute(fabric_jar(), "Nope"), InstallerError);
  EXPECT_EQ(read_file(fabric_jar()), before);
}

// Returns a marker text when no error is raised, so EXPECT_EQ reports it against the expected
// message.
std::string error_of(const fs::path& jar, std::string_view attribute) {
  try {
    read_jar_manifest_attribute(jar, attribute);
  } catch (const InstallerError& error) {
    return error.message;
  }
  return "<no error>";
}

// The manifest entry's CRC in both its headers, so the entry still inflates but fails its check.
void corrupt_manifest_crc(const fs::path& jar) {
  std::string bytes = read_file(jar);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (const StoredEntry& entry : stored_entries(std::span(data, bytes.size()))) {
    if (entry.name != "META-INF/MANIFEST.MF") continue;
    const std::string crc(reinterpret_cast<const char*>(&entry.crc), 4);
    // Every copy of the four CRC bytes in the file is altered, which reaches the local header and
    // the central directory record alike; the search resumes four bytes past each hit.
    for (std::size_t at = bytes.find(crc); at != std::string::npos; at = bytes.find(crc, at + 4)) {
      // XOR with a nonzero byte always changes the byte, so the stored CRC no longer matches.
      bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    }
  }
  write_file(jar, bytes);
}

TEST_F(ReadManifestAttributeTest, FailuresNameTheirCause) {
  create_fabric_with_vrel();
  const fs::path corrupted = dir_.path() / "corrupted.jar";
  fs::copy_file(fabric_jar(), corrupted);
  corrupt_manifest_crc(corrupted);
  const fs::path not_zip = dir_.path() / "not-a-zip.jar";
  // Plain text of this length is read as an archive and fails as one, not as a short file.
  write_file(not_zip, "this is plain text, long enough to be looked at as an archive");
  const fs::path no_manifest = dir_.path() / "no-manifest.jar";
  {
    // An archive holding a single empty file and no manifest; finish() completes it before it is
    // read.
    actions::zip::ArchiveWriter writer(no_manifest);
    writer.add_file("a.txt", std::span<const unsigned char>(), {});
    writer.finish();
  }

  const fs::path fifo = dir_.path() / "fifo.jar";
  // A FIFO with no writer would block an open for reading, which the last case relies on.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto unreadable = [](const fs::path& jar, std::string_view cause) {
    return "Could not read the manifest of " + jar.string() + ": " + std::string(cause);
  };

  // The attribute name is matched case-sensitively, so "minecraft-version" is not found; the last
  // four causes tell a missing manifest entry from a missing file, a directory and a FIFO.
  const std::vector<std::tuple<fs::path, std::string, std::string>> cases = {
      {fabric_jar(), "Nope", "Couldn't find 'Nope' attribute in jar manifest!"},
      {fabric_jar(), "minecraft-version",
       "Couldn't find 'minecraft-version' attribute in jar manifest!"},
      {corrupted, "Minecraft-Version", unreadable(corrupted, "Invalid checksum")},
      {not_zip, "Main-Class", unreadable(not_zip, "Not a zip archive")},
      {no_manifest, "Main-Class", unreadable(no_manifest, "No such file")},
      {dir_.path() / "missing.jar", "Main-Class",
       unreadable(dir_.path() / "missing.jar", "No such file or directory")},
      {root(), "Main-Class", unreadable(root(), "Is a directory")},
      // Refused at once, without waiting for a writer.
      {fifo, "Main-Class", unreadable(fifo, "Not a regular file")},
  };
  for (const auto& [jar, attribute, message] : cases) {
    EXPECT_EQ(error_of(jar, attribute), message) << jar.filename() << " " << attribute;
  }
}

// The peak of this process's resident memory, in KiB, since it was last reset.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmHWM:   1234 kB"; stol skips the leading spaces and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// How much the peak of resident memory rises while `step` runs, in KiB, measured in a child
// process so that nothing this process holds counts.
long peak_rise_kib(const std::function<void()>& step) {
  // The child's result comes back through this pipe as the raw bytes of one long.
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Writing 5 to clear_refs resets the kernel's peak resident memory figure, so the peak then
    // starts from the child's current use.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_resident_kib();
    try {
      // A throwing step ends the child with status 3, so no result is written and the parent
      // reports -1.
      step();
    } catch (...) {
      ::_exit(3);
    }
    const long rise = peak_resident_kib() - before;
    // _exit leaves at once without running the parent's exit handlers or flushing its buffered
    // output a second time.
    if (::write(channel[1], &rise, sizeof rise) != sizeof rise) ::_exit(1);
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent's write end was closed just above, so once the child exits the read sees end of
  // file instead of blocking, and rise stays -1 when nothing was sent.
  long rise = -1;
  if (::read(channel[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return rise;
}

// A loader jar of hundreds of MiB is read through its central directory, never held whole.
TEST_F(ReadManifestAttributeTest, ALargeJarIsNotReadIntoMemory) {
  const fs::path jar = dir_.path() / "large-loader.jar";
  // 600 million bytes of filler: reading the file whole would raise the peak far beyond the 16 MiB
  // allowed below.
  constexpr std::uint32_t FILLER = 600'000'000;
  testing_support::write_jar(
      jar,
      {{"filler.bin", "", FILLER},
       {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nMain-Class: org.example.Main\r\n\r\n"}});
  // The filler is stored at full size, so the file really is as large as the test needs.
  ASSERT_GT(fs::file_size(jar), FILLER);

  const long rise = peak_rise_kib([&] {
    // A wrong value ends the child with status 2 and no result, which the assertion below reports
    // as the manifest not being read.
    if (read_jar_manifest_attribute(jar, "Main-Class") != "org.example.Main") ::_exit(2);
  });
  ASSERT_GE(rise, 0) << "the manifest was not read";
  EXPECT_LT(rise, 16 * 1024) << "KiB of resident memory for a jar of " << FILLER << " bytes";
}

// Java's own JAR reader must read the manifest back as written, continuation lines joined.
TEST_F(LauncherJarTest, JavaReadsTheManifestBack) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string class_path;  // as a JAR reader sees it
  };
  // "libraries/" and ".jar" take 14 characters, so the path is exactly `length` long; with the 12
  // characters of "Class-Path: ", lengths 59, 60 and 61 give lines of 71, 72 and 73.
  const auto path_of = [](std::size_t length) {
    return "libraries/" + std::string(length - 14, 'x') + ".jar";
  };
  const std::vector<Case> cases = {
      {"line71", {path_of(59)}, path_of(59)},
      {"line72", {path_of(60)}, path_of(60)},
      {"line73", {path_of(61)}, path_of(61)},
      {"line200",
       {path_of(46), path_of(46), path_of(46), path_of(47)},
       path_of(46) + " " + path_of(46) + " " + path_of(46) + " " + path_of(47)},
      {"space_on_break", {path_of(59), "libraries/b.jar"}, path_of(59) + "  libraries/b.jar"},
  };
  // An 80-character launcher class makes the Main-Class line wrap as well.
  const std::string long_class(80, 'c');
  std::vector<std::string> argv = {
      "java", std::string(QUORVEX_SOURCE_DIR) + "/tests/unit/launcher_jar/ManifestProbe.java"};
  for (const Case& c : cases) {
    const fs::path folder = root() / c.name;
    std::vector<fs::path> paths;
    for (const std::string& path : c.paths) paths.push_back(folder / path);
    create_launcher_jar(game("1.21." + c.name), folder, LoaderType::Quilt, "", long_class, paths,
                        std::nullopt, {});
    argv.push_back((folder / "quilt-server-launch.jar").string());
  }
  const testing_support::Captured run = run_captured(argv, {.merge_stderr = true});
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // The probe prints one line per jar: main class, class path and game version, split by "|".
    expected.push_back(long_class + "|" + c.class_path + "|1.21." + c.name);
  }
  std::vector<std::string> lines;
  // Only text ended by a newline becomes a line; a trailing piece without one is dropped.
  for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(run.out.substr(start, end - start));
  }
  EXPECT_THAT(lines, ElementsAreArray(expected)) << run.out;
}

TEST_F(LauncherJarTest, UnzipFindsNoError) {
  create_fabric_with_vrel();
  // unzip -t inflates every entry and checks it against its CRC.
  const testing_support::Captured run =
      run_captured({"unzip", "-t", fabric_jar().string()}, {.merge_stderr = true});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("No errors detected"));
}

}  // namespace
