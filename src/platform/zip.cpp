#include "platform/zip.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/errors.hpp"
#include "platform/files.hpp"
#include "platform/zip_headers.hpp"
#include "text/excerpt.hpp"
#include "text/utf8.hpp"

namespace platform::zip {

namespace {

// The deflate level every entry is written with; libzip's own default would be 9.
constexpr std::uint32_t DEFLATE_LEVEL = 6;

InstallerError error_from(zip_error_t* error) {
  return InstallerError::from_zip_error(zip_error_strerror(error),
                                        zip_error_code_zip(error) == ZIP_ER_CRC
                                            ? InstallerError::Kind::Checksum
                                            : InstallerError::Kind::Other);
}

InstallerError error_from_code(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  InstallerError result = error_from(&error);
  zip_error_fini(&error);
  return result;
}

InstallerError error_of(zip_t* archive) { return error_from(zip_get_error(archive)); }

InstallerError error_from(const MalformedHeaders& malformed) {
  return error_from_code(malformed.fault == HeaderFault::NotAnArchive ? ZIP_ER_NOZIP
                                                                      : ZIP_ER_INCONS);
}

std::vector<unsigned char> read_whole(const std::filesystem::path& path) {
  try {
    return platform::files::read_file(path);
  } catch (const InstallerError&) {
    throw error_from_code(ZIP_ER_READ);
  }
}

InstallerError entry_too_large() {
  return InstallerError::from_message("inflates to more than " +
                                      std::to_string(MAX_ENTRY_SIZE / (1024 * 1024)) +
                                      " MiB, the most that is read into memory");
}

// libzip cannot take a name with a NUL byte; cutting it short would write another name.
std::string entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) throw error_from_code(ZIP_ER_INVAL);
  return std::string(name);
}

// An entry's bytes, checked against its CRC; a failure is the cause alone.
std::vector<unsigned char> read_entry(zip_t* archive, std::size_t index) {
  zip_stat_t stat;
  if (zip_stat_index(archive, index, 0, &stat) != 0) throw error_of(archive);
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) throw error_of(archive);
  std::vector<unsigned char> data;
  if (stat.valid & ZIP_STAT_SIZE) data.reserve(std::min<zip_uint64_t>(stat.size, MAX_ENTRY_SIZE));
  unsigned char buffer[65536];
  // Reading on to the end is what makes libzip compare the CRC.
  for (;;) {
    zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
    if (got < 0) {
      InstallerError result = error_from(zip_file_get_error(file));
      zip_fclose(file);
      throw result;
    }
    if (got == 0) break;
    if (static_cast<std::size_t>(got) > MAX_ENTRY_SIZE - data.size()) {
      zip_fclose(file);
      throw entry_too_large();
    }
    data.insert(data.end(), buffer, buffer + got);
  }
  int code = zip_fclose(file);
  if (code != 0) throw error_from_code(code);
  return data;
}

}  // namespace

struct ArchiveReader::Impl {
  zip_t* archive = nullptr;
  std::string name;
  std::optional<std::filesystem::path> path;
  std::span<const unsigned char> bytes;
  std::optional<std::vector<StoredTime>> times;

  // libzip only offers an entry's time converted through the local time zone, which loses
  // the hour that a zone skips; raw copies take the stored fields instead.
  const StoredTime& stored_time(std::size_t index) {
    if (!times) {
      try {
        times = path ? stored_times(read_whole(*path)) : stored_times(bytes);
      } catch (const MalformedHeaders& malformed) {
        throw error_from(malformed);
      }
    }
    if (index >= times->size()) throw error_from_code(ZIP_ER_INVAL);
    return (*times)[index];
  }

  ~Impl() {
    if (archive) zip_discard(archive);
  }
};

ArchiveReader::ArchiveReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

ArchiveReader ArchiveReader::open_file(const std::filesystem::path& path) {
  // Opened by the file module, so that a FIFO or a device neither blocks nor is read.
  platform::posix::UniqueFd fd = platform::files::UserFile(path).open_for_reading();
  int code = 0;
  zip_t* archive = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  if (!archive) throw error_from_code(code);
  // The archive owns the descriptor now.
  fd.release();
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  impl->name = utf8::to_lossy(path.native());
  impl->path = path;
  return ArchiveReader(std::move(impl));
}

ArchiveReader ArchiveReader::open_bytes(std::span<const unsigned char> bytes, std::string name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    InstallerError result = error_from(&error);
    zip_error_fini(&error);
    throw result;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    InstallerError result = error_from(&error);
    zip_error_fini(&error);
    throw result;
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  impl->name = std::move(name);
  impl->bytes = bytes;
  return ArchiveReader(std::move(impl));
}

std::size_t ArchiveReader::size() const {
  return static_cast<std::size_t>(zip_get_num_entries(impl_->archive, 0));
}

std::string ArchiveReader::name(std::size_t index) const {
  const char* name = zip_get_name(impl_->archive, index, 0);
  if (!name) throw error_of(impl_->archive);
  return name;
}

std::optional<std::size_t> ArchiveReader::find(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  zip_int64_t index = zip_name_locate(impl_->archive, std::string(name).c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::vector<unsigned char> ArchiveReader::read(std::size_t index) const {
  const char* entry = zip_get_name(impl_->archive, index, 0);
  const std::string action =
      "read " + (entry ? excerpt::of(entry) : std::string("an entry")) + " of";
  try {
    return read_entry(impl_->archive, index);
  } catch (const InstallerError& error) {
    throw error.about(action, std::string_view(impl_->name));
  }
}

struct ArchiveWriter::Impl {
  std::filesystem::path path;
  // libzip writes the archive into this buffer; the file module then puts it in its place.
  zip_source_t* buffer = nullptr;
  zip_t* archive = nullptr;
  std::vector<StoredTime> times;  // one per entry, in index order
  bool complete_on_release = true;

  ~Impl() {
    if (archive) zip_discard(archive);
    if (buffer) zip_source_free(buffer);
  }

  void set_metadata(zip_uint64_t index, const EntryOptions& options) {
    if (zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(options.unix_mode) << 16) != 0) {
      InstallerError error = error_of(archive);
      zip_delete(archive, index);
      throw error;
    }
    times.push_back(stored_time_of(options.modified));
  }

  std::vector<unsigned char> written_bytes() {
    if (zip_source_open(buffer) != 0) throw error_from(zip_source_error(buffer));
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (;;) {
      const zip_int64_t got = zip_source_read(buffer, chunk, sizeof chunk);
      if (got < 0) {
        InstallerError error = error_from(zip_source_error(buffer));
        zip_source_close(buffer);
        throw error;
      }
      if (got == 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    zip_source_close(buffer);
    return bytes;
  }

  // libzip writes nothing for an archive without entries, which would lose the file the caller
  // handed over; an empty archive is its end record alone.
  std::vector<unsigned char> archive_bytes(zip_t* closing) {
    if (times.empty()) {
      zip_discard(closing);
      std::vector<unsigned char> end_record = {0x50, 0x4b, 0x05, 0x06};
      end_record.resize(22);
      return end_record;
    }
    if (zip_close(closing) != 0) {
      InstallerError result = error_of(closing);
      zip_discard(closing);
      throw result;
    }
    std::vector<unsigned char> bytes = written_bytes();
    // libzip 1.7 writes an entry's time through the local time zone (and a raw copy of an
    // empty entry gets the current time), so the stored fields are set afterwards.
    try {
      write_stored_times(bytes, times);
    } catch (const MalformedHeaders& malformed) {
      throw error_from(malformed);
    }
    return bytes;
  }

  void close() {
    const std::vector<unsigned char> bytes = archive_bytes(std::exchange(archive, nullptr));
    platform::files::write_file(path, bytes);
  }
};

ArchiveWriter::ArchiveWriter(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  zip_error_t error;
  zip_error_init(&error);
  impl_->buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!impl_->buffer) {
    InstallerError result = error_from(&error);
    zip_error_fini(&error);
    throw result;
  }
  // The archive takes a reference of its own, so the buffer outlives its closing.
  zip_source_keep(impl_->buffer);
  impl_->archive = zip_open_from_source(impl_->buffer, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!impl_->archive) {
    zip_source_free(impl_->buffer);
    InstallerError result = error_from(&error);
    zip_error_fini(&error);
    throw result;
  }
  zip_error_fini(&error);
}

ArchiveWriter::ArchiveWriter(ArchiveWriter&&) noexcept = default;
ArchiveWriter& ArchiveWriter::operator=(ArchiveWriter&&) noexcept = default;

ArchiveWriter::~ArchiveWriter() {
  if (!impl_ || !impl_->archive || !impl_->complete_on_release) return;
  try {
    impl_->close();
  } catch (const InstallerError& error) {
    std::fprintf(stderr, "Failed to complete ZIP archive %s: %s\n", impl_->path.c_str(),
                 error.message.c_str());
  }
}

void ArchiveWriter::add_file(std::string_view name, std::span<const unsigned char> data,
                             const EntryOptions& options) {
  std::string entry = entry_name(name);
  // libzip reads its sources only when the archive is closed, so it gets a copy to own.
  // An empty buffer is never freed by libzip, so none is made.
  void* copy = nullptr;
  if (!data.empty()) {
    copy = std::malloc(data.size());
    if (!copy) throw error_from_code(ZIP_ER_MEMORY);
    std::memcpy(copy, data.data(), data.size());
  }
  zip_source_t* source = zip_source_buffer(impl_->archive, copy, data.size(), copy ? 1 : 0);
  if (!source) {
    std::free(copy);
    throw error_of(impl_->archive);
  }
  zip_int64_t index = zip_file_add(impl_->archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw error_of(impl_->archive);
  }
  if (zip_set_file_compression(impl_->archive, index,
                               options.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                               options.deflate ? DEFLATE_LEVEL : 0) != 0) {
    InstallerError error = error_of(impl_->archive);
    zip_delete(impl_->archive, index);
    throw error;
  }
  impl_->set_metadata(index, options);
}

void ArchiveWriter::add_directory(std::string_view name, const EntryOptions& options) {
  std::string entry = entry_name(name);
  // zip_dir_add would append a '/' to a name ending in '\\'; the name is stored as given.
  zip_source_t* source = zip_source_buffer(impl_->archive, nullptr, 0, 0);
  if (!source) throw error_of(impl_->archive);
  zip_int64_t index = zip_file_add(impl_->archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw error_of(impl_->archive);
  }
  if (zip_set_file_compression(impl_->archive, index, ZIP_CM_STORE, 0) != 0) {
    InstallerError error = error_of(impl_->archive);
    zip_delete(impl_->archive, index);
    throw error;
  }
  impl_->set_metadata(index, options);
}

void ArchiveWriter::copy_raw(const ArchiveReader& source, std::size_t index) {
  zip_t* from = source.impl_->archive;
  StoredTime time = source.impl_->stored_time(index);
  zip_stat_t stat;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_stat_index(from, index, ZIP_FL_ENC_RAW, &stat) != 0 ||
      zip_file_get_external_attributes(from, index, 0, &system, &attributes) != 0) {
    throw error_of(from);
  }
  const char* name = zip_get_name(from, index, ZIP_FL_ENC_RAW);
  if (!name) throw error_of(from);
  // ZIP_FL_COMPRESSED hands over the stored bytes with their CRC and sizes, so libzip
  // neither inflates nor deflates them again.
  zip_source_t* data = zip_source_zip(impl_->archive, from, index, ZIP_FL_COMPRESSED, 0, -1);
  if (!data) throw error_of(impl_->archive);
  zip_int64_t added = zip_file_add(impl_->archive, name, data, ZIP_FL_ENC_RAW);
  if (added < 0) {
    zip_source_free(data);
    throw error_of(impl_->archive);
  }
  if (zip_file_set_external_attributes(impl_->archive, added, 0, system, attributes) != 0) {
    InstallerError error = error_of(impl_->archive);
    zip_delete(impl_->archive, added);
    throw error;
  }
  impl_->times.push_back(time);
}

void ArchiveWriter::discard_unless_finished() { impl_->complete_on_release = false; }

void ArchiveWriter::finish() {
  if (!impl_->archive) return;
  impl_->close();
}

}  // namespace platform::zip
