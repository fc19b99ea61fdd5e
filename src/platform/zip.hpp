#pragma once

// The one place that speaks to the ZIP library. Archives are read from a file or from bytes
// in memory; entries are written with explicit date, time and Unix mode, in call order, and an
// entry of another archive can be copied raw (compressed bytes and metadata unchanged).
// Failures throw InstallerError with the library's display text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::zip {

// An MS-DOS date and time as ZIP stores them.
struct DosTime {
  std::uint16_t year = 1980;  // 1980 to 2107
  std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct EntryOptions {
  DosTime modified;
  std::uint32_t unix_mode = 0100644;  // file type and permission bits, as in st_mode
  bool deflate = true;
};

// The most of one entry that is read into memory: far above any real manifest or properties
// file. It is counted as the entry inflates, since the size in its header is only a claim.
inline constexpr std::size_t MAX_ENTRY_SIZE = 16 * 1024 * 1024;

class ArchiveReader {
 public:
  static ArchiveReader open_file(const std::filesystem::path& path);
  // The bytes must outlive the reader; `name` says in messages which archive they are.
  static ArchiveReader open_bytes(std::span<const unsigned char> bytes, std::string name);
  ArchiveReader(ArchiveReader&&) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();

  std::size_t size() const;
  std::string name(std::size_t index) const;
  std::optional<std::size_t> find(std::string_view name) const;
  // The whole entry, decompressed, its CRC checked; an entry that inflates past MAX_ENTRY_SIZE
  // fails, naming the archive and the entry.
  std::vector<unsigned char> read(std::size_t index) const;

  struct Impl;

 private:
  friend class ArchiveWriter;
  explicit ArchiveReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ArchiveWriter {
 public:
  // Creates (or truncates) the archive file at `path`.
  explicit ArchiveWriter(const std::filesystem::path& path);
  ArchiveWriter(ArchiveWriter&&) noexcept;
  ArchiveWriter& operator=(ArchiveWriter&&) noexcept;
  // Completes the archive when finish() was not called; a failure then only goes to
  // standard error.
  ~ArchiveWriter();

  // Released without finish(), the archive is dropped instead, and the file stays as it was.
  void discard_unless_finished();

  void add_file(std::string_view name, std::span<const unsigned char> data,
                const EntryOptions& options);
  // An empty stored entry; the name is kept as given, so a directory's name ends in '/'.
  void add_directory(std::string_view name, const EntryOptions& options);
  // Copies entry `index` of `source` without recompressing it. The bytes are read when the
  // archive is completed, so `source` must stay open until then.
  void copy_raw(const ArchiveReader& source, std::size_t index);
  // Writes the central directory and closes the file; an archive without entries is written
  // as its end record alone.
  void finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::zip
