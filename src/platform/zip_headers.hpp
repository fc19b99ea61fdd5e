#pragma once

// The fields of a ZIP archive's headers that libzip cannot be trusted with: it keeps an entry's
// date and time as a time_t, converted through the local time zone, so they are read and
// written here in the archive's bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/zip.hpp"

namespace platform::zip {

// The DOS date and time of an entry, as stored in its local header and central directory record.
struct StoredTime {
  std::uint16_t time = 0, date = 0;
};

StoredTime stored_time_of(const DosTime& time);

// Why the headers could not be walked; the caller names it in its own terms.
enum class HeaderFault { NotAnArchive, Inconsistent };

struct MalformedHeaders {
  HeaderFault fault;
};

// The stored time of every entry, in index order. Throws MalformedHeaders. Only archives
// without ZIP64 records are walked; libzip writes those only past 65535 entries or 4 GiB.
std::vector<StoredTime> stored_times(std::span<const unsigned char> archive);

// Sets the stored time of every entry, one per entry in index order, in every local header and
// central directory record. Throws MalformedHeaders, also when the counts differ.
void write_stored_times(std::span<unsigned char> archive, const std::vector<StoredTime>& times);

}  // namespace platform::zip
