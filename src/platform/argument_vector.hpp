#pragma once

#include <string>
#include <vector>

namespace platform {

// The null-terminated vector of C strings that posix_spawn takes, pointing into `arguments`,
// which must outlive it.
inline std::vector<char*> argument_vector(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace platform
