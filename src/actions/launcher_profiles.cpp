/*
 * Reads the launcher folder's profile file, checks it, and writes the installed loader's profile
 * back into it. The constructor picks the file, opens it, locks the launcher folder, reads at most
 * 16 MiB of UTF-8 text, parses it, and checks that "profiles" is an object and that the user may
 * write the file. All of this happens before update() is called, so a bad file fails the
 * installation early. update() adds a profile or repoints an existing one, then replaces the whole
 * file. format_timestamp and get_icon_string supply a new profile's time stamps and icon.
 */
#include "actions/launcher_profiles.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "actions/client.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "embedded/icon.hpp"
#include "i18n/i18n.hpp"
#include "platform/files.hpp"
#include "text/json.hpp"
#include "text/strings.hpp"
#include "text/utf8.hpp"

namespace actions::client {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A path whose existence cannot be checked counts as absent, so the next candidate name is tried.
bool can_report_on(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

// When both files exist, the store launcher's file wins. When neither exists, it is an error.
fs::path choose_profiles_file(const fs::path& launcher_folder) {
  for (const char* name : {"launcher_profiles_microsoft_store.json", "launcher_profiles.json"}) {
    fs::path candidate = launcher_folder / name;
    if (can_report_on(candidate)) return candidate;
  }
  throw i18n::translated_error("client.error.could_not_find_launcher_profiles_json");
}

// A failure to open the file reads to the user the same as a failed read.
platform::files::UserFile find_profiles_file(const fs::path& path) {
  try {
    return platform::files::UserFile(path);
  } catch (const InstallerError&) {
    throw i18n::translated_error("client.error.failed_to_read_launcher_profiles_json");
  }
}

// The most of the profile file that is read. Its value takes about six times its size in memory;
// a launcher's own file, icons and all, is below a few MiB.
constexpr std::size_t MAX_PROFILES_FILE_SIZE = 16 * 1024 * 1024;

// Bytes that are not valid UTF-8 get the same read error before any parsing is tried.
std::string read_profiles_text(const platform::files::UserFile& file) {
  std::vector<unsigned char> bytes;
  try {
    bytes = file.read(MAX_PROFILES_FILE_SIZE);
  } catch (const InstallerError&) {
    throw i18n::translated_error("client.error.failed_to_read_launcher_profiles_json");
  }
  std::string text(bytes.begin(), bytes.end());
  if (!utf8::is_valid(text))
    throw i18n::translated_error("client.error.failed_to_read_launcher_profiles_json");
  return text;
}

// Replacing the file by a rename would go past the user's own read-only mark, and as root would
// take the file away from its owner; so a file the user may not write is left alone.
void check_user_may_write(const platform::files::UserFile& file) {
  if (!file.user_may_write()) {
    throw InstallerError(
        fmt::format("Cannot update {} because it is read-only!", file.path().filename().string()));
  }
}

Json parse_profiles(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const InstallerError&) {
    throw i18n::translated_error("client.error.failed_to_parse_launcher_profiles_json");
  }
}

// Each call reads the clock again, so "created" and "lastUsed" of one new profile can differ
// slightly.
std::string current_time() { return format_timestamp(std::chrono::system_clock::now()); }

Json new_profile(const std::string& name, const std::string& loader_profile_id) {
  Json profile = Json::object();
  profile["name"] = name;
  profile["type"] = "custom";
  profile["created"] = current_time();
  profile["lastUsed"] = current_time();
  profile["icon"] = get_icon_string();
  profile["lastVersionId"] = loader_profile_id;
  return profile;
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  // floor, unlike a plain cast, keeps the remainder in [0, 1e9) for times before 1970. With 1.5 s
  // the remainder is 500,000,000 ns, which gives ".500". With 1,234,000 ns it gives ".001234".
  // With no remainder there is no fraction at all.
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanoseconds = static_cast<std::uint32_t>((since_epoch - seconds).count());
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  std::string fraction;
  if (nanoseconds % 1'000'000 == 0 && nanoseconds != 0) {
    fraction = fmt::format(".{:03}", nanoseconds / 1'000'000);
  } else if (nanoseconds % 1'000 == 0 && nanoseconds != 0) {
    fraction = fmt::format(".{:06}", nanoseconds / 1'000);
  } else if (nanoseconds != 0) {
    fraction = fmt::format(".{:09}", nanoseconds);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

std::string get_icon_string() {
  const auto& icon = resources::ICON_PNG;
  // Four characters per started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. A 10-byte icon gets 17 bytes here, and the returned length of 16 excludes the NUL.
  std::string encoded(4 * ((icon.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), icon.data(),
                               static_cast<int>(icon.size()));
  encoded.resize(static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "data:image/png;base64," + encoded;
}

// Members are built in declaration order. file_ is opened first, then the lock is taken, then
// document_ reads file_. The lock is therefore held from the read until update() replaces the
// file.
LauncherProfiles::LauncherProfiles(const std::filesystem::path& launcher_folder)
    // Found once: its links are resolved here, and nothing swapped in later is read or written.
    : file_(find_profiles_file(choose_profiles_file(launcher_folder))),
      lock_(launcher_folder),
      document_(parse_profiles(read_profiles_text(file_))) {
  // Shape errors are raised before the read-only check, so a malformed file is reported as
  // malformed even when it is also read-only.
  if (!document_.is_object() || !document_.contains("profiles")) {
    throw i18n::translated_error("client.error.invalid_launcher_profiles_json");
  }
  if (!document_["profiles"].is_object()) {
    throw i18n::translated_error("client.error.profiles_not_an_object");
  }
  check_user_may_write(file_);
}

void LauncherProfiles::update(const std::string& loader_profile_id,
                              const net::manifest::MinecraftVersion& game_version,
                              net::meta::LoaderType loader_type, std::uint32_t generation) {
  Json& profiles = document_["profiles"];
  std::string name = net::meta::profile_name(generation, loader_type, game_version.id);
  logging::debug(logging::CLIENT, "{} launcher profile {}",
                 profiles.contains(name) ? "Updating" : "Adding", name);
  // An existing entry keeps its name, icon and dates, and only its target version changes. A
  // non-object entry stops the update before the file is touched.
  if (!profiles.contains(name)) {
    profiles[name] = new_profile(name, loader_profile_id);
  } else {
    Json& profile = profiles[name];
    if (!profile.is_object()) {
      throw i18n::translated_error("client.error.cannot_update_profile", {{"name", name}});
    }
    profile["lastVersionId"] = loader_profile_id;
  }

  // The whole parsed document is written back, other profiles and keys included, in their original
  // key order.
  const std::string content = json::dump(document_);
  // The file keeps its links, and is written where it stands when the folder takes no new file.
  file_.replace(strings::bytes_of(content), true);
}

}  // namespace actions::client
