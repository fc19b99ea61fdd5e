/*
 * Checks a download's body against what the metadata records. While the body streams, its length
 * is kept within a bound, and SHA-1 and SHA-256 digests are fed block by block through OpenSSL's
 * EVP interface. Once the body is whole, its size, its digests and, when asked, whether it opens
 * as a ZIP archive are checked. The constructor sets up only the digests the metadata names, and
 * complete belongs last, since finishing a digest ends its context. Bytes that differ from the
 * record fail as a checksum error, a digest that cannot be computed as another kind, and the rest
 * as an HTTP error.
 */
#include "net/download_check.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <utility>

#include "core/errors.hpp"
#include "net/http.hpp"
#include "platform/zip.hpp"
#include "text/ascii.hpp"
#include "text/excerpt.hpp"

namespace net {

namespace {

constexpr std::string_view REFUSED = "error checking downloaded file";

InstallerError refused(std::string_view url, std::string cause,
                       InstallerError::Kind kind = InstallerError::Kind::Http) {
  return from_http_error(REFUSED, url, {std::move(cause)}, kind);
}

// Bytes that are not the file the metadata records.
InstallerError mismatch(std::string_view url, std::string cause) {
  return refused(url, std::move(cause), InstallerError::Kind::Checksum);
}

// One digest of a body taken block by block.
class Digest {
 public:
  Digest(const EVP_MD* kind, std::string_view name, std::string_view url)
      : context_(EVP_MD_CTX_new()), name_(name) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, kind, nullptr) != 1) fail(url);
  }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  ~Digest() { EVP_MD_CTX_free(context_); }

  void update(std::span<const unsigned char> block, std::string_view url) {
    if (EVP_DigestUpdate(context_, block.data(), block.size()) != 1) fail(url);
  }

  // Lower-case hexadecimal.
  std::string hex(std::string_view url) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1) fail(url);
    std::string text;
    // Each byte becomes two lower-case digits, so 0x0a gives "0a" and SHA-1's 20 bytes give 40
    // characters.
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
  }

  void check(const std::string& expected, std::string_view url) {
    const std::string got = hex(url);
    // The metadata's hex may be upper case, while hex() always yields lower case, so case is
    // ignored.
    if (ascii::equal_ignoring_case(got, expected)) return;
    throw mismatch(url, fmt::format("its {} is {}, the metadata records {}", name_, got,
                                    excerpt::of(expected)));
  }

 private:
  [[noreturn]] void fail(std::string_view url) const {
    throw refused(url, fmt::format("could not compute its {}", name_), InstallerError::Kind::Other);
  }

  EVP_MD_CTX* context_;
  std::string_view name_;
};

// A body past its bound: past the recorded size it is not the recorded file; past the cap it
// is no file that the metadata could name.
InstallerError past_bound(std::string_view url, const ExpectedFile& expected,
                          std::string_view what) {
  // With a recorded size, running past it means the bytes are not the recorded file; without one,
  // the cap is reported in MiB, 512 for MAX_DOWNLOAD_SIZE.
  if (expected.size) {
    return mismatch(url,
                    fmt::format("{} the {} bytes that the metadata records", what, *expected.size));
  }
  return refused(url, fmt::format("{} {} MiB, the most that a download may take", what,
                                  MAX_DOWNLOAD_SIZE / 1024 / 1024));
}

}  // namespace

struct DownloadCheck::Digests {
  std::optional<Digest> sha1;
  std::optional<Digest> sha256;
};

DownloadCheck::DownloadCheck(std::string_view url, ExpectedFile expected)
    : url_(url), expected_(std::move(expected)), digests_(std::make_unique<Digests>()) {
  if (expected_.sha1) digests_->sha1.emplace(EVP_sha1(), "SHA-1", url_);
  if (expected_.sha256) digests_->sha256.emplace(EVP_sha256(), "SHA-256", url_);
}

DownloadCheck::DownloadCheck(DownloadCheck&&) noexcept = default;
DownloadCheck& DownloadCheck::operator=(DownloadCheck&&) noexcept = default;
DownloadCheck::~DownloadCheck() = default;

void DownloadCheck::announced(std::uint64_t length) const {
  // A length equal to the bound passes; with no recorded size, the bound is MAX_DOWNLOAD_SIZE.
  if (length <= expected_.size.value_or(MAX_DOWNLOAD_SIZE)) return;
  throw past_bound(url_, expected_, fmt::format("the reply announces {} bytes, more than", length));
}

void DownloadCheck::block(std::span<const unsigned char> block) {
  const std::uint64_t bound = expected_.size.value_or(MAX_DOWNLOAD_SIZE);
  // Subtracting instead of adding cannot overflow, because received_ never exceeds bound. With
  // bound 100, received_ 90 and a block of 20, 20 > 10 throws before the block is counted,
  // digested or written.
  if (block.size() > bound - received_) {
    throw past_bound(url_, expected_, "the body runs past");
  }
  received_ += block.size();
  if (digests_->sha1) digests_->sha1->update(block, url_);
  if (digests_->sha256) digests_->sha256->update(block, url_);
}

void DownloadCheck::complete(const std::filesystem::path& file) {
  // The size is checked before the digests, so a truncated body reports its length rather than a
  // digest mismatch.
  if (expected_.size && received_ != *expected_.size) {
    throw mismatch(url_, fmt::format("the body has {} bytes, the metadata records {}", received_,
                                     *expected_.size));
  }
  if (digests_->sha1) digests_->sha1->check(*expected_.sha1, url_);
  if (digests_->sha256) digests_->sha256->check(*expected_.sha256, url_);
  if (!expected_.zip_archive) return;
  try {
    // The reader is only opened to see whether it throws and is then dropped.
    platform::zip::ArchiveReader::open_file(file);
  } catch (const InstallerError& error) {
    throw refused(url_, "the body is not a readable ZIP archive: " + error.message);
  }
}

void check_jar(std::string_view url, std::span<const unsigned char> bytes) {
  try {
    platform::zip::ArchiveReader::open_bytes(bytes, std::string(url));
  } catch (const InstallerError& error) {
    throw refused(url, "the body is not a readable ZIP archive: " + error.message);
  }
}

}  // namespace net
