/*
 * Builds the error for a path that does not lie under an expected base, naming both paths.
 */
#include "errors.hpp"

InstallerError InstallerError::from_path_prefix_error(const std::filesystem::path& path,
                                                      const std::filesystem::path& base) {
  return InstallerError("prefix not found: " + base.string() + " is not a prefix of " +
                        path.string());
}
