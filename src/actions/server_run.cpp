#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "actions/rules.hpp"
#include "actions/server.hpp"
#include "errors.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "strings.hpp"
#include "utf8.hpp"

namespace actions::server {

namespace {

namespace fs = std::filesystem;

// A jar that is missing, unreadable or made for another game version means: install again. So
// does a missing server.jar: the jar is written before it, so an installation that failed or was
// killed in between must be completed rather than started without the game.
bool needs_installation(const fs::path& server_folder, const fs::path& launcher_jar,
                        std::string_view game_version_id) {
  std::error_code error;
  if (!fs::is_regular_file(server_folder / "server.jar", error)) return true;
  const fs::file_status status = fs::status(launcher_jar, error);
  if (error || !fs::exists(status)) return true;
  try {
    const std::string recorded = read_jar_manifest_attribute(launcher_jar, "Minecraft-Version");
    return strings::trim(recorded) != game_version_id;
  } catch (const InstallerError&) {
    return true;
  }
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
  if (error) throw InstallerError::from_io_error(error);
  return canonical;
}

// The process must outlive the command line's last lines until the server has stopped.
void wait_for_server(platform::ChildProcess child) {
  runtime::keep_alive(runtime::spawn([child]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      child.wait();
    } catch (const InstallerError&) {
    }
  }));
}

}  // namespace

InstallationResult install_and_run(net::manifest::MinecraftVersion game_version,
                                   net::meta::IntermediaryVersion intermediary,
                                   net::meta::LoaderType loader_type,
                                   net::meta::LoaderVersion loader_version, fs::path server_folder,
                                   net::meta::Generation generation, bool include_vrel,
                                   ProgressSender progress, std::optional<fs::path> java,
                                   std::optional<std::vector<std::string>> extra_arguments) {
  const fs::path launcher_jar = server_folder / rules::launcher_jar_name(loader_type);
  progress.send(ProgressUpdate{0.0f, "Checking for present server installation..."});

  const bool installing = needs_installation(server_folder, launcher_jar, game_version.id);
  if (installing) {
    install_path(game_version, intermediary, loader_type, loader_version, server_folder, generation,
                 true, include_vrel, progress);
  }
  progress.send(ProgressUpdate{0.95f, i18n::translate("server.info.launching")});

  const std::string program = java_program(java);
  std::vector<std::string> arguments =
      extra_arguments ? std::move(*extra_arguments) : std::vector<std::string>{};
  arguments.push_back("-jar");
  arguments.push_back(canonical_jar(launcher_jar).native());
  arguments.push_back("nogui");
  wait_for_server(platform::start_process_forwarding_signals(program, arguments, server_folder));

  return installing ? InstallationResult::Installed : InstallationResult::NothingInstalled;
}

}  // namespace actions::server
