/*
 * Reads and rewrites the DOS time and date fields of a ZIP archive's bytes in place.
 * header_positions finds the end record by scanning backwards, then walks each central directory
 * record and checks the signature of the local header it points to. Any mismatch throws
 * MalformedHeaders. stored_times reads each entry's pair from its central record, and
 * write_stored_times puts the given pairs into both headers, in central directory order.
 */
#include "platform/zip_headers.hpp"

#include <cstddef>

namespace platform::zip {

namespace {

std::uint16_t le16(const unsigned char* at) {
  // Fields are little-endian, so bytes 0x16 0x5a give 0x5a16.
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
std::uint32_t le32(const unsigned char* at) {
  return le16(at) | static_cast<std::uint32_t>(le16(at + 2)) << 16;
}
void put16(unsigned char* at, std::uint16_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

constexpr std::uint32_t END_SIGNATURE = 0x06054b50, CENTRAL_SIGNATURE = 0x02014b50,
                        LOCAL_SIGNATURE = 0x04034b50;

// Where each central directory record and its local header begin.
struct HeaderPosition {
  std::size_t central = 0, local = 0;
};

std::vector<HeaderPosition> header_positions(std::span<const unsigned char> bytes) {
  // An end record without a comment is 22 bytes, so anything shorter cannot hold one.
  if (bytes.size() < 22) throw MalformedHeaders{HeaderFault::NotAnArchive};
  std::size_t end = bytes.size() - 22;
  while (le32(&bytes[end]) != END_SIGNATURE) {
    // The scan stops once more than a maximal 65535-byte comment would follow the candidate
    // record.
    if (end == 0 || bytes.size() - end > 22 + 65535) {
      throw MalformedHeaders{HeaderFault::NotAnArchive};
    }
    --end;
  }
  std::size_t count = le16(&bytes[end + 10]);
  std::size_t at = le32(&bytes[end + 16]);
  // Counts and offsets at their maximum mark ZIP64 values, which are refused.
  if (count == 0xffff || at == 0xffffffff) throw MalformedHeaders{HeaderFault::Inconsistent};
  std::vector<HeaderPosition> positions;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 46 > end || le32(&bytes[at]) != CENTRAL_SIGNATURE)
      throw MalformedHeaders{HeaderFault::Inconsistent};
    // Offset 42 holds the local header's position; its 30 fixed bytes must come before this
    // record.
    std::size_t local = le32(&bytes[at + 42]);
    if (local + 30 > at || le32(&bytes[local]) != LOCAL_SIGNATURE) {
      throw MalformedHeaders{HeaderFault::Inconsistent};
    }
    positions.push_back({at, local});
    // For a 9-byte name with no extra field or comment, the next record starts 55 bytes on.
    at += 46 + le16(&bytes[at + 28]) + le16(&bytes[at + 30]) + le16(&bytes[at + 32]);
  }
  return positions;
}

}  // namespace

StoredTime stored_time_of(const DosTime& time) {
  // For 2024-03-15 10:30:45, time is 21462 and date is 22639; odd seconds are rounded down.
  return {static_cast<std::uint16_t>((time.hour << 11) | (time.minute << 5) | (time.second / 2)),
          static_cast<std::uint16_t>(((time.year - 1980) << 9) | (time.month << 5) | time.day)};
}

std::vector<StoredTime> stored_times(std::span<const unsigned char> archive) {
  std::vector<StoredTime> times;
  for (const auto& position : header_positions(archive)) {
    times.push_back({le16(&archive[position.central + 12]), le16(&archive[position.central + 14])});
  }
  return times;
}

void write_stored_times(std::span<unsigned char> archive, const std::vector<StoredTime>& times) {
  const auto positions = header_positions(archive);
  if (positions.size() != times.size()) throw MalformedHeaders{HeaderFault::Inconsistent};
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // The time sits at offset 10 in a local header and at 12 in a central record, with the date
    // right after it.
    for (std::size_t at : {positions[i].local + 10, positions[i].central + 12}) {
      put16(&archive[at], times[i].time);
      put16(&archive[at + 2], times[i].date);
    }
  }
}

}  // namespace platform::zip
