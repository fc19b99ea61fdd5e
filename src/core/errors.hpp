#pragma once

#include <exception>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <system_error>

// Nearly every file includes this one; the JSON library's full header is left to those that
// read or write JSON.
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
class exception;
}
NLOHMANN_JSON_NAMESPACE_END

// The program's one error type: a text for the user, and a kind for the callers that handle one
// failure differently from the rest.
//
// Fallible operations return their value and report failure by throwing an InstallerError;
// task handles carry it across threads (runtime/task.hpp). Library errors become one through
// the conversions below, which fix whether the library's display text or its fuller
// diagnostic text is kept. Only the front ends show it.
class InstallerError : public std::exception {
 public:
  enum class Kind {
    Other,
    NotFound,    // a file, folder or program that is not there
    Permission,  // the system refused access, or a read-only file system
    Decode,      // a text that is not the JSON or the record it should be
    Checksum,    // bytes that do not match the digest or CRC recorded for them
    Http,        // a request that failed, or a reply that is no success
    Cancelled,   // the task was asked to stop
    NoThread,    // the system would not start another thread
  };

  explicit InstallerError(std::string message, Kind kind = Kind::Other)
      : message(std::move(message)), kind(kind) {}

  const char* what() const noexcept override { return message.c_str(); }

  // A catalogue message or a fixed text, copied.
  static InstallerError from_message(std::string_view text) {
    return InstallerError(std::string(text));
  }
  // The system's own description of the failure; no path and no context are added.
  static InstallerError from_io_error(const std::error_code& code);
  static InstallerError from_io_error(const std::filesystem::filesystem_error& error) {
    return from_io_error(error.code());
  }
  static InstallerError from_json_error(const nlohmann::detail::exception& error);
  static InstallerError decode(std::string message) {
    return InstallerError(std::move(message), Kind::Decode);
  }
  // The ZIP library's display text, as the ZIP helper renders it.
  static InstallerError from_zip_error(std::string_view display_text, Kind kind = Kind::Other) {
    return InstallerError(std::string(display_text), kind);
  }
  // A path that does not lie under the base that was to be cut off.
  static InstallerError from_path_prefix_error(const std::filesystem::path& path,
                                               const std::filesystem::path& base);
  // An error of the window toolkit, as its display text.
  static InstallerError from_gui_error(std::string_view display_text) {
    return from_message(display_text);
  }
  static InstallerError cancelled() { return InstallerError("task cancelled", Kind::Cancelled); }
  static InstallerError from_thread_error(const std::system_error& error);

  // This error as the cause of a failure to `action` `subject`, in one line that names both:
  // "Could not read versions/1.21.4-gen2: Permission denied". The kind stays.
  InstallerError about(std::string_view action, std::string_view subject) const;
  InstallerError about(std::string_view action, const std::filesystem::path& subject) const {
    return about(action, std::string_view(subject.native()));
  }

  std::string message;
  Kind kind;
};
