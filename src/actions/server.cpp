/*
 * Installs a loader server into a folder: the folder is created if needed and resolved, earlier
 * loader caches are removed, and the loader's server launch JSON supplies launch classes, JVM
 * arguments and libraries. Every library, plus the Vrel jar when requested, is queued in one
 * DownloadBatch and collected with progress rising from 0.2 to 0.7, then 0.8. When the list holds
 * the Fabric loader, that jar's manifest Main-Class becomes the launcher class. server.jar is
 * downloaded next when asked for, and the launcher jar is made last from the collected paths.
 */
#include "actions/server.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "actions/launcher_jar.hpp"
#include "actions/paths.hpp"
#include "actions/rules.hpp"
#include "actions/server_run.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "net/download_batch.hpp"
#include "net/http.hpp"
#include "net/maven.hpp"
#include "platform/files.hpp"
#include "text/excerpt.hpp"
#include "text/utf8.hpp"

namespace actions::server {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Matched as a substring of library names to find the Fabric loader jar.
constexpr std::string_view FABRIC_LOADER_COORDINATES = "net.fabricmc:fabric-loader:";

void send(const ProgressSender& progress, float fraction, std::string message) {
  progress.send(ProgressUpdate{fraction, std::move(message)});
}

// Shared by the start and finish messages; the destination is the folder as given, not the
// resolved root.
std::vector<i18n::Arg> installation_args(const InstallationRequest& request) {
  return {{"version", request.game_version.id},
          {"loader", net::meta::display_name(request.loader_type)},
          {"loader_version", request.loader_version.version},
          {"destination", request.folder.string()}};
}

// The library's path below the libraries folder; refuses names that have none or whose path
// would lead out of that folder.
std::string library_path(std::string_view name) {
  const auto first = name.find(':');
  // At least two ':' are required, as in "g:a:v"; "g:a" is refused before split_artifact sees it.
  if (first == std::string_view::npos || name.find(':', first + 1) == std::string_view::npos) {
    throw InstallerError(
        fmt::format("Library name \"{}\" is not a Maven coordinate of group, artifact and version",
                    excerpt::of(name)));
  }
  std::string path = split_artifact(name);
  try {
    // The path is built from a remote name, so it is checked to stay below the libraries folder
    // before being joined to it; the check's message is wrapped with the library name.
    paths::check_relative(path);
  } catch (const InstallerError& error) {
    throw InstallerError(
        fmt::format("Library \"{}\" cannot be stored: {}", excerpt::of(name), error.message));
  }
  return path;
}

// Repository URLs of launch JSONs end with '/'; one without it still names a folder, not a
// prefix of the artifact's group.
std::string join_url(std::string_view base, std::string_view path) {
  std::string url(base);
  // Base "repo" and path "g/a/1/a-1.jar" give "repo/g/a/1/a-1.jar", as does base "repo/"; an empty
  // base gives "/g/a/1/a-1.jar".
  if (url.empty() || url.back() != '/') url += '/';
  url += path;
  return url;
}

void create_server_folder(const fs::path& server_folder) {
  std::error_code error;
  const fs::file_status status = fs::status(server_folder, error);
  // An existing path of any kind is left alone; a failed status check falls through to
  // create_folders.
  if (!error && fs::exists(status)) return;
  platform::files::create_folders(server_folder);
}

fs::path canonical_root(const fs::path& server_folder) {
  std::error_code error;
  fs::path root = fs::canonical(server_folder, error);
  if (error) throw InstallerError::from_io_error(error).about("resolve", server_folder);
  return root;
}

// Data of an earlier loader run that would confuse the loader installed now.
void remove_loader_caches(const fs::path& server_root) {
  // Both names are removed, whichever loader is installed now.
  for (const char* name : {".fabric", ".quilt"}) {
    const fs::path cache = server_root / name;
    std::error_code error;
    // symlink_status, so a symlink with a cache's name counts as present even when its target is
    // missing, and remove_all removes the link itself rather than following it.
    if (!fs::exists(fs::symlink_status(cache, error))) continue;
    logging::debug(logging::FILES, "Removing {}", excerpt::of(cache.native()));
    fs::remove_all(cache, error);
    if (error) throw InstallerError::from_io_error(error).about("remove", cache);
  }
}

struct LaunchClasses {
  std::string main_class;
  std::string launcher_class;
};

// Loaders with a server_launcher_class keep the JSON's class as main_class and launch through
// their own class; the others leave main_class empty and use the JSON's class as the launcher
// class.
LaunchClasses launch_classes(const Json& launch_json, net::meta::LoaderType loader_type) {
  const net::meta::Loader& loader = net::meta::loader(loader_type);
  const auto entry = launch_json.find(loader.launch_class_key);
  if (entry == launch_json.end() || !entry->is_string()) {
    throw i18n::translated_error("server.error.could_not_find_main_class_entry");
  }
  if (!loader.server_launcher_class.empty()) {
    return {entry->get<std::string>(), std::string(loader.server_launcher_class)};
  }
  return {std::string(), entry->get<std::string>()};
}

// Only string entries are kept, so rule-bound objects and other values are dropped; a missing or
// malformed list gives no arguments rather than an error.
std::vector<std::string> jvm_arguments(const Json& launch_json) {
  std::vector<std::string> arguments;
  const auto object = launch_json.find("arguments");
  if (object == launch_json.end() || !object->is_object()) return arguments;
  const auto jvm = object->find("jvm");
  if (jvm == object->end() || !jvm->is_array()) return arguments;
  for (const auto& item : *jvm) {
    if (item.is_string()) arguments.push_back(item.get<std::string>());
  }
  return arguments;
}

// The pointer refers into `entry`, so it lives only as long as that JSON.
const std::string* string_member(const Json& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  const auto member = entry.find(key);
  if (member == entry.end() || !member->is_string()) return nullptr;
  return member->get_ptr<const std::string*>();
}

std::string download_message(const fs::path& path, std::size_t num, std::size_t lib_count) {
  const std::string file_name =
      path.has_filename() ? utf8::to_lossy(path.filename().native()) : "??.jar";
  return i18n::translate("server.info.downloaded_library",
                         {{"name", file_name}, {"num", num}, {"lib_count", lib_count}});
}

float download_fraction(std::size_t num, std::size_t count) {
  // Spans 0.2 to 0.7: with count 4, the first download reports 0.325 and the last 0.7. It is
  // called only after at least one download has finished, so count is not zero here.
  return static_cast<float>(num) / static_cast<float>(count) * 0.5f + 0.2f;
}

// A launcher jar names the game version that server.jar holds; once server.jar is another
// version's, a launcher jar made for an older one would start the wrong game.
void remove_launcher_jars_of_other_versions(const fs::path& server_root,
                                            std::string_view game_version_id) {
  // Checks every known loader's launcher jar, not only the one being installed.
  for (const net::meta::Loader& loader : net::meta::LOADERS) {
    const fs::path jar = server_root / rules::launcher_jar_name(loader.type);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(jar, error);
    // Only regular files and symlinks are considered; a folder of that name, a missing file or a
    // failed status check is skipped.
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) continue;
    if (is_made_for(jar, game_version_id)) continue;
    fs::remove(jar, error);
    if (error) throw InstallerError::from_io_error(error).about("remove", jar);
  }
}

void download_server_jar(const net::manifest::MinecraftVersion& game_version,
                         const fs::path& server_root) {
  const auto details = net::manifest::fetch_version_details(game_version);
  if (!details.downloads.server) {
    throw i18n::translated_error("manifest.error.no_download_for_version", {{"side", "server"}});
  }
  const auto& record = *details.downloads.server;
  // Size, SHA-1 and the zip check come from the version details; the callback removes launcher
  // jars made for other versions.
  net::download_file(record.url, server_root / "server.jar",
                     {.size = record.size, .sha1 = record.sha1, .zip_archive = true},
                     [&] { remove_launcher_jars_of_other_versions(server_root, game_version.id); });
}

struct LibraryDownload {
  std::string url;
  fs::path target;
  net::ExpectedFile expected;
};

// What the launch JSON records of a library, where its entry records it; a library is a jar.
net::ExpectedFile expected_library(const Json& library) {
  // A field stays unset when the entry lacks it or holds another type, so a negative or fractional
  // size is ignored.
  net::ExpectedFile expected{.zip_archive = true};
  if (const auto size = library.find("size"); size != library.end() && size->is_number_unsigned())
    expected.size = size->get<std::uint64_t>();
  if (const std::string* sha1 = string_member(library, "sha1")) expected.sha1 = *sha1;
  if (const std::string* sha256 = string_member(library, "sha256")) expected.sha256 = *sha256;
  return expected;
}

LibraryDownload library_download(const fs::path& libraries, std::string_view name,
                                 std::string_view url, net::ExpectedFile expected) {
  const std::string path = library_path(name);
  // The URL and the local target share the same checked relative path.
  return {join_url(url, path), libraries / path, std::move(expected)};
}

InstallerError library_failed(const InstallerError& error) {
  return i18n::translated_error("server.error.library_failed", {{"error", error.message}});
}

// The next download of the batch that ended: its path, or the installation's error for it.
std::optional<fs::path> next_download(net::DownloadBatch& downloads) {
  // An InstallerError becomes the library failure message; any other standard exception becomes
  // the failure of the libraries as a whole, carrying its what() text.
  try {
    return downloads.next();
  } catch (const InstallerError& error) {
    throw library_failed(error);
  } catch (const std::exception& error) {
    throw i18n::translated_error("server.error.libraries_failed", {{"error", error.what()}});
  }
}

const Json& library_entries(const Json& launch_json) {
  const auto entry = launch_json.find("libraries");
  if (entry == launch_json.end() || !entry->is_array()) {
    throw i18n::translated_error("server.error.no_libraries");
  }
  return *entry;
}

// Starts a download of each library in `library_list` into `libraries`. Yields the name of the
// Fabric loader's library when the list has one (the last such name), whose jar names the
// launcher class.
std::optional<std::string> add_library_downloads(net::DownloadBatch& downloads,
                                                 const Json& library_list,
                                                 const fs::path& libraries) {
  std::optional<std::string> fabric_loader_name;
  for (const auto& library : library_list) {
    const std::string* name = string_member(library, "name");
    // Every entry needs both a name and a URL; the first entry missing either stops the
    // installation.
    if (!name) throw i18n::translated_error("server.error.no_library_name");
    const std::string* url = string_member(library, "url");
    if (!url) throw i18n::translated_error("server.error.no_library_url");
    // Later matches overwrite earlier ones, so the last library containing the coordinates wins.
    if (name->find(FABRIC_LOADER_COORDINATES) != std::string::npos) fabric_loader_name = *name;
    try {
      LibraryDownload download =
          library_download(libraries, *name, *url, expected_library(library));
      downloads.add(std::move(download.url), std::move(download.target),
                    std::move(download.expected));
    } catch (const InstallerError& error) {
      throw library_failed(error);
    }
  }
  return fabric_loader_name;
}

// Starts the download of the latest Vrel jar beside the libraries; yields its path.
fs::path add_vrel_download(net::DownloadBatch& downloads, const fs::path& libraries) {
  // The version becomes part of a single checked component, so a version containing '/' or a
  // control character is refused.
  const std::string version = net::maven::get_latest_version("vrel").version;
  fs::path jar =
      paths::join_component(libraries / "net/quorvexmc/vrel", "vrel-" + version + ".jar");
  // The URL comes from a separate latest-release lookup; only the file name uses `version` from
  // above.
  downloads.add(net::maven::latest_release_url("vrel"), jar, {.zip_archive = true});
  return jar;
}

// Takes the batch's downloads as they end, reporting each as one of `count`; yields their paths
// in that order.
std::vector<fs::path> take_downloads(net::DownloadBatch& downloads, std::size_t count,
                                     const ProgressSender& progress) {
  std::vector<fs::path> downloaded_paths;
  while (std::optional<fs::path> finished = next_download(downloads)) {
    downloaded_paths.push_back(std::move(*finished));
    const std::size_t num = downloaded_paths.size();
    send(progress, download_fraction(num, count),
         download_message(downloaded_paths.back(), num, count));
  }
  send(progress, 0.8f,
       i18n::translate("server.info.downloaded_libraries",
                       {{"lib_count", downloaded_paths.size()}}));
  return downloaded_paths;
}

}  // namespace

void install_path(const InstallationRequest& request, const Options& options,
                  const ProgressSender& progress) {
  create_server_folder(request.folder);
  send(progress, 0.1f,
       i18n::translate("server.info.starting_installation", installation_args(request)));
  const fs::path server_root = canonical_root(request.folder);
  // Runs before anything is fetched, so an earlier loader's data is removed even if this
  // installation fails later.
  remove_loader_caches(server_root);

  const Json launch_json =
      net::meta::fetch_launch_json(net::meta::LaunchSide::Server, request.intermediary.version,
                                   request.loader_type, request.loader_version.version,
                                   request.generation)
          .second;
  send(progress, 0.2f, i18n::translate("server.info.installing_libraries"));

  // A non-object reply is refused before any of its members are looked up.
  if (!launch_json.is_object())
    throw i18n::translated_error("server.error.wrong_type_from_endpoint");
  LaunchClasses classes = launch_classes(launch_json, request.loader_type);
  const std::vector<std::string> jvm_args = jvm_arguments(launch_json);
  const Json& library_list = library_entries(launch_json);

  const fs::path libraries = server_root / "libraries";
  // Released on every way out, which cancels the downloads still running.
  net::DownloadBatch downloads;
  const std::optional<std::string> fabric_loader_name =
      add_library_downloads(downloads, library_list, libraries);
  // The library count, plus one for Vrel, is the denominator of the download progress.
  std::size_t count = library_list.size();
  std::optional<fs::path> vrel_jar_path;
  if (request.include_vrel) {
    vrel_jar_path = add_vrel_download(downloads, libraries);
    ++count;
  }
  // Every download must end before the loader jar's manifest is read or the launcher jar is made
  // from the paths.
  const std::vector<fs::path> downloaded_paths = take_downloads(downloads, count, progress);

  if (fabric_loader_name) {
    // Replaces the launcher class from launch_classes with the Main-Class of the Fabric loader
    // jar, read from the same split_artifact path it was downloaded to.
    classes.launcher_class =
        read_jar_manifest_attribute(libraries / split_artifact(*fabric_loader_name), "Main-Class");
  }
  // The launcher jar follows the game's jar, so that a launcher jar for this version is never
  // found beside another version's server.jar, even after a failed or interrupted run.
  if (options.download_minecraft) {
    send(progress, 0.9f, i18n::translate("server.info.downloading_server_jar"));
    download_server_jar(request.game_version, server_root);
  }
  create_launcher_jar(request.game_version, server_root, request.loader_type, classes.main_class,
                      classes.launcher_class, downloaded_paths, vrel_jar_path, jvm_args);
}

void install(InstallationRequest request, Options options, ProgressSender progress) {
  // install_path leaves the final message to this wrapper, so 1.0 is sent only when it returns
  // without throwing.
  install_path(request, options, progress);
  send(progress, 1.0f, i18n::translate("server.info.installed", installation_args(request)));
}

}  // namespace actions::server
