#pragma once

// The strict reader of the remote services' JSON records: keys a record does not name are
// skipped; a missing key, a key of the record given twice in one object, or a value of the
// wrong type (a number out of the field's range included) fails with a message naming the
// record ("struct LoaderVersion"), the field and the line and column where it stands.
//
// decode<T> exists for the records of net/meta.hpp, net/manifest.hpp and net/maven.hpp, the
// arrays the services answer with, and nlohmann::ordered_json (a generic value, any key order
// kept).

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace net::records {

// Why a body could not be read; the HTTP layer wraps it with the URL.
struct DecodeError {
  std::string message;
};

// Decodes `body` (JSON text) into T; throws DecodeError.
template <typename T>
T decode(std::span<const unsigned char> body);
// Generic values keep their key order; a repeated key keeps its first place and last value.
template <>
nlohmann::ordered_json decode<nlohmann::ordered_json>(std::span<const unsigned char> body);

// An RFC 3339 date-time with its offset ("2012-03-01T12:00:00+02:00"), as UTC.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace net::records
