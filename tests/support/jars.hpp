#pragma once

// Small jars for the tests and benchmarks that serve libraries: real ZIP archives, stored
// (uncompressed) so that a body of a chosen size costs nothing to make, written byte by byte
// without the ZIP library so that a large one can leave its filler as a hole in the file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

inline std::uint32_t crc32_of(std::string_view data) {
  static const std::array<std::uint32_t, 256> TABLE = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t crc = i;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
      table[i] = crc;
    }
    return table;
  }();
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : data) crc = (crc >> 8) ^ TABLE[(crc ^ static_cast<unsigned char>(c)) & 0xFF];
  return ~crc;
}

// One stored entry: its content, or `hole` zero bytes that are never written (their CRC is
// left at zero, so only an entry that is never read may be a hole).
struct JarEntry {
  std::string name;
  std::string content;
  std::uint32_t hole = 0;
};

namespace jar_detail {

inline void append_le(std::string& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline void append_fields(std::string& out,
                          std::initializer_list<std::pair<std::uint32_t, int>> fields) {
  for (const auto& [value, width] : fields) append_le(out, value, width);
}

constexpr std::uint32_t DOS_DATE_1980 = 0x21;

// Writes the archive's parts in order; a hole goes to `skip`, everything else to `write`.
template <typename Write, typename Skip>
void lay_out(const std::vector<JarEntry>& entries, Write write, Skip skip) {
  std::string central;
  std::uint32_t offset = 0;
  for (const JarEntry& entry : entries) {
    const auto size = static_cast<std::uint32_t>(entry.hole + entry.content.size());
    const std::uint32_t crc = entry.hole != 0 ? 0 : crc32_of(entry.content);
    const auto name_length = static_cast<std::uint32_t>(entry.name.size());
    std::string local;
    append_fields(local, {{0x04034b50, 4},
                          {10, 2},
                          {0, 2},
                          {0, 2},
                          {0, 2},
                          {DOS_DATE_1980, 2},
                          {crc, 4},
                          {size, 4},
                          {size, 4},
                          {name_length, 2},
                          {0, 2}});
    write(local + entry.name);
    if (entry.hole != 0) skip(entry.hole);
    write(entry.content);
    append_fields(central, {{0x02014b50, 4},
                            {0x031E, 2},
                            {10, 2},
                            {0, 2},
                            {0, 2},
                            {0, 2},
                            {DOS_DATE_1980, 2},
                            {crc, 4},
                            {size, 4},
                            {size, 4},
                            {name_length, 2},
                            {0, 2},
                            {0, 2},
                            {0, 2},
                            {0, 2},
                            {0100644u << 16, 4},
                            {offset, 4}});
    central += entry.name;
    offset += static_cast<std::uint32_t>(local.size() + entry.name.size()) + size;
  }
  const auto count = static_cast<std::uint32_t>(entries.size());
  std::string end;
  append_fields(end, {{0x06054b50, 4},
                      {0, 2},
                      {0, 2},
                      {count, 2},
                      {count, 2},
                      {static_cast<std::uint32_t>(central.size()), 4},
                      {offset, 4},
                      {0, 2}});
  write(central + end);
}

}  // namespace jar_detail

// The archive's bytes; no entry may be a hole.
inline std::string stored_jar(const std::vector<JarEntry>& entries) {
  std::string bytes;
  jar_detail::lay_out(
      entries, [&](const std::string& part) { bytes += part; },
      [&](std::uint32_t hole) { bytes.append(hole, '\0'); });
  return bytes;
}

// A jar of about `bytes` bytes: a manifest and one entry filled with `letter`.
inline std::string stored_jar_of_size(std::size_t bytes, char letter) {
  constexpr std::size_t OVERHEAD = 256;
  return stored_jar({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
                     {"filler.bin", std::string(bytes > OVERHEAD ? bytes - OVERHEAD : 0, letter)}});
}

// The archive written to `path`, its holes left unwritten so that they take no disk.
inline void write_jar(const std::filesystem::path& path, const std::vector<JarEntry>& entries) {
  std::ofstream out(path, std::ios::binary);
  jar_detail::lay_out(
      entries, [&](const std::string& part) { out << part; },
      [&](std::uint32_t hole) { out.seekp(hole, std::ios::cur); });
}

}  // namespace testing_support
