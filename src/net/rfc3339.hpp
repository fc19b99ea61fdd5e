#pragma once

// The date-times of the game version manifest.

#include <chrono>
#include <optional>
#include <string_view>

namespace net::records {

// An RFC 3339 date-time with its offset ("2012-03-01T12:00:00+02:00"), as UTC.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace net::records
