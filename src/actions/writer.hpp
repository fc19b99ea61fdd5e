#pragma once

// Where a client or instance installation writes its files: a folder, or a ZIP archive being
// written to a file. Paths are relative and '/'-separated, so the same calls produce the same
// layout in both.

#include <filesystem>
#include <span>
#include <string_view>

#include "platform/zip.hpp"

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

// Writes below a root folder, which need not exist yet.
class DirectoryWriter final : public Writer {
 public:
  explicit DirectoryWriter(std::filesystem::path root);

  void write_file(std::string_view path, std::span<const unsigned char> data) override;
  void create_dir(std::string_view path) override;

 private:
  std::filesystem::path root_;
};

// Writes the entries of one archive, in call order: files deflated, directories stored, all
// dated 1980-01-01 00:00:00 with Unix modes 0644 and 040755.
class ZipArchiveWriter final : public Writer {
 public:
  // `archive_file` is the file the caller created for the archive; it is written anew.
  explicit ZipArchiveWriter(std::filesystem::path archive_file);

  void write_file(std::string_view path, std::span<const unsigned char> data) override;
  void create_dir(std::string_view path) override;
  // Completes the archive, so that its failure is an error of the action. A writer released
  // without it still completes the archive, and reports a failure only on standard error.
  void finish();

 private:
  platform::zip::ArchiveWriter archive_;
};

}  // namespace actions
