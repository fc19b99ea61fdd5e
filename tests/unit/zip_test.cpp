/*
 * Tests the archive writer and reader by writing archives, reading them back through the reader,
 * and checking the bytes on disk with a small parser of the central directory and local headers
 * that does not go through the reader. The fixture gives each test its own folder, and helpers
 * turn text into bytes, read whole files and make repetitive data that deflate can shrink. Several
 * tests also run the external unzip, zipinfo and zip tools as independent checks. Two tests change
 * TZ for the process and restore it afterwards, so the written DOS date and time can be checked in
 * several zones. Failure tests catch the thrown text through error_text and match a substring of
 * it.
 */
#include "platform/zip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support/faults.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::error_text;

namespace fs = std::filesystem;
using platform::zip::ArchiveReader;
using platform::zip::ArchiveWriter;
using platform::zip::DosTime;
using platform::zip::EntryOptions;
using testing::HasSubstr;

std::vector<unsigned char> bytes_of(std::string_view text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces make the default end-of-stream iterator, so the whole file is read in binary
  // mode with no newline translation.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The fields of one entry as they lie in the file, read without libzip.
struct RawEntry {
  // made_by's high byte names the host system (3 for Unix, checked below), and external's high 16
  // bits carry the Unix mode.
  std::uint16_t made_by = 0, flags = 0, method = 0, time = 0, date = 0;
  std::uint32_t crc = 0, compressed_size = 0, size = 0, external = 0;
  std::string name;
  std::vector<unsigned char> data;  // the stored (compressed) bytes
  // The local_ fields are the same values as repeated in the local header in front of the data, so
  // tests can check that both copies agree.
  std::uint16_t local_flags = 0, local_method = 0, local_time = 0, local_date = 0;
  std::uint32_t local_crc = 0, local_compressed_size = 0, local_size = 0;
};

std::uint16_t u16(const std::vector<unsigned char>& b, std::size_t at) {
  // Little-endian, as every zip field is: bytes 0x34 0x12 give 0x1234. at() throws on a read past
  // the end instead of reading out of bounds.
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t at) {
  // Two 16-bit halves, low half first: bytes 78 56 34 12 give 0x12345678.
  return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

std::vector<RawEntry> raw_entries(const std::vector<unsigned char>& b) {
  // Takes the end-of-central-directory record to be the last 22 bytes, which holds only when the
  // archive comment is empty; the signature check reports any other layout.
  std::size_t end = b.size() - 22;
  EXPECT_EQ(u32(b, end), 0x06054b50u) << "end record not last (comment?)";
  // The total entry count sits at offset 10 of the end record, and the central directory's start
  // offset at offset 16.
  std::size_t count = u16(b, end + 10);
  std::size_t at = u32(b, end + 16);
  std::vector<RawEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    // Central header signature. The fixed part is 46 bytes, followed by the name, the extra field
    // and the comment, whose lengths sit at offsets 28, 30 and 32.
    EXPECT_EQ(u32(b, at), 0x02014b50u);
    RawEntry e;
    e.made_by = u16(b, at + 4);
    e.flags = u16(b, at + 8);
    e.method = u16(b, at + 10);
    e.time = u16(b, at + 12);
    e.date = u16(b, at + 14);
    e.crc = u32(b, at + 16);
    e.compressed_size = u32(b, at + 20);
    e.size = u32(b, at + 24);
    std::size_t name_length = u16(b, at + 28), extra = u16(b, at + 30), comment = u16(b, at + 32);
    e.external = u32(b, at + 38);
    // Offset of this entry's local header, from which the local copies and the data are read.
    std::size_t local = u32(b, at + 42);
    e.name.assign(b.begin() + at + 46, b.begin() + at + 46 + name_length);
    EXPECT_EQ(u32(b, local), 0x04034b50u);
    e.local_flags = u16(b, local + 6);
    e.local_method = u16(b, local + 8);
    e.local_time = u16(b, local + 10);
    e.local_date = u16(b, local + 12);
    e.local_crc = u32(b, local + 14);
    e.local_compressed_size = u32(b, local + 18);
    e.local_size = u32(b, local + 22);
    // Data begins after the 30-byte local header plus the local name and extra lengths, which may
    // differ from the central ones: name 5 and extra 28 put it at local + 63.
    std::size_t data = local + 30 + u16(b, local + 26) + u16(b, local + 28);
    // Takes compressed_size bytes from the central record, so data holds the stored form, not the
    // inflated content.
    e.data.assign(b.begin() + data, b.begin() + data + e.compressed_size);
    entries.push_back(e);
    // Advances to the next central header: a 10-byte name with no extra field or comment moves 56
    // bytes.
    at += 46 + name_length + extra + comment;
  }
  return entries;
}

class ZipTest : public testing::Test {
 protected:
  // dir is initialized from folder_, so folder_ must stay declared before it; each test gets a
  // fresh folder.
  testing_support::TestFolder folder_{"zip-test"};

  const fs::path dir = folder_.path();
};

// The fixed seed gives the same bytes on every run. Words come from only 50 variants, so deflate
// shrinks them well, which the size check in the first test relies on; resize trims the last word
// to exactly size bytes.
std::vector<unsigned char> compressible(std::size_t size) {
  std::vector<unsigned char> data;
  std::mt19937 random(7);
  while (data.size() < size) {
    std::string word = "word" + std::to_string(random() % 50) + " ";
    data.insert(data.end(), word.begin(), word.end());
  }
  data.resize(size);
  return data;
}

TEST_F(ZipTest, WrittenEntriesReadBackInCallOrderWithTheirOptions) {
  struct Case {
    std::string name;
    std::vector<unsigned char> data;
    EntryOptions options;
    bool directory;
  };
  // Entries are added in non-alphabetical order so that the read-back order proves call order is
  // kept. They cover a large file, a directory at the earliest DOS date, a stored file in the
  // latest DOS year (2107), an empty file and a non-ASCII name.
  std::vector<Case> cases = {
      {"b/deflated.txt", compressible(20000), {}, false},
      {"a/", {}, {{1980, 1, 1, 0, 0, 0}, 040755, false}, true},
      {"stored.bin",
       bytes_of("stored as it is"),
       {{2107, 12, 31, 23, 59, 58}, 0100755, false},
       false},
      {"empty", {}, {}, false},
      {"naïve-名前.json", bytes_of("{}"), {{2024, 2, 29, 13, 37, 42}, 0100600, true}, false},
  };
  fs::path path = dir / "out.zip";
  {
    // Scoped so that the writer is destroyed before the reader opens the file.
    ArchiveWriter writer(path);
    for (const auto& c : cases) {
      if (c.directory) {
        writer.add_directory(c.name, c.options);
      } else {
        writer.add_file(c.name, c.data, c.options);
      }
    }
    writer.finish();
  }

  auto reader = ArchiveReader::open_file(path);
  ASSERT_EQ(reader.size(), cases.size());
  // Parsed raw alongside the reader so that the DOS stamps, modes and method, which the reader
  // does not expose here, are checked as written.
  auto raw = raw_entries(read_file(path));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader.name(i), c.name);
    EXPECT_EQ(reader.find(c.name), i);
    EXPECT_EQ(reader.read(i), c.data);
    const DosTime& t = c.options.modified;
    // DOS time packs the hour in bits 11-15, the minute in bits 5-10 and the seconds halved in
    // bits 0-4: 23:59:58 gives 23<<11 | 59<<5 | 29 = 47104 + 1888 + 29 = 49021.
    EXPECT_EQ(raw[i].time, (t.hour << 11) | (t.minute << 5) | (t.second / 2));
    // DOS date counts years from 1980 in bits 9-15, so 2107 is 127, the largest value seven bits
    // hold.
    EXPECT_EQ(raw[i].date, ((t.year - 1980) << 9) | (t.month << 5) | t.day);
    EXPECT_EQ(raw[i].local_time, raw[i].time);
    EXPECT_EQ(raw[i].local_date, raw[i].date);
    // The Unix mode is carried in the high half of the external attributes, for example 0100755
    // for an executable regular file.
    EXPECT_EQ(raw[i].external >> 16, c.options.unix_mode);
    EXPECT_EQ(raw[i].made_by >> 8, 3) << "made by Unix";
    bool deflated = c.options.deflate && !c.directory && !c.data.empty();
    // The method of an entry without data is left unchecked.
    if (!c.data.empty()) {
      EXPECT_EQ(raw[i].method, deflated ? 8 : 0);
    }
  }
  // 20000 bytes drawn from 50 repeating words must deflate to less than a quarter, which shows the
  // data were really compressed and not merely labelled with method 8.
  EXPECT_LT(raw[0].compressed_size, 20000u / 4) << "deflate actually compressed";
  EXPECT_EQ(reader.find("missing"), std::nullopt);

  // External tools check the archive independently: unzip -t verifies every CRC, and zipinfo -v
  // decodes the date and mode fields on its own.
  auto [test_output, test_status] = testing_support::run_merged({"unzip", "-t", path.string()});
  EXPECT_EQ(test_status, 0) << test_output;
  EXPECT_THAT(test_output, HasSubstr("No errors detected"));
  auto [info, info_status] = testing_support::run_merged({"zipinfo", "-v", path.string()});
  EXPECT_EQ(info_status, 0) << info;
  EXPECT_THAT(info,
              HasSubstr("file last modified on (DOS date/time):          2107 Dec 31 23:59:58"));
  EXPECT_THAT(info, HasSubstr("Unix file attributes (100755 octal):            -rwxr-xr-x"));
  EXPECT_THAT(info, HasSubstr("Unix file attributes (040755 octal):            drwxr-xr-x"));
}

// The date and time written must not depend on the zone the process runs in, not even for a
// wall-clock time that the zone skips when it changes to summer time.
TEST_F(ZipTest, DateAndTimeAreExactInEveryTimeZone) {
  // TZ is saved here and restored at the end, so later tests run in the zone they started in; an
  // unset TZ is unset again instead of being set to empty.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // The zones include one far east of UTC, one with a 45-minute offset, a local time in New York's
  // spring-forward gap and one in Berlin's repeated autumn hour.
  std::vector<std::pair<std::string, DosTime>> cases = {
      {"UTC", {1980, 1, 1, 0, 0, 0}},
      {"Pacific/Kiritimati", {1980, 1, 1, 0, 0, 0}},
      {"America/New_York", {2021, 3, 14, 2, 30, 0}},
      {"Europe/Berlin", {2021, 10, 31, 2, 30, 10}},
      {"Asia/Kathmandu", {1999, 6, 15, 12, 0, 2}},
  };
  for (const auto& [zone, time] : cases) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone.c_str(), 1);
    // tzset makes the C library read the new TZ at once, so any local-time conversion inside the
    // writer would see it.
    tzset();
    fs::path path = dir / "tz.zip";
    {
      ArchiveWriter writer(path);
      writer.add_file("f", bytes_of("x"), {time, 0100644, true});
      writer.add_directory("d/", {time, 040755, false});
    }
    for (const auto& entry : raw_entries(read_file(path))) {
      EXPECT_EQ(entry.time, (time.hour << 11) | (time.minute << 5) | (time.second / 2))
          << entry.name;
      EXPECT_EQ(entry.date, ((time.year - 1980) << 9) | (time.month << 5) | time.day) << entry.name;
    }
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ZipTest, CopyRawKeepsStoredBytesAndMetadataOfAForeignArchive) {
  // Made by Info-ZIP, so nothing of ours shapes the source: different modes, dates and
  // methods, including one that libzip would never choose itself (deflate at level 1).
  fs::path src = dir / "src";
  fs::create_directories(src / "sub");
  std::ofstream(src / "big.txt", std::ios::binary)
      .write(reinterpret_cast<const char*>(compressible(50000).data()), 50000);
  std::ofstream(src / "sub" / "tiny") << "t";
  std::ofstream(src / "script.sh") << "#!/bin/sh\necho hi\n";
  std::ofstream(src / "gap.txt") << "written in the hour New York skips";
  // Mode 0750 gives script.sh a mode that differs from the other files, so a lost external
  // attribute would show up in the comparison.
  fs::permissions(src / "script.sh", fs::perms(0750));
  // Debian's zip writes the foreign archive, from files with fixed times (read in UTC).
  const testing_support::RunOptions in_src{.cwd = src, .env = {{"TZ", "UTC"}}};
  // The steps run in order. Times are fixed first so that zip records them, then three files are
  // added deflated at level 1, and the directory and tiny file are appended stored with -0; -X
  // leaves out the extra file attributes.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"touch", "-d", "2003-07-09 10:11:13", "big.txt"},
           {"touch", "-d", "1985-02-03 04:05:06", "sub/tiny"},
           {"touch", "-d", "2021-03-14 02:30:00", "gap.txt"},
           {"zip", "-q", "-1", "-X", "../foreign.zip", "big.txt", "script.sh", "gap.txt"},
           {"zip", "-q", "-0", "-X", "../foreign.zip", "sub/", "sub/tiny"}}) {
    auto [output, status] = testing_support::run_merged(step, in_src);
    ASSERT_EQ(status, 0) << step[0] << ": " << output;
  }
  fs::path foreign = dir / "foreign.zip";
  std::string old_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
  // The copy is made in New York time, where gap.txt's stamp names an hour the zone skips, so any
  // local-time conversion during the copy would shift it and fail the time check.
  setenv("TZ", "America/New_York", 1);
  tzset();

  fs::path copy = dir / "copy.zip";
  // The same buffer is parsed raw below as the baseline that the copy is compared with.
  auto source_bytes = read_file(foreign);
  {
    auto reader = ArchiveReader::open_bytes(source_bytes, "source");
    ArchiveWriter writer(copy);
    // Entries are copied one by one in source order, so index i of the copy matches index i of the
    // source.
    for (std::size_t i = 0; i < reader.size(); ++i) writer.copy_raw(reader, i);
    writer.finish();
  }
  auto before = raw_entries(source_bytes);
  auto after = raw_entries(read_file(copy));
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].name);
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].method, before[i].method);
    EXPECT_EQ(after[i].time, before[i].time);
    EXPECT_EQ(after[i].date, before[i].date);
    EXPECT_EQ(after[i].crc, before[i].crc);
    EXPECT_EQ(after[i].compressed_size, before[i].compressed_size);
    EXPECT_EQ(after[i].size, before[i].size);
    EXPECT_EQ(after[i].external, before[i].external);
    // Only the host-system byte of made_by is compared; the low version byte is left free.
    EXPECT_EQ(after[i].made_by >> 8, before[i].made_by >> 8);
    EXPECT_EQ(after[i].data, before[i].data);
    // Inside the new archive, the local header copies must agree with the central ones.
    EXPECT_EQ(after[i].local_crc, after[i].crc);
    EXPECT_EQ(after[i].local_method, after[i].method);
  }
  // An empty saved value and an unset TZ are both restored as unset.
  if (old_tz.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", old_tz.c_str(), 1);
  }
  tzset();
  auto [output, status] = testing_support::run_merged({"unzip", "-t", copy.string()});
  EXPECT_EQ(status, 0) << output;
}

TEST_F(ZipTest, AnArchiveWithoutEntriesIsStillWritten) {
  fs::path path = dir / "empty.zip";
  // The path already holds an empty file, so reading zero entries back shows that the writer
  // replaced it with a real archive.
  std::ofstream(path) << "";
  {
    ArchiveWriter writer(path);
    writer.finish();
  }
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(ArchiveReader::open_file(path).size(), 0u);
  auto [output, status] = testing_support::run_merged({"zipinfo", path.string()});
  // Only zipinfo's text is checked; its exit status is shown just when the check fails.
  EXPECT_THAT(output, HasSubstr("Empty zipfile")) << status;
}

TEST_F(ZipTest, ReleaseWithoutFinishCompletesTheArchive) {
  fs::path path = dir / "released.zip";
  {
    // No finish call: leaving the scope must still complete the archive, as the read below shows.
    ArchiveWriter writer(path);
    writer.add_file("a.txt", bytes_of("alpha"), {});
  }
  auto reader = ArchiveReader::open_file(path);
  ASSERT_EQ(reader.size(), 1u);
  EXPECT_EQ(reader.read(0), bytes_of("alpha"));
}

// Inflated, an entry is counted as it grows: one byte past the cap fails, naming the archive
// and the entry, and the cap itself is still read.
TEST_F(ZipTest, AnEntryIsReadUpToTheCapAndNoFurther) {
  const fs::path path = dir / "big.jar";
  {
    ArchiveWriter writer(path);
    // Two entries straddle the limit by one byte: index 0 must read in full, and index 1 must
    // fail.
    const std::vector<unsigned char> at_cap(platform::zip::MAX_ENTRY_SIZE, 'a');
    writer.add_file("at-cap", at_cap, {});
    std::vector<unsigned char> past_cap = at_cap;
    past_cap.push_back('a');
    writer.add_file("META-INF/MANIFEST.MF", past_cap, {});
  }
  const auto reader = ArchiveReader::open_file(path);
  EXPECT_EQ(reader.read(0).size(), platform::zip::MAX_ENTRY_SIZE);
  // The message names both the entry and the archive path.
  EXPECT_EQ(error_text([&] { reader.read(1); }),
            "Could not read META-INF/MANIFEST.MF of " + path.string() +
                ": inflates to more than 16 MiB, the most that is read into memory");
  const std::vector<unsigned char> bytes = read_file(path);
  // For an archive opened from bytes, the label given to open_bytes takes the place of the path in
  // the message.
  EXPECT_THAT(error_text([&] { ArchiveReader::open_bytes(bytes, "the loader jar").read(1); }),
              HasSubstr(" of the loader jar: inflates"));
}

TEST_F(ZipTest, FailuresCarryTheLibrarysText) {
  std::ofstream(dir / "text.txt") << "this is no archive, but it is long enough to look at";
  auto garbage = bytes_of("PK but not really an archive at all, just some bytes here");
  fs::path bad_crc = dir / "bad_crc.zip";
  {
    ArchiveWriter writer(bad_crc);
    // Default time and deflate off, so the content lies in the file unchanged and std::search
    // below can find it.
    writer.add_file("f", bytes_of("content that will be damaged"), {{}, 0100644, false});
  }
  auto damaged = read_file(bad_crc);
  auto entry = raw_entries(damaged).at(0);
  // Flip one byte of the stored content; sizes and CRC stay, so only the CRC check can tell.
  auto at = std::search(damaged.begin(), damaged.end(), entry.data.begin(), entry.data.end());
  *at ^= 0x20;
  // Rewritten with the damaged bytes at the same length, so every offset in the archive stays
  // valid.
  std::ofstream(bad_crc, std::ios::binary)
      .write(reinterpret_cast<const char*>(damaged.data()), damaged.size());

  const fs::path fifo = dir / "fifo.zip";
  // mkfifo makes a named pipe at the path, which open_file must refuse at once.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    std::string what;
    std::function<void()> action;
    std::string text;
  };
  // Each action runs inside error_text, which catches the thrown message. Writer cases may fail
  // when the entry is added or at finish, and matching only a substring lets the surrounding text
  // vary.
  std::vector<Case> cases = {
      {"missing file", [&] { ArchiveReader::open_file(dir / "nothing.zip"); }, "No such file"},
      {"not an archive", [&] { ArchiveReader::open_file(dir / "text.txt"); }, "Not a zip archive"},
      // Refused at once: opening a FIFO for reading would wait for a writer.
      {"FIFO", [&] { ArchiveReader::open_file(fifo); }, "Not a regular file"},
      {"bytes not an archive", [&] { ArchiveReader::open_bytes(garbage, "garbage"); },
       "Not a zip archive"},
      {"CRC mismatch", [&] { ArchiveReader::open_file(bad_crc).read(0); }, "CRC error"},
      {"index out of range", [&] { ArchiveReader::open_file(bad_crc).read(5); },
       "Invalid argument"},
      {"same name twice",
       [&] {
         ArchiveWriter writer(dir / "twice.zip");
         writer.add_file("x", bytes_of("1"), {});
         // The second add reuses the name x and must be refused.
         writer.add_file("x", bytes_of("2"), {});
       },
       "File already exists"},
      {"NUL in a name",
       [&] {
         ArchiveWriter writer(dir / "nul.zip");
         // A string_view with an explicit length keeps the embedded NUL, where a plain C string
         // would end at it.
         writer.add_file(std::string_view("a\0b", 3), bytes_of("1"), {});
       },
       "Invalid argument"},
      {"folder missing at completion",
       [&] {
         // The folder does not exist, so writing the archive file at finish fails.
         ArchiveWriter writer(dir / "no" / "such" / "folder.zip");
         writer.add_file("x", bytes_of("1"), {});
         writer.finish();
       },
       "No such file"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_text(c.action), HasSubstr(c.text)) << c.what;
  }
}

}  // namespace
