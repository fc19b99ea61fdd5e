#pragma once

// Compiling a test's Java sources with the real compiler.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace java_tools {

// Compiles `sources` for `release` into `classes`; throws with javac's output on failure.
inline void javac(const std::vector<std::filesystem::path>& sources,
                  const std::filesystem::path& classes, const std::string& class_path = {},
                  const std::string& release = "8") {
  std::vector<std::string> argv = {"javac",   "--release", release,         "-proc:none",
                                   "-nowarn", "-d",        classes.string()};
  if (!class_path.empty()) {
    argv.push_back("-cp");
    argv.push_back(class_path);
  }
  for (const std::filesystem::path& source : sources) argv.push_back(source.string());
  const testing_support::Captured run = testing_support::run_captured(argv, {.merge_stderr = true});
  if (run.status != 0) throw std::runtime_error("javac failed:\n" + run.out);
}

}  // namespace java_tools
