// The server launcher jar: the embedded launcher archive's entries copied raw, the argument
// entry for the embedded launcher, a manifest naming every library, and the Fabric properties.

#include "actions/launcher_jar.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "actions/paths.hpp"
#include "actions/rules.hpp"
#include "actions/server.hpp"
#include "actions/zip.hpp"
#include "core/errors.hpp"
#include "embedded/server_launcher_jar.hpp"
#include "i18n/i18n.hpp"
#include "platform/files.hpp"
#include "text/json.hpp"
#include "text/strings.hpp"
#include "text/utf8.hpp"

namespace actions::server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MANIFEST_ENTRY = "META-INF/MANIFEST.MF";
constexpr std::size_t MANIFEST_LINE_LENGTH = 72;
// libzip's text for a missing entry, so that every missing entry reads alike.
constexpr std::string_view NO_SUCH_ENTRY = "No such file";

const zip::EntryOptions WRITTEN_ENTRY{};

// A manifest is UTF-8; one that is not is refused rather than read as something it does not say.
std::string utf8_text(const std::vector<unsigned char>& bytes) {
  std::string text(strings::text_of(bytes));
  if (!utf8::is_valid(text)) {
    throw InstallerError::from_io_error(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

// White space as C's isspace() knows it, the vertical tab included.
constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

// `path` below `root`, compared component by component as written; '/'-separated.
std::string relative_text(const fs::path& path, const fs::path& root) {
  auto at = path.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++at) {
    // A trailing separator of the root adds an empty component that a path under it lacks.
    if (part->empty() && std::next(part) == root.end()) break;
    if (at == path.end() || *at != *part) throw InstallerError::from_path_prefix_error(path, root);
  }
  std::string text;
  for (; at != path.end(); ++at) {
    if (!text.empty()) text += '/';
    text += at->string();
  }
  return strings::replace_all(std::move(text), "\\", "/");
}

std::string main_attributes(const zip::ArchiveReader& embedded, bool with_vrel,
                            std::string_view launcher_class) {
  if (!with_vrel) {
    return "Manifest-Version: 1.0\r\n" +
           wrap_manifest_line(fmt::format("Main-Class: {}", launcher_class)) + "\r\n";
  }
  const std::optional<std::size_t> index = embedded.find(MANIFEST_ENTRY);
  if (!index) throw InstallerError::from_zip_error(NO_SUCH_ENTRY);
  // Dropping the empty line that closes the embedded main section lets the attributes below
  // join that section.
  return strings::replace_all(utf8_text(embedded.read(*index)), "\n\r\n", "\n");
}

std::string class_path_line(const std::vector<fs::path>& downloaded_paths,
                            const fs::path& server_root) {
  std::string line = "Class-Path: ";
  for (const fs::path& path : downloaded_paths) {
    const std::string entry = relative_text(path, server_root);
    paths::check_line(entry);
    line += entry;
    line += ' ';
  }
  line.erase(line.find_last_not_of(WHITE_SPACE) + 1);
  return wrap_manifest_line(line) + "\r\n";
}

std::string quorvex_args(std::string_view vrel_jar, std::string_view launcher_class,
                         const std::vector<std::string>& jvm_arguments) {
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  args["vrel_jar"] = vrel_jar;
  args["main_class"] = launcher_class;
  args["jvm_args"] = jvm_arguments;
  return json::dump(args);
}

void write_launcher_jar(const fs::path& target, const net::manifest::MinecraftVersion& game_version,
                        const fs::path& server_root, net::meta::LoaderType loader_type,
                        std::string_view main_class, std::string_view launcher_class,
                        const std::vector<fs::path>& downloaded_paths,
                        const std::optional<fs::path>& vrel_jar_path,
                        const std::vector<std::string>& jvm_arguments) {
  // The reader outlives the writer: raw copies are read from it when the archive is closed.
  const zip::ArchiveReader embedded = zip::ArchiveReader::open_bytes(
      resources::SERVER_LAUNCHER_JAR, "the embedded server launcher");
  zip::ArchiveWriter writer(target);
  // A jar cut short would hide the earlier, working one; it is written only when complete.
  writer.discard_unless_finished();

  for (std::size_t i = 0; i < embedded.size(); ++i) {
    if (fs::path(embedded.name(i)) != fs::path(MANIFEST_ENTRY)) writer.copy_raw(embedded, i);
  }

  std::string manifest = main_attributes(embedded, vrel_jar_path.has_value(), launcher_class);
  const std::string class_path = class_path_line(downloaded_paths, server_root);

  if (vrel_jar_path) {
    const std::string args =
        quorvex_args(relative_text(*vrel_jar_path, server_root), launcher_class, jvm_arguments);
    writer.add_file("quorvex-args.json", strings::bytes_of(args), WRITTEN_ENTRY);
  }

  manifest += class_path;
  // The lone CR ends the line for a JAR reader; the CR LF after it is the empty line that closes
  // the main section.
  manifest += wrap_manifest_line(fmt::format("Minecraft-Version: {}\r", game_version.id)) + "\r\n";
  writer.add_file(MANIFEST_ENTRY, strings::bytes_of(manifest), WRITTEN_ENTRY);

  if (const std::string_view entry = net::meta::loader(loader_type).launch_properties_entry;
      !entry.empty()) {
    const std::string properties = fmt::format("launch.mainClass={}\n", main_class);
    writer.add_file(entry, strings::bytes_of(properties), WRITTEN_ENTRY);
  }
  writer.finish();
}

InstallerError unreadable_manifest(const fs::path& jar, const InstallerError& cause) {
  return InstallerError(
      fmt::format("Could not read the manifest of {}: {}", paths::display(jar), cause.message),
      cause.kind);
}

// The manifest of `jar`, found through the archive's central directory, so that only that
// entry is read however large the jar is. A failure names the jar.
std::string manifest_text(const fs::path& jar) {
  std::optional<zip::ArchiveReader> archive;
  std::optional<std::size_t> index;
  try {
    archive.emplace(zip::ArchiveReader::open_file(jar));
    index = archive->find(MANIFEST_ENTRY);
    if (!index) throw InstallerError::from_zip_error(NO_SUCH_ENTRY);
  } catch (const InstallerError& error) {
    throw unreadable_manifest(jar, error);
  }
  std::vector<unsigned char> manifest;
  try {
    manifest = archive->read(*index);
  } catch (const InstallerError& error) {
    // An entry that inflates too far is named with its archive by the ZIP helper already.
    if (error.kind != InstallerError::Kind::Checksum) throw;
    throw unreadable_manifest(jar, InstallerError::from_message("Invalid checksum"));
  }
  try {
    return utf8_text(manifest);
  } catch (const InstallerError& error) {
    throw unreadable_manifest(jar, error);
  }
}

}  // namespace

void create_launcher_jar(const net::manifest::MinecraftVersion& game_version,
                         const fs::path& server_root, net::meta::LoaderType loader_type,
                         std::string_view main_class, std::string_view launcher_class,
                         const std::vector<fs::path>& downloaded_paths,
                         const std::optional<fs::path>& vrel_jar_path,
                         const std::vector<std::string>& jvm_arguments) {
  // Each of them ends up on a line of the manifest or of the properties file.
  for (const std::string_view value :
       {std::string_view(game_version.id), main_class, launcher_class})
    paths::check_line(value);
  platform::files::create_folders(server_root);

  const fs::path jar = server_root / rules::launcher_jar_name(loader_type);
  write_launcher_jar(jar, game_version, server_root, loader_type, main_class, launcher_class,
                     downloaded_paths, vrel_jar_path, jvm_arguments);
}

std::string split_artifact(std::string_view coordinates) {
  const std::size_t first = coordinates.find(':');
  const std::size_t second =
      first == std::string_view::npos ? first : coordinates.find(':', first + 1);
  if (second == std::string_view::npos) {
    throw InstallerError(
        fmt::format("Library name \"{}\" is not a Maven coordinate of group, artifact and version",
                    coordinates));
  }
  const std::string group =
      strings::replace_all(std::string(coordinates.substr(0, first)), ".", "/");
  const std::string_view artifact = coordinates.substr(first + 1, second - first - 1);
  const std::string_view version = coordinates.substr(second + 1);
  return fmt::format("{}/{}/{}/{}-{}.jar", group, artifact, version, artifact, version);
}

std::string wrap_manifest_line(std::string_view line) {
  std::string wrapped;
  wrapped.reserve(line.size() + line.size() / 35 + 4);
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t length = utf8::first_sequence(line.substr(i)).length;
    wrapped.append(line.substr(i, length));
    const bool space = line[i] == ' ';
    i += length;
    if (++count == MANIFEST_LINE_LENGTH) {
      // Readers may drop white space at the end of a physical line, so a space that ends one
      // is repeated after the continuation space.
      wrapped += space ? "\r\n  " : "\r\n ";
      count = space ? 2 : 1;
    }
  }
  return wrapped;
}

std::string read_jar_manifest_attribute(const fs::path& jar, std::string_view attribute) {
  const std::string prefix = fmt::format("{}: ", attribute);
  const std::string text = manifest_text(jar);

  std::string_view rest = text;
  for (;;) {
    const std::size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    if (piece.starts_with(prefix))
      return std::string(strings::trim(piece.substr(prefix.size()), WHITE_SPACE));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  throw i18n::translated_error("server.error.failed_to_find_manifest_attribute",
                               {{"attribute", attribute}});
}

}  // namespace actions::server
