#pragma once

// Whole files and a throwaway folder per test, named after the test so that a folder left
// behind by a crash says where it came from.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// The file's bytes; empty when it cannot be read, so a missing file fails the comparison that
// follows rather than the test's set-up.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in `folder`, sorted.
inline std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An empty folder under the temporary folder, removed with everything in it at the end.
class TestFolder {
 public:
  explicit TestFolder(std::string_view prefix) {
    std::string name = std::string(prefix) + "-";
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
      for (char c : std::string(test->test_suite_name()) + "." + test->name()) {
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '_';
      }
      name += "-";
    }
    std::string pattern = (fs::temp_directory_path() / (name + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  ~TestFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// The folder of a case whose death test runs in the "threadsafe" style: the child runs the case
// again from its start and ends within it, before any destructor, so a folder of its own would
// stay behind. The parent's is named in the environment, and the child's goes inside it.
class DeathTestFolder {
 public:
  explicit DeathTestFolder(std::string_view prefix) {
    if (const char* parent = std::getenv(PARENT_VARIABLE)) {
      path_ = fs::path(parent) / "child";
      fs::remove_all(path_);
      fs::create_directory(path_);
      return;
    }
    own_.emplace(prefix);
    path_ = own_->path();
    ::setenv(PARENT_VARIABLE, path_.c_str(), 1);
  }
  DeathTestFolder(const DeathTestFolder&) = delete;
  DeathTestFolder& operator=(const DeathTestFolder&) = delete;
  ~DeathTestFolder() {
    if (own_) ::unsetenv(PARENT_VARIABLE);
  }

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  static constexpr const char* PARENT_VARIABLE = "QUORVEX_TEST_DEATH_TEST_FOLDER";
  std::optional<TestFolder> own_;
  fs::path path_;
};

}  // namespace testing_support
