// Lays out the server launcher archive from compiled class folders, so that its bytes depend
// on the class files alone: a fixed entry order, date and permissions, whatever the build
// machine's clock, umask or directory listing order.
//
// Usage: jar_tool <output.jar> <manifest> [<entry prefix> <class folder>]...
// The archive holds META-INF/ and the manifest, then, pair by pair, the prefix's folders and
// every folder and file below the class folder, each level sorted by name.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/zip.hpp"

namespace {

namespace fs = std::filesystem;
using platform::zip::ArchiveWriter;
using platform::zip::DosTime;
using platform::zip::EntryOptions;

constexpr DosTime ENTRY_TIME{.year = 1980, .month = 2, .day = 1};
const EntryOptions FILE_OPTIONS{.modified = ENTRY_TIME, .unix_mode = 0100644, .deflate = true};
const EntryOptions FOLDER_OPTIONS{.modified = ENTRY_TIME, .unix_mode = 040755, .deflate = true};

std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InstallerError("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Layout {
 public:
  explicit Layout(const fs::path& output) : writer_(output) {}

  // Adds every folder on the way to `folder` ("a/b/") that is not in the archive yet.
  void add_folders(const std::string& folder) {
    for (std::size_t slash = folder.find('/'); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
      std::string name = folder.substr(0, slash + 1);
      if (folders_.insert(name).second) writer_.add_file(name, {}, FOLDER_OPTIONS);
    }
  }

  void add_file(const std::string& name, const std::vector<unsigned char>& data) {
    writer_.add_file(name, data, FILE_OPTIONS);
  }

  void add_tree(const std::string& prefix, const fs::path& folder) {
    std::vector<fs::path> children;
    for (const fs::directory_entry& child : fs::directory_iterator(folder)) {
      children.push_back(child.path());
    }
    std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    for (const fs::path& child : children) {
      std::string name = prefix + child.filename().string();
      if (fs::is_directory(child)) {
        add_folders(name + "/");
        add_tree(name + "/", child);
      } else {
        add_file(name, read_file(child));
      }
    }
  }

  void finish() { writer_.finish(); }

 private:
  ArchiveWriter writer_;
  std::set<std::string> folders_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s <output.jar> <manifest> [<entry prefix> <class folder>]...\n",
                 argv[0]);
    return 2;
  }
  try {
    Layout layout(argv[1]);
    layout.add_folders("META-INF/");
    layout.add_file("META-INF/MANIFEST.MF", read_file(argv[2]));
    for (int i = 3; i < argc; i += 2) {
      std::string prefix = argv[i];
      layout.add_folders(prefix);
      layout.add_tree(prefix, argv[i + 1]);
    }
    layout.finish();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "jar_tool: %s\n", error.what());
    return 1;
  }
  return 0;
}
