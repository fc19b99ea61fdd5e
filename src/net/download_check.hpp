#pragma once

// What a downloaded file must be before it takes the place of the file that was there: no
// longer than the metadata records (or than a cap far above any real file), of the recorded
// size and digests, and, for a jar, a ZIP archive whose central directory reads. An error page
// served with a success status, a truncated body or a wrong file never passes for a library.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace net {

// The longest body a download takes when the metadata records no size: far above any real
// library or game jar, so that an endless reply stops long before it fills the disk.
inline constexpr std::uint64_t MAX_DOWNLOAD_SIZE = 512 * 1024 * 1024;

// What the metadata records of one file to download; each part that is absent is not checked.
struct ExpectedFile {
  std::optional<std::uint64_t> size{};
  // Hexadecimal, in either case.
  std::optional<std::string> sha1{};
  std::optional<std::string> sha256{};
  bool zip_archive = false;
};

// Checks one download's body as it streams and once it is whole. Every failure is an
// InstallerError that names the URL.
class DownloadCheck {
 public:
  DownloadCheck(std::string_view url, ExpectedFile expected);
  DownloadCheck(DownloadCheck&&) noexcept;
  DownloadCheck& operator=(DownloadCheck&&) noexcept;
  ~DownloadCheck();

  // The Content-Length of the reply, when it gives one: past the bound, nothing is read at all.
  void announced(std::uint64_t length) const;
  // The next block of the body; fails as soon as the body runs past the bound.
  void block(std::span<const unsigned char> block);
  // The whole body, as stored in `file`.
  void complete(const std::filesystem::path& file);

 private:
  struct Digests;

  std::string url_;
  ExpectedFile expected_;
  std::uint64_t received_ = 0;
  std::unique_ptr<Digests> digests_;
};

// Refuses a jar held in memory that does not open as a ZIP archive, naming the URL it came from.
void check_jar(std::string_view url, std::span<const unsigned char> bytes);

}  // namespace net
