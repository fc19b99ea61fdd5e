#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "actions/server.hpp"
#include "errors.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace actions::server {

namespace {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    char32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view whitespace = " \t\n\f\r";
  const auto first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

// A jar that is missing, unreadable or made for another game version means: install again.
bool needs_installation(const fs::path& launcher_jar, std::string_view game_version_id) {
  std::error_code error;
  const fs::file_status status = fs::status(launcher_jar, error);
  if (error || !fs::exists(status)) return true;
  try {
    const std::string recorded = read_jar_manifest_attribute(launcher_jar, "Minecraft-Version");
    return trim_ascii_whitespace(recorded) != game_version_id;
  } catch (const InstallerError&) {
    return true;
  }
}

// The server starts in its own folder, so a relative java path the user typed is taken from the
// installer's working folder, where the user meant it, before the child changes folder.
std::string java_program(const std::optional<fs::path>& java) {
  if (!java || !is_valid_utf8(java->native())) return "java";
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
                                   net::meta::LoaderVersion loader_version,
                                   fs::path server_folder, net::meta::Generation generation,
                                   bool include_vrel, ProgressSender progress,
                                   std::optional<fs::path> java,
                                   std::optional<std::vector<std::string>> extra_arguments) {
  const fs::path launcher_jar =
      server_folder / (std::string(net::meta::path_name(loader_type)) + "-server-launch.jar");
  progress.send(ProgressUpdate{0.0f, "Checking for present server installation..."});

  const bool installing = needs_installation(launcher_jar, game_version.id);
  if (installing) {
    install_path(game_version, intermediary, loader_type, loader_version, server_folder, generation,
                 true, include_vrel, progress);
  }
  progress.send(ProgressUpdate{0.95f, i18n::translate("server.info.launching")});

  const std::string program = java_program(java);
  std::vector<std::string> arguments = extra_arguments ? std::move(*extra_arguments)
                                                       : std::vector<std::string>{};
  arguments.push_back("-jar");
  arguments.push_back(canonical_jar(launcher_jar).native());
  arguments.push_back("nogui");
  wait_for_server(platform::start_process(program, arguments, server_folder));

  return installing ? InstallationResult::Installed : InstallationResult::NothingInstalled;
}

}  // namespace actions::server
