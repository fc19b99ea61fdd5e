#include "core/errors.hpp"

#include <nlohmann/json.hpp>

InstallerError InstallerError::from_json_error(const nlohmann::detail::exception& error) {
  return InstallerError(error.what());
}

InstallerError InstallerError::from_path_prefix_error(const std::filesystem::path& path,
                                                      const std::filesystem::path& base) {
  return InstallerError("prefix not found: " + base.string() + " is not a prefix of " +
                        path.string());
}
