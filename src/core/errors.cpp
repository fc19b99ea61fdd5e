/*
 * Builds InstallerError values from system and library failures. An error code keeps the system's
 * message and gets a kind picked from its condition. JSON errors keep the library's text as Decode
 * errors.
 */
#include "core/errors.hpp"

#include <nlohmann/json.hpp>

#include "text/excerpt.hpp"

namespace {

// Compares against portable conditions, so ENOENT gives NotFound; EACCES, EPERM and EROFS give
// Permission; and every other code gives Other.
InstallerError::Kind kind_of(const std::error_code& code) {
  if (code == std::errc::no_such_file_or_directory) return InstallerError::Kind::NotFound;
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
      code == std::errc::read_only_file_system)
    return InstallerError::Kind::Permission;
  return InstallerError::Kind::Other;
}

}  // namespace

InstallerError InstallerError::from_io_error(const std::error_code& code) {
  return InstallerError(code.message(), kind_of(code));
}

// Keeps the library's what() text whole and gives it kind Decode, whether the error arose in
// reading or in dump.
InstallerError InstallerError::from_json_error(const nlohmann::detail::exception& error) {
  return decode(error.what());
}

InstallerError InstallerError::from_path_prefix_error(const std::filesystem::path& path,
                                                      const std::filesystem::path& base) {
  return InstallerError("prefix not found: " + base.string() + " is not a prefix of " +
                        path.string());
}

InstallerError InstallerError::about(std::string_view action, std::string_view subject) const {
  // A path may hold any byte but NUL; the line must still not steer the terminal.
  return InstallerError(
      "Could not " + std::string(action) + " " + excerpt::of(subject) + ": " + message, kind);
}

// Kind NoThread lets callers tell a refused thread start from other failures.
InstallerError InstallerError::from_thread_error(const std::system_error& error) {
  return InstallerError("Could not start a thread: " + error.code().message(), Kind::NoThread);
}
