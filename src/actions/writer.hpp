#pragma once

// Where a client or instance installation writes its files: a folder, or a ZIP archive being
// written to a file. Paths are relative and '/'-separated, so the same calls produce the same
// layout in both.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace actions {

class Writer {
 public:
  virtual ~Writer() = default;
  // Stores `data` as the file at `path`. In a folder, parent folders are not created.
  virtual void write_file(std::string_view path, std::span<const unsigned char> data) = 0;
  // In a folder, makes every missing level of `path` exist; in an archive, adds one
  // directory entry.
  virtual void create_dir(std::string_view path) = 0;
};

class DirectoryWriter;
class ZipArchiveWriter;

}  // namespace actions
