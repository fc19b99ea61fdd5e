#include "actions/server_run.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "actions/launcher_jar.hpp"
#include "actions/rules.hpp"
#include "actions/server.hpp"
#include "core/errors.hpp"
#include "i18n/i18n.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "text/strings.hpp"
#include "text/utf8.hpp"

namespace actions::server {

namespace {

namespace fs = std::filesystem;

bool is_property_white_space(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// The logical lines of a Java properties file: comments and blank lines dropped, a line that
// ends in an odd number of backslashes joined with the next one, whose leading white space goes.
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string pending;
  bool continued = false;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    std::string_view line = text.substr(0, end);
    const bool crlf = text.substr(end).starts_with("\r\n");
    text.remove_prefix(std::min(text.size(), end + (crlf ? 2 : 1)));
    while (!line.empty() && is_property_white_space(line.front())) line.remove_prefix(1);
    if (!continued && (line.empty() || line.front() == '#' || line.front() == '!')) continue;
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    continued = backslashes % 2 == 1;
    pending += continued ? line.substr(0, line.size() - 1) : line;
    if (!continued) lines.push_back(std::exchange(pending, {}));
  }
  if (continued) lines.push_back(pending);
  return lines;
}

// Java reads a properties file as ISO-8859-1 with \uXXXX escapes, and hands a path on as UTF-8.
std::string unescape_property(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<unsigned char>(text[i]);
    if (c == '\\' && i + 1 < text.size()) {
      const char escaped = text[++i];
      c = static_cast<unsigned char>(escaped);
      if (escaped == 't') c = '\t';
      if (escaped == 'n') c = '\n';
      if (escaped == 'r') c = '\r';
      if (escaped == 'f') c = '\f';
      if (escaped == 'u' && i + 4 < text.size()) {
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(text.data() + i + 1, text.data() + i + 5, value, 16);
        if (error == std::errc() && end == text.data() + i + 5) {
          c = value;
          i += 4;
        }
      }
    }
    utf8::append_code_point(out, c >= 0xD800 && c <= 0xDFFF ? U'\uFFFD' : c);
  }
  return out;
}

// The value of `key` in a Java properties file, as java.util.Properties reads it.
std::optional<std::string> property_value(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  for (const std::string& line : logical_lines(text)) {
    std::size_t at = 0;
    while (at < line.size() && line[at] != '=' && line[at] != ':' &&
           !is_property_white_space(line[at])) {
      at += line[at] == '\\' ? 2 : 1;
    }
    at = std::min(at, line.size());
    const std::string name = unescape_property(std::string_view(line).substr(0, at));
    while (at < line.size() && is_property_white_space(line[at])) ++at;
    if (at < line.size() && (line[at] == '=' || line[at] == ':')) ++at;
    while (at < line.size() && is_property_white_space(line[at])) ++at;
    // A later line with the same key wins, as it does in Java.
    if (name == key) value = unescape_property(std::string_view(line).substr(at));
  }
  return value;
}

// The game's jar that the server starts: the one that the loader's properties file names, as
// the embedded launcher and the loaders read it, else server.jar.
fs::path server_jar(const fs::path& server_folder) {
  for (const char* name :
       {"fabric-server-launcher.properties", "quilt-server-launcher.properties"}) {
    const fs::path properties = server_folder / name;
    std::error_code error;
    if (!fs::exists(properties, error)) continue;
    std::optional<std::string> named;
    try {
      named = property_value(strings::text_of(platform::files::read_file(properties)), "serverJar");
    } catch (const InstallerError&) {
    }
    return named ? server_folder / *named : server_folder / "server.jar";
  }
  return server_folder / "server.jar";
}

// A jar that is missing, unreadable or made for another game version means: install again. So
// does a missing game jar: an installation that failed or was killed before it must be
// completed rather than started without the game.
bool needs_installation(const fs::path& server_folder, const fs::path& launcher_jar,
                        std::string_view game_version_id) {
  std::error_code error;
  if (!fs::is_regular_file(server_jar(server_folder), error)) return true;
  return !is_made_for(launcher_jar, game_version_id);
}

// The server starts in its own folder, so a relative java path the user typed is taken from the
// installer's working folder, where the user meant it, before the child changes folder.
std::string java_program(const std::optional<fs::path>& java) {
  if (!java || !utf8::is_valid(java->native())) return "java";
  if (java->native().find('/') == std::string::npos) return java->native();
  std::error_code error;
  const fs::path absolute = fs::absolute(*java, error);
  return error ? java->native() : absolute.native();
}

fs::path canonical_jar(const fs::path& launcher_jar) {
  std::error_code error;
  fs::path canonical = fs::canonical(launcher_jar, error);
  if (error) throw InstallerError::from_io_error(error).about("resolve", launcher_jar);
  return canonical;
}

// A wait status as a shell reports it: the exit status, or 128 + N for a death by signal N.
int exit_status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

// The process must outlive the command line's last lines until the server has stopped, and
// ends with java's status.
void wait_for_server(platform::ChildProcess child) {
  runtime::keep_alive(runtime::spawn([child]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      runtime::set_exit_status(exit_status_of(child.wait()));
    } catch (const InstallerError&) {
    }
  }));
}

}  // namespace

bool is_made_for(const fs::path& jar, std::string_view game_version_id) {
  std::error_code error;
  const fs::file_status status = fs::status(jar, error);
  if (error || !fs::exists(status)) return false;
  try {
    return strings::trim(read_jar_manifest_attribute(jar, "Minecraft-Version")) == game_version_id;
  } catch (const InstallerError&) {
    return false;
  }
}

InstallationResult install_and_run(InstallationRequest request, RunOptions options,
                                   ProgressSender progress) {
  const fs::path& server_folder = request.folder;
  const fs::path launcher_jar = server_folder / rules::launcher_jar_name(request.loader_type);
  progress.send(ProgressUpdate{0.0f, "Checking for present server installation..."});

  const bool installing = needs_installation(server_folder, launcher_jar, request.game_version.id);
  // A server that is to start needs the game's jar, whatever the command line's switch says.
  if (installing) install_path(request, {.download_minecraft = true}, progress);
  progress.send(ProgressUpdate{0.95f, i18n::translate("server.info.launching")});

  const std::string program = java_program(options.java);
  std::vector<std::string> arguments =
      options.extra_arguments ? std::move(*options.extra_arguments) : std::vector<std::string>{};
  arguments.push_back("-jar");
  arguments.push_back(canonical_jar(launcher_jar).native());
  arguments.push_back("nogui");
  wait_for_server(platform::start_process_forwarding_signals(program, arguments, server_folder));

  return installing ? InstallationResult::Installed : InstallationResult::NothingInstalled;
}

}  // namespace actions::server
