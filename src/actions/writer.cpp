/*
 * Implements both Writer targets. DirectoryWriter joins each relative path onto its root and hands
 * it to the file helpers. ZipArchiveWriter turns each call into one archive entry, with a fixed
 * date and mode.
 */
#include "actions/writer.hpp"

#include <string>
#include <system_error>

#include "core/errors.hpp"
#include "platform/files.hpp"

namespace actions {

namespace {

// Every entry gets this date, the earliest a DOS timestamp can hold, so the entries' dates do not
// depend on when the archive was written.
constexpr platform::zip::DosTime EARLIEST_DOS_TIME{1980, 1, 1, 0, 0, 0};

}  // namespace

DirectoryWriter::DirectoryWriter(std::filesystem::path root) : root_(std::move(root)) {}

void DirectoryWriter::write_file(std::string_view path, std::span<const unsigned char> data) {
  platform::files::write_file(root_ / std::filesystem::path(std::string(path)), data);
}

void DirectoryWriter::create_dir(std::string_view path) {
  platform::files::create_folders(root_ / std::filesystem::path(std::string(path)));
}

ZipArchiveWriter::ZipArchiveWriter(std::filesystem::path archive_file) : archive_(archive_file) {}

void ZipArchiveWriter::write_file(std::string_view path, std::span<const unsigned char> data) {
  archive_.add_file(path, data, {EARLIEST_DOS_TIME, 0100644, true});
}

void ZipArchiveWriter::create_dir(std::string_view path) {
  std::string name(path);
  // A ZIP directory entry is marked by a trailing separator, so one is added when missing: "mods"
  // becomes "mods/".
  if (!name.ends_with('/') && !name.ends_with('\\')) name += '/';
  archive_.add_directory(name, {EARLIEST_DOS_TIME, 040755, false});
}

void ZipArchiveWriter::finish() { archive_.finish(); }

}  // namespace actions
