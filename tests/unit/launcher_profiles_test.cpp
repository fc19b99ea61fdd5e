/*
 * Tests that LauncherProfiles::update adds or refreshes one installer profile in a launcher's
 * profiles JSON, and also tests the timestamp and icon helpers whose output it stores. Each
 * fixture test gets its own temporary folder and writes a profiles file. It then calls update with
 * a version id, a game version, a loader and a generation, and reads the file back as
 * order-keeping JSON. The checks cover the key order and content of a new profile, which of two
 * profile files is chosen, and what an existing profile keeps. They also cover how the file is
 * replaced on disk, that each failure leaves the file untouched, and that concurrent updates lose
 * no profile.
 */
#include "actions/launcher_profiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "actions/client.hpp"
#include "core/errors.hpp"
#include "embedded/icon.hpp"
#include "i18n/i18n.hpp"
#include "support/faults.hpp"
#include "support/files.hpp"

namespace {

using testing_support::error_text;

using testing_support::entries_of;
using testing_support::read_file;
using testing_support::write_file;

namespace fs = std::filesystem;
using actions::client::format_timestamp;
using actions::client::LauncherProfiles;
using net::meta::LoaderType;
using testing::ElementsAre;
using testing::MatchesRegex;
using Json = nlohmann::ordered_json;

// Json is the ordered variant, so items() yields keys in file order; tests compare these lists to
// check that update keeps and appends keys in place rather than sorting them.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// A minimal game version: only the id and a "release" type are set, and the id is what ends the
// profile name, as in "1.8.9".
net::manifest::MinecraftVersion game(std::string id) {
  net::manifest::MinecraftVersion version;
  version.id = std::move(id);
  version.type = "release";
  return version;
}

class LauncherProfilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Messages are compared as English text, so the locale is fixed first.
    i18n::set_current_locale("en");
    // The folder name joins the process id and the test name, so separate test processes and
    // separate tests never share a folder; leftovers from an earlier run are removed before it is
    // created.
    dir =
        fs::temp_directory_path() / ("profiles_test_" + std::to_string(getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  Json profiles_in(std::string_view name = "launcher_profiles.json") {
    return Json::parse(read_file(dir / name));
  }

  fs::path dir;
};

TEST(TimestampTest, ShortestFractionAndZuluSuffix) {
  using namespace std::chrono;
  // The base has no fraction; each case adds a sub-second part and expects the shortest of 0, 3, 6
  // or 9 fraction digits that shows it exactly, so 100us gives ".000100" rather than ".000" or
  // nine digits.
  sys_seconds base = sys_days{2024y / 5 / 1} + 10h + 20min + 30s;
  struct Case {
    nanoseconds fraction;
    std::string text;
  };
  std::vector<Case> cases = {
      {0ns, "2024-05-01T10:20:30Z"},
      {123ms, "2024-05-01T10:20:30.123Z"},
      {1ms, "2024-05-01T10:20:30.001Z"},
      {123456us, "2024-05-01T10:20:30.123456Z"},
      {100us + 0ns, "2024-05-01T10:20:30.000100Z"},
      {123456789ns, "2024-05-01T10:20:30.123456789Z"},
      {5ns, "2024-05-01T10:20:30.000000005Z"},
      {999999999ns, "2024-05-01T10:20:30.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(system_clock::time_point(base + c.fraction)), c.text);
  }
  EXPECT_EQ(
      format_timestamp(system_clock::time_point(sys_days{1999y / 12 / 31} + 23h + 59min + 59s)),
      "1999-12-31T23:59:59Z");
  // A time before the epoch is a negative time point, yet the half second still prints as ".500"
  // after 23:59:59 rather than borrowing a second.
  EXPECT_EQ(format_timestamp(
                system_clock::time_point(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms)),
            "1969-12-31T23:59:59.500Z");
}

TEST(IconStringTest, IsTheEmbeddedPngInBase64WithoutPadding) {
  std::string icon = actions::client::get_icon_string();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(icon.starts_with(prefix));
  std::string encoded = icon.substr(prefix.size());
  std::size_t size = resources::ICON_PNG.size();
  std::size_t remainder = size % 3;
  // Base64 without padding: each full 3 bytes take 4 characters and a tail of 1 or 2 bytes takes 2
  // or 3, so a 10-byte input gives 3 * 4 + 2 = 14 characters.
  EXPECT_EQ(encoded.size(), size / 3 * 4 + (remainder == 0 ? 0 : remainder + 1));
  EXPECT_THAT(encoded, MatchesRegex("[A-Za-z0-9+/]*"));

  // EVP_DecodeBlock only takes whole 4-character groups, so '=' is added back: 14 characters get
  // (4 - 2) % 4 = 2, and a length already a multiple of 4 gets none.
  std::string padded = encoded + std::string((4 - encoded.size() % 4) % 4, '=');
  std::vector<unsigned char> decoded(padded.size());
  int length =
      EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                      static_cast<int>(padded.size()));
  ASSERT_GE(length, 0);
  // The decoder counts padded positions as output bytes, so the number of added '=' is taken off:
  // 16 characters decode to 12, minus 2 leaves the 10 original bytes.
  decoded.resize(static_cast<std::size_t>(length) - (padded.size() - encoded.size()));
  EXPECT_EQ(decoded,
            std::vector<unsigned char>(resources::ICON_PNG.begin(), resources::ICON_PNG.end()));
  // A PNG of 512 by 512 pixels: the signature, then the IHDR chunk's width and height.
  ASSERT_GE(decoded.size(), 24u);
  // The PNG signature has one non-letter byte followed by the letters "PNG" at offsets 1 to 3.
  EXPECT_EQ(std::string(decoded.begin() + 1, decoded.begin() + 4), "PNG");
  // Reads four bytes at an offset as one big-endian number, the byte order PNG uses for chunk
  // fields.
  auto be32 = [&](std::size_t at) {
    return decoded[at] << 24 | decoded[at + 1] << 16 | decoded[at + 2] << 8 | decoded[at + 3];
  };
  EXPECT_EQ(be32(16), 512);
  EXPECT_EQ(be32(20), 512);
}

TEST_F(LauncherProfilesTest, NewProfileHasItsKeysInOrder) {
  // The unrelated "settings" key after "profiles" must stay where it is once the new profile is
  // added.
  write_file(dir / "launcher_profiles.json", R"({"profiles":{},"settings":{"x":1}})");
  // Taken before the update, so each stored timestamp must be at or after it.
  auto before = std::chrono::system_clock::now();
  LauncherProfiles(dir).update("fabric-loader-0.16.0-1.8.9", game("1.8.9"), LoaderType::Fabric, 2);

  Json document = profiles_in();
  EXPECT_THAT(keys_of(document), ElementsAre("profiles", "settings"));
  // The profile name is built from the generation, loader and game id: generation 2, Fabric and
  // "1.8.9" give "... Gen2 Fabric 1.8.9".
  ASSERT_THAT(keys_of(document["profiles"]), ElementsAre("Quorvex Gen2 Fabric 1.8.9"));
  const Json& profile = document["profiles"]["Quorvex Gen2 Fabric 1.8.9"];
  // A new profile gets exactly these six keys in this order, and "icon" holds the same data URL
  // that get_icon_string returns.
  EXPECT_THAT(keys_of(profile),
              ElementsAre("name", "type", "created", "lastUsed", "icon", "lastVersionId"));
  EXPECT_EQ(profile["name"], "Quorvex Gen2 Fabric 1.8.9");
  EXPECT_EQ(profile["type"], "custom");
  EXPECT_EQ(profile["icon"], actions::client::get_icon_string());
  EXPECT_EQ(profile["lastVersionId"], "fabric-loader-0.16.0-1.8.9");
  // Matches format_timestamp output: whole seconds, then optionally 3, 6 or 9 fraction digits,
  // then Z.
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)";
  for (const char* key : {"created", "lastUsed"}) {
    std::string text = profile[key];
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp))) << text;
    // Whole seconds compare as text; a fraction would not ('.' sorts before 'Z').
    EXPECT_GE(text.substr(0, 19), format_timestamp(before).substr(0, 19)) << key;
  }
  EXPECT_LE(profile["created"].get<std::string>(), profile["lastUsed"].get<std::string>());
}

TEST_F(LauncherProfilesTest, MicrosoftStoreFileWinsWhenBothExist) {
  const std::string plain = R"({"profiles":{}})";
  write_file(dir / "launcher_profiles.json", plain);
  write_file(dir / "launcher_profiles_microsoft_store.json", R"({"profiles":{}})");
  LauncherProfiles(dir).update("L", game("1.20.1"), LoaderType::Quilt, 3);
  // Only the second file is written; the plain file must keep its exact bytes, which is why its
  // content is held in a variable.
  EXPECT_EQ(read_file(dir / "launcher_profiles.json"), plain);
  EXPECT_TRUE(profiles_in("launcher_profiles_microsoft_store.json")["profiles"].contains(
      "Quorvex Gen3 Quilt 1.20.1"));
}

TEST_F(LauncherProfilesTest, PrettyFileComesBackCompactWithItsKeyOrder) {
  write_file(dir / "launcher_profiles.json", R"({
  "zeta" : 1,
  "profiles" : {
    "other" : { "type" : "latest-release", "name" : "", "lastVersionId" : "latest-release" },
    "Quorvex Gen2 Fabric 1.8.9" : { "icon" : "Grass", "name" : "mine", "lastVersionId" : "old", "created" : "then" }
  },
  "alpha" : [ 1, 2 ]
}
)");
  // The matching profile already has its own icon, name and created values; update changes only
  // lastVersionId and adds no "lastUsed", and the document comes back without whitespace but with
  // every key, including "zeta" and "alpha", in its original order.
  LauncherProfiles(dir).update("fabric-loader-0.16.0-1.8.9", game("1.8.9"), LoaderType::Fabric, 2);
  EXPECT_EQ(
      read_file(dir / "launcher_profiles.json"),
      R"({"zeta":1,"profiles":{"other":{"type":"latest-release","name":"","lastVersionId":"latest-release"},)"
      R"("Quorvex Gen2 Fabric 1.8.9":{"icon":"Grass","name":"mine","lastVersionId":"fabric-loader-0.16.0-1.8.9",)"
      R"("created":"then"}},"alpha":[1,2]})");
}

TEST_F(LauncherProfilesTest, SecondInstallChangesOnlyLastVersionId) {
  write_file(dir / "launcher_profiles.json", R"({"profiles":{}})");
  LauncherProfiles(dir).update("first", game("1.20.1"), LoaderType::Fabric, 2);
  Json first = profiles_in();
  LauncherProfiles(dir).update("second", game("1.20.1"), LoaderType::Fabric, 2);
  Json second = profiles_in();
  // The expected document is the first result with only lastVersionId swapped, so any other
  // change, such as a refreshed timestamp, makes the dumps differ.
  Json expected = first;
  expected["profiles"]["Quorvex Gen2 Fabric 1.20.1"]["lastVersionId"] = "second";
  EXPECT_EQ(second.dump(), expected.dump());

  // Another loader or another generation is another profile.
  LauncherProfiles(dir).update("q", game("1.20.1"), LoaderType::Quilt, 2);
  LauncherProfiles(dir).update("g3", game("1.20.1"), LoaderType::Fabric, 3);
  // Insertion order shows each new loader or generation appended as its own profile after the
  // earlier ones.
  EXPECT_THAT(keys_of(profiles_in()["profiles"]),
              ElementsAre("Quorvex Gen2 Fabric 1.20.1", "Quorvex Gen2 Quilt 1.20.1",
                          "Quorvex Gen3 Fabric 1.20.1"));
}

TEST_F(LauncherProfilesTest, ExistingProfileWithoutLastVersionIdGetsItLast) {
  write_file(dir / "launcher_profiles.json",
             R"({"profiles":{"Quorvex Gen1 Fabric b1.7.3":{"name":"n","type":"custom"}}})");
  // The existing profile lacks lastVersionId, so it is appended after "name" and "type", and
  // nothing else is added to it.
  LauncherProfiles(dir).update("L", game("b1.7.3"), LoaderType::Fabric, 1);
  EXPECT_EQ(
      read_file(dir / "launcher_profiles.json"),
      R"({"profiles":{"Quorvex Gen1 Fabric b1.7.3":{"name":"n","type":"custom","lastVersionId":"L"}}})");
}

// The file holds all of the user's profiles: it is replaced whole, keeps its mode, and a
// link to it stays a link.
TEST_F(LauncherProfilesTest, FileIsReplacedWholeAndKeepsModeAndLink) {
  fs::create_directories(dir / "real");
  write_file(dir / "real" / "profiles.json", R"({"profiles":{}})");
  ::chmod((dir / "real" / "profiles.json").c_str(), 0640);
  // launcher_profiles.json is a link to a file in another folder; update must write through to
  // that target rather than put a plain file in place of the link.
  fs::create_symlink(dir / "real" / "profiles.json", dir / "launcher_profiles.json");
  LauncherProfiles(dir).update("L", game("1.2.5"), LoaderType::Fabric, 2);

  EXPECT_TRUE(fs::is_symlink(dir / "launcher_profiles.json"));
  EXPECT_TRUE(profiles_in()["profiles"].contains("Quorvex Gen2 Fabric 1.2.5"));
  struct stat info;
  ASSERT_EQ(::stat((dir / "real" / "profiles.json").c_str(), &info), 0);
  // The replaced target must carry the mode 0640 it had before the update.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // The target's folder must hold only the file afterwards, so nothing written beside it during
  // the update is left behind.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "real"))
    left.push_back(entry.path().filename());
  EXPECT_THAT(left, ElementsAre("profiles.json"));
}

TEST_F(LauncherProfilesTest, FailuresLeaveTheFileAsItWas) {
  struct Case {
    std::string content;  // empty: no profile file at all
    std::string message;
  };
  // Cases: a missing file; a key with a 0xff byte, which is not valid UTF-8; a 16 << 20 byte
  // string value, 16 MiB; truncated JSON; a top level that is not an object or lacks "profiles";
  // "profiles" of the wrong type; and the installer's own profile of the wrong type.
  std::vector<Case> cases = {
      {"", "Could not find a launcher_profiles json!"},
      {"{\"profiles\":{\"bad\xff\":{}}}", "Failed to read launcher_profiles.json"},
      // Past the most that is read: its value would not fit in a small machine's memory.
      {R"({"profiles":{},"x":")" + std::string(16 << 20, 'a') + R"("})",
       "Failed to read launcher_profiles.json"},
      {"{\"profiles\":", "Failed to parse launcher_profiles.json json"},
      {"[]", "Invalid launcher_profiles.json file!"},
      {R"({"settings":{}})", "Invalid launcher_profiles.json file!"},
      {R"({"profiles":[]})", "\"profiles\" field must be an object"},
      {R"({"profiles":{"Quorvex Gen2 Fabric 1.20.1":"text"}})",
       "Cannot update profile of name Quorvex Gen2 Fabric 1.20.1 because it is not an object!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The previous case's file is removed first, so the empty-content case really has no profiles
    // file.
    fs::remove(dir / "launcher_profiles.json");
    if (!c.content.empty()) write_file(dir / "launcher_profiles.json", c.content);
    EXPECT_EQ(error_text([&] {
                LauncherProfiles(dir).update("L", game("1.20.1"), LoaderType::Fabric, 2);
              }),
              c.message);
    // With content, the file must hold the same bytes after the failure; no file is compared when
    // none was written.
    if (!c.content.empty()) {
      EXPECT_EQ(read_file(dir / "launcher_profiles.json"), c.content);
    }
  }
  // A launcher folder that does not exist gives the same message as a folder without the file.
  EXPECT_THAT(error_text([&] {
                LauncherProfiles(dir / "missing").update("L", game("1"), LoaderType::Fabric, 2);
              }),
              "Could not find a launcher_profiles json!");
}

// An account id other than this process's; tests chown files to it and run update under it.
constexpr uid_t USER = 1234;
constexpr auto READ_FAILURE = "Failed to read launcher_profiles.json";
constexpr auto READ_ONLY = "Cannot update launcher_profiles.json because it is read-only!";
// The starting file for the guard cases: one unrelated profile, 37 bytes long.
constexpr auto PROFILES = R"({"profiles":{"mine":{"name":"mine"}}})";

// One way the file can be unusable: arrange builds it at the given path, as_user picks the account
// update runs as, and message is the error text expected.
struct GuardCase {
  const char* label;
  std::function<void(const fs::path& file)> arrange;
  std::optional<uid_t> as_user;  // absent: this process (root)
  std::string message;
};

// Whatever stops the update, the user's file is left exactly as it was and nothing is left
// beside it.
TEST_F(LauncherProfilesTest, AFileThatCannotBeReadOrMayNotBeWrittenIsLeftAlone) {
  const fs::path file = dir / "launcher_profiles.json";
  // Sets owner and group to the same id and then the exact mode; chown to another account needs
  // the root process these tests run as.
  const auto owned_by = [](const fs::path& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const GuardCase cases[] = {
      {"a folder in its place", [](const fs::path& path) { fs::create_directories(path / "x"); },
       std::nullopt, READ_FAILURE},
      {"unreadable for the user",
       [&](const fs::path& path) {
         write_file(path, PROFILES);
         // Owned by root with mode 0600, so the account update runs as cannot even open it.
         owned_by(path, 0, 0600);
       },
       USER, READ_FAILURE},
      {"read-only, even for root",
       [&](const fs::path& path) {
         write_file(path, PROFILES);
         // Root could write this file anyway, yet update must refuse because no write bit is set.
         owned_by(path, USER, 0444);
       },
       std::nullopt, READ_ONLY},
      {"another user's file in the user's folder",
       [&](const fs::path& path) {
         write_file(path, PROFILES);
         // The folder belongs to the account, but the file inside is root's with 0644, so the
         // account may read it but not write it.
         owned_by(path.parent_path(), USER, 0755);
         owned_by(path, 0, 0644);
       },
       USER, READ_ONLY},
      {"the user's read-only file",
       [&](const fs::path& path) {
         write_file(path, PROFILES);
         owned_by(path.parent_path(), USER, 0755);
         owned_by(path, USER, 0444);
       },
       USER, READ_ONLY},
      // Either would block the read, or fill memory, while the folder locks are held.
      {"a FIFO in its place",
       [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, std::nullopt,
       READ_FAILURE},
      {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
       std::nullopt, READ_FAILURE},
      {"no room for the new content", [](const fs::path& path) { write_file(path, PROFILES); },
       std::nullopt,
       "Could not write " + (dir / "launcher_profiles.json").string() + ": " +
           std::error_code(EFBIG, std::system_category()).message()},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.arrange(file);
    // Only a regular file's bytes are recorded; a folder, a FIFO or a /dev/zero link is not read
    // here, since reading it would fail, block or never end.
    const std::string before = fs::is_regular_file(file) ? read_file(file) : "";
    // Folder listing before the update, compared afterwards to show that no entry was added or
    // left behind.
    const std::vector<std::string> entries = entries_of(dir);
    const auto update = [&] {
      LauncherProfiles(dir).update("L", game("1.20.1"), LoaderType::Fabric, 2);
    };

    if (c.as_user) {
      // run_as_user returns the error text of update run under that account, and empty text on
      // success, as a later test shows.
      EXPECT_EQ(testing_support::run_as_user(*c.as_user, *c.as_user, update), c.message);
    } else if (c.message != READ_FAILURE && c.message != READ_ONLY) {
      // Only the "no room" case reaches this branch: 37 + 10 = 47 bytes lets the original fit but
      // not the larger content with the new profile, so its write fails with EFBIG.
      testing_support::FileSizeLimit limit(std::string_view(PROFILES).size() + 10);
      EXPECT_EQ(error_text(update), c.message);
    } else {
      EXPECT_EQ(error_text(update), c.message);
    }

    EXPECT_EQ(entries_of(dir), entries);
    // Only a regular file is compared; for the folder, FIFO and link cases the listing check above
    // shows nothing changed.
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(read_file(file), before);
    }
  }
}

// Run with sudo on a user's launcher folder, the profile file stays the user's.
TEST_F(LauncherProfilesTest, RootLeavesTheUsersFileTheUsers) {
  const fs::path file = dir / "launcher_profiles.json";
  write_file(file, PROFILES);
  // The file belongs to the other account while root runs the update; afterwards owner, group and
  // mode 0600 must still be that account's.
  ASSERT_EQ(::chown(file.c_str(), USER, USER), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  LauncherProfiles(dir).update("L", game("1.20.1"), LoaderType::Fabric, 2);

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, USER);
  EXPECT_EQ(info.st_gid, USER);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // "mine" stays first and the new profile follows it.
  EXPECT_THAT(keys_of(profiles_in()["profiles"]),
              ElementsAre("mine", "Quorvex Gen2 Fabric 1.20.1"));
}

TEST_F(LauncherProfilesTest, AFolderThatTakesNoNewFileStillGetsItsWritableFileUpdated) {
  const fs::path file = dir / "launcher_profiles.json";
  write_file(file, PROFILES);
  ASSERT_EQ(::chown(file.c_str(), USER, USER), 0);
  ASSERT_EQ(::chown(dir.c_str(), USER, USER), 0);
  // With mode 0555 on its own folder the account can create no new entry there, so update has to
  // change the existing writable file in place.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);

  const std::string error = testing_support::run_as_user(USER, USER, [&] {
    LauncherProfiles(dir).update("L", game("1.20.1"), LoaderType::Fabric, 2);
  });

  EXPECT_EQ(error, "");
  EXPECT_THAT(keys_of(profiles_in()["profiles"]),
              ElementsAre("mine", "Quorvex Gen2 Fabric 1.20.1"));
  // Nothing else appears in the folder, so no extra file was made or left.
  EXPECT_THAT(entries_of(dir), ElementsAre("launcher_profiles.json"));
}

TEST_F(LauncherProfilesTest, ConcurrentUpdatesKeepEveryProfile) {
  write_file(dir / "launcher_profiles.json", PROFILES);
  std::vector<std::string> expected = {"mine"};
  std::vector<std::thread> installers;
  // Twelve threads at once, each adding a profile of a different generation to the same file.
  for (std::uint32_t generation = 1; generation <= 12; ++generation) {
    expected.push_back("Quorvex Gen" + std::to_string(generation) + " Fabric 1.20.1");
    // generation is captured by value because the loop variable moves on before the thread runs;
    // the rest is shared by reference and outlives the threads, which are joined below.
    installers.emplace_back([&, generation] {
      LauncherProfiles(dir).update("L", game("1.20.1"), LoaderType::Fabric, generation);
    });
  }
  for (auto& installer : installers) installer.join();

  std::vector<std::string> keys = keys_of(profiles_in()["profiles"]);
  // Threads finish in any order, so every key after the first is sorted; "mine" existed beforehand
  // and stays first.
  std::sort(keys.begin() + 1, keys.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(keys, expected);
  // Whatever coordinates the threads must leave no file behind in the folder.
  EXPECT_THAT(entries_of(dir), ElementsAre("launcher_profiles.json"));
}

}  // namespace
