#include "actions/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "errors.hpp"

namespace actions {

namespace {

InstallerError last_io_error() {
  return InstallerError::from_io_error(std::error_code(errno, std::system_category()));
}

constexpr zip::DosTime EARLIEST_DOS_TIME{1980, 1, 1, 0, 0, 0};

}  // namespace

DirectoryWriter::DirectoryWriter(std::filesystem::path root) : root_(std::move(root)) {}

void DirectoryWriter::write_file(std::string_view path, std::span<const unsigned char> data) {
  std::filesystem::path target = root_ / std::filesystem::path(std::string(path));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw last_io_error();
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t got = ::write(fd, data.data() + written, data.size() - written);
    if (got < 0) {
      if (errno == EINTR) continue;
      InstallerError error = last_io_error();
      ::close(fd);
      throw error;
    }
    written += static_cast<std::size_t>(got);
  }
  if (::close(fd) != 0) throw last_io_error();
}

void DirectoryWriter::create_dir(std::string_view path) {
  std::error_code error;
  std::filesystem::create_directories(root_ / std::filesystem::path(std::string(path)), error);
  if (error) throw InstallerError::from_io_error(error);
}

ZipArchiveWriter::ZipArchiveWriter(std::filesystem::path archive_file) : archive_(archive_file) {}

void ZipArchiveWriter::write_file(std::string_view path, std::span<const unsigned char> data) {
  archive_.add_file(path, data, {EARLIEST_DOS_TIME, 0100644, true});
}

void ZipArchiveWriter::create_dir(std::string_view path) {
  std::string name(path);
  if (!name.ends_with('/') && !name.ends_with('\\')) name += '/';
  archive_.add_directory(name, {EARLIEST_DOS_TIME, 040755, false});
}

void ZipArchiveWriter::finish() { archive_.finish(); }

}  // namespace actions
