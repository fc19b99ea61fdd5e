#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "net/download_check.hpp"
#include "net/http.hpp"
#include "platform/files.hpp"

namespace net {

// Where a download's body goes: a replacement of the file, begun with the body's first block, so
// that nothing is made on disk before a successful reply's body arrives.
class DownloadSink {
 public:
  // The missing folders above `path` are created when the body begins, unless `folder` tells
  // that its folder exists already, and whether it was only just created.
  explicit DownloadSink(std::filesystem::path path,
                        std::optional<platform::files::FolderOrigin> folder = std::nullopt)
      : path_(std::move(path)), folder_(folder) {}

  const std::filesystem::path& path() const { return path_; }

  void append(std::span<const unsigned char> block) {
    if (!file_) open();
    file_->append(block);
  }

  // The replacement that holds the whole body, to be committed; an empty body makes one too.
  platform::files::Replacement finish() {
    if (!file_) open();
    return std::move(*file_);
  }

 private:
  void open() {
    using platform::files::FolderOrigin;
    if (!folder_) {
      const bool made =
          path_.has_parent_path() && platform::files::create_folders(path_.parent_path());
      folder_ = made ? FolderOrigin::JustCreated : FolderOrigin::Existing;
    }
    file_.emplace(path_, platform::files::LinkPolicy::ReplaceLink, *folder_);
  }

  std::filesystem::path path_;
  std::optional<platform::files::FolderOrigin> folder_;
  std::optional<platform::files::Replacement> file_;
};

// Hands a download's body to its file once the check has let each block pass, so that nothing
// past the bound is ever written.
inline BodyReceiver checked_receiver(DownloadCheck& check, DownloadSink& sink) {
  BodyReceiver receive;
  receive.announced = [&check](std::uint64_t length) { check.announced(length); };
  receive.block = [&check, &sink](std::span<const unsigned char> block) {
    check.block(block);
    sink.append(block);
  };
  return receive;
}

}  // namespace net
