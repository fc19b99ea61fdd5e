#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "actions/client.hpp"
#include "embedded/icon.hpp"
#include "errors.hpp"
#include "i18n/i18n.hpp"
#include "json.hpp"

namespace actions::client {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

InstallerError message_error(std::string_view key) {
  return InstallerError::from_message(i18n::translate(key));
}

InstallerError last_io_error() {
  return InstallerError::from_io_error(std::error_code(errno, std::system_category()));
}

bool can_report_on(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

fs::path choose_profiles_file(const fs::path& launcher_folder) {
  for (const char* name : {"launcher_profiles_microsoft_store.json", "launcher_profiles.json"}) {
    fs::path candidate = launcher_folder / name;
    if (can_report_on(candidate)) return candidate;
  }
  throw message_error("client.error.could_not_find_launcher_profiles_json");
}

bool is_utf8(std::string_view text) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char lead = byte(i);
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xc2 && lead <= 0xdf ? 2
                         : lead >= 0xe0 && lead <= 0xef ? 3
                         : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                        : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = byte(i + k);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) return false;
    }
    i += length;
  }
  return true;
}

std::string read_profiles_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!in.is_open() || in.bad() || !is_utf8(text)) {
    throw message_error("client.error.failed_to_read_launcher_profiles_json");
  }
  return text;
}

Json parse_profiles(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const Json::exception&) {
    throw message_error("client.error.failed_to_parse_launcher_profiles_json");
  }
}

std::string profile_name(std::uint32_t generation, net::meta::LoaderType loader_type,
                         std::string_view game_version) {
  return fmt::format("Quorvex Gen{} {} {}", generation, net::meta::display_name(loader_type),
                     game_version);
}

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

// The file holds every profile of the user: it is replaced by a rename, so that a failed
// write leaves the old content whole. A symbolic link keeps pointing at the file it named.
void replace_file(const fs::path& path, const std::string& content) {
  std::error_code error;
  fs::path target = fs::canonical(path, error);
  if (error) throw InstallerError::from_io_error(error);
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"));
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw last_io_error();
  auto fail = [&]() {
    InstallerError failure = last_io_error();
    ::close(fd);
    ::unlink(temporary.c_str());
    return failure;
  };
  struct stat old;
  if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) throw fail();
  for (std::size_t written = 0; written < content.size();) {
    ssize_t got = ::write(fd, content.data() + written, content.size() - written);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw fail();
    written += static_cast<std::size_t>(got);
  }
  if (::fsync(fd) != 0) throw fail();
  if (::close(fd) != 0) {
    InstallerError failure = last_io_error();
    ::unlink(temporary.c_str());
    throw failure;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    InstallerError failure = last_io_error();
    ::unlink(temporary.c_str());
    throw failure;
  }
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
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
  std::string encoded(4 * ((icon.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), icon.data(),
                               static_cast<int>(icon.size()));
  encoded.resize(static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "data:image/png;base64," + encoded;
}

void update_profiles(std::filesystem::path launcher_folder, std::string loader_profile_id,
                     net::manifest::MinecraftVersion game_version,
                     net::meta::LoaderType loader_type, std::uint32_t generation) {
  fs::path file = choose_profiles_file(launcher_folder);
  Json document = parse_profiles(read_profiles_text(file));
  if (!document.is_object() || !document.contains("profiles")) {
    throw message_error("client.error.invalid_launcher_profiles_json");
  }
  Json& profiles = document["profiles"];
  if (!profiles.is_object()) throw message_error("client.error.profiles_not_an_object");

  std::string name = profile_name(generation, loader_type, game_version.id);
  if (!profiles.contains(name)) {
    profiles[name] = new_profile(name, loader_profile_id);
  } else {
    Json& profile = profiles[name];
    if (!profile.is_object()) {
      throw InstallerError::from_message(
          i18n::translate("client.error.cannot_update_profile", {{"name", name}}));
    }
    profile["lastVersionId"] = loader_profile_id;
  }

  std::string content;
  try {
    content = document.dump();
  } catch (const Json::exception& error) {
    throw InstallerError::from_json_error(error);
  }
  replace_file(file, content);
}

}  // namespace actions::client
