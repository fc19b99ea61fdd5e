/*
 * Checks the two writers that actions use. DirectoryWriter writes below a root that it creates as
 * needed. It replaces files instead of writing through them and reports failures as "Could not
 * <action> <path>: " followed by the system's text. ZipArchiveWriter records entries in call
 * order, with fixed metadata checked through unzip and zipinfo. It rejects a second entry of the
 * same name, reports a failure at finish, and leaves a readable archive when released after a
 * failure.
 */
#include "actions/writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "platform/zip.hpp"
#include "support/faults.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::error_text;
using testing_support::system_text;

using testing_support::read_file;
using testing_support::write_file;

namespace fs = std::filesystem;
using actions::DirectoryWriter;
using actions::ZipArchiveWriter;
using testing::ElementsAre;
using testing::HasSubstr;

// Copies the text into the byte vector that the writers take.
std::vector<unsigned char> bytes_of(std::string_view text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// folder_ is declared before dir, so it is built first and dir can take its path.
class WriterTest : public testing::Test {
 protected:
  testing_support::TestFolder folder_{"writer-test"};

  // The file the instance generation would have created before handing it over.
  fs::path new_archive(std::string_view name) {
    // The stream is closed at once, leaving an empty file at path.
    fs::path path = dir / name;
    std::ofstream(path).close();
    return path;
  }

  const fs::path dir = folder_.path();
};

TEST_F(WriterTest, DirectoryWriterWritesFilesAndFoldersBelowItsRoot) {
  // None of the three levels exists yet; create_dir makes them together with the requested
  // folders. Repeating a folder, with or without a trailing slash, is not an error.
  DirectoryWriter writer(dir / "root" / "not" / "yet");
  writer.create_dir("a/b/c");
  writer.create_dir("a/b/c");
  writer.create_dir("a/b/c/");
  EXPECT_TRUE(fs::is_directory(dir / "root" / "not" / "yet" / "a" / "b" / "c"));

  writer.write_file("a/b/long.txt", bytes_of("a long first content"));
  // The shorter second write leaves nothing of the first content behind.
  writer.write_file("a/b/long.txt", bytes_of("short"));
  EXPECT_EQ(read_file(dir / "root" / "not" / "yet" / "a" / "b" / "long.txt"), "short");

  // An empty byte list still creates the file, with size 0.
  writer.write_file("empty", {});
  EXPECT_TRUE(fs::is_regular_file(dir / "root" / "not" / "yet" / "empty"));
  EXPECT_EQ(fs::file_size(dir / "root" / "not" / "yet" / "empty"), 0u);

  // Zero bytes and bytes of 0x80 and above must come back unchanged.
  std::vector<unsigned char> binary = {0, 1, 2, 0xff, 0, 0x80};
  writer.write_file("a/binary", binary);
  auto back = read_file(dir / "root" / "not" / "yet" / "a" / "binary");
  EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.end()), binary);
}

TEST_F(WriterTest, DirectoryWriterFailuresAreTheSystemsText) {
  std::ofstream(dir / "plain") << "a file where a folder is needed";
  DirectoryWriter writer(dir);
  struct Case {
    std::string what;
    std::function<void()> call;
    std::string action;
    std::string subject;
    int code;
  };
  // A missing parent is not created for write_file, and the message names that parent. A path
  // below a file fails with ENOTDIR, and writing where a folder stands fails with EISDIR.
  std::vector<Case> cases = {
      {"parent folder missing", [&] { writer.write_file("patches/x.json", bytes_of("{}")); },
       "open", "patches", ENOENT},
      {"file below a file", [&] { writer.write_file("plain/x.json", bytes_of("{}")); }, "open",
       "plain", ENOTDIR},
      {"folder below a file", [&] { writer.create_dir("plain/sub"); }, "create", "plain/sub",
       ENOTDIR},
      {"file over a folder",
       [&] {
         writer.create_dir("folder");
         writer.write_file("folder", bytes_of("x"));
       },
       "write", "folder", EISDIR},
  };
  for (const auto& c : cases) {
    // For the first case, the text is "Could not open <dir>/patches: " followed by
    // system_text(ENOENT).
    EXPECT_EQ(error_text(c.call), "Could not " + c.action + " " + (dir / c.subject).string() +
                                      ": " + system_text(c.code))
        << c.what;
  }
  // The failed write left no folder behind.
  EXPECT_FALSE(fs::exists(dir / "patches"));
}

// A file is replaced, never written through: an interrupted write keeps the old content, and a
// link at the name is replaced rather than followed out of the folder.
TEST_F(WriterTest, DirectoryWriterReplacesAFileAndALinkAtItsName) {
  // Prepares a link whose target lies outside the names being written, and a file with owner-only
  // permissions.
  write_file(dir / "elsewhere.json", "outside");
  fs::create_symlink(dir / "elsewhere.json", dir / "linked.json");
  write_file(dir / "old.json", "old");
  fs::permissions(dir / "old.json", fs::perms::owner_read | fs::perms::owner_write);
  DirectoryWriter writer(dir);

  writer.write_file("linked.json", bytes_of("new"));
  writer.write_file("old.json", bytes_of("new"));

  // The link itself became a regular file, and its former target still holds its own content.
  EXPECT_FALSE(fs::is_symlink(dir / "linked.json"));
  EXPECT_EQ(read_file(dir / "linked.json"), "new");
  EXPECT_EQ(read_file(dir / "elsewhere.json"), "outside");
  EXPECT_EQ(read_file(dir / "old.json"), "new");
  // The replacement keeps the old file's permissions.
  EXPECT_EQ(fs::status(dir / "old.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // Exactly these three names remain, so no leftover file was left in the folder.
  EXPECT_THAT(testing_support::entries_of(dir),
              ElementsAre("elsewhere.json", "linked.json", "old.json"));
}

TEST_F(WriterTest, ZipArchiveWriterEntriesAreFixedEntryForEntry) {
  // The archive file already exists, empty, when the writer takes it over.
  fs::path path = new_archive("instance.zip");
  std::string png(3000, 'p');
  {
    // The writer is destroyed at the end of this block, before the reader opens the file.
    ZipArchiveWriter writer(path);
    writer.write_file("instance.cfg", bytes_of("InstanceType=OneSix\n"));
    writer.write_file("quorvex.png", bytes_of(png));
    writer.create_dir("patches");
    writer.write_file("patches/net.minecraft.json", bytes_of("{\"uid\":\"net.minecraft\"}"));
    writer.write_file("patches/empty.json", {});
    // A trailing slash or backslash is kept as given; the check below treats both as folders.
    writer.create_dir("nested/dir/");
    writer.create_dir("windows\\");
    writer.finish();
  }

  auto reader = platform::zip::ArchiveReader::open_file(path);
  std::vector<std::string> names;
  // Entries come back in call order, and create_dir("patches") was stored as "patches/".
  for (std::size_t i = 0; i < reader.size(); ++i) names.push_back(reader.name(i));
  EXPECT_THAT(names,
              ElementsAre("instance.cfg", "quorvex.png", "patches/", "patches/net.minecraft.json",
                          "patches/empty.json", "nested/dir/", "windows\\"));
  EXPECT_EQ(reader.read(1), bytes_of(png));
  // Folder entries and the empty file read back as no bytes.
  EXPECT_TRUE(reader.read(2).empty());
  EXPECT_TRUE(reader.read(4).empty());

  // run_merged returns the command's output, with stderr merged in, and its exit status; unzip -t
  // tests every entry.
  auto [tested, test_status] = testing_support::run_merged({"unzip", "-t", path.string()});
  EXPECT_EQ(test_status, 0) << tested;
  auto [info, info_status] = testing_support::run_merged({"zipinfo", "-v", path.string()});
  ASSERT_EQ(info_status, 0) << info;
  // zipinfo -v prints one block per central directory record, in order.
  std::vector<std::string> blocks;
  // Each block runs from one heading to the next. With headings at 10 and 250, the first block is
  // substr(10, 240); the last has length npos and so runs to the end.
  for (std::size_t at = info.find("Central directory entry #"); at != std::string::npos;) {
    std::size_t next = info.find("Central directory entry #", at + 1);
    blocks.push_back(info.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  ASSERT_EQ(blocks.size(), names.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string& block = blocks[i];
    bool directory = names[i].ends_with('/') || names[i].ends_with('\\');
    // Every entry carries the fixed date 1980 Jan 1, so that field never depends on when the
    // archive was written.
    EXPECT_THAT(block,
                HasSubstr("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"));
    EXPECT_THAT(block, HasSubstr("file system or operating system of origin:      Unix"));
    EXPECT_THAT(block, HasSubstr("file security status:                           not encrypted"));
    // Folders are stored uncompressed with mode 040755 and size 0; files are deflated with mode
    // 100644.
    if (directory) {
      EXPECT_THAT(block, HasSubstr("Unix file attributes (040755 octal):            drwxr-xr-x"));
      EXPECT_THAT(block,
                  HasSubstr("compression method:                             none (stored)"));
      EXPECT_THAT(block, HasSubstr("uncompressed size:                              0 bytes"));
    } else {
      EXPECT_THAT(block, HasSubstr("Unix file attributes (100644 octal):            -rw-r--r--"));
      EXPECT_THAT(block, HasSubstr("compression method:                             deflated"));
      EXPECT_THAT(block, HasSubstr("compression sub-type (deflation):               normal"));
    }
  }
}

TEST_F(WriterTest, ZipArchiveWriterFailures) {
  struct Case {
    std::string what;
    std::function<void()> call;
    std::string text;
  };
  std::vector<Case> cases = {
      {"the same directory twice",
       [&] {
         // "patches" and "patches/" name the same entry, so the second call must throw.
         ZipArchiveWriter writer(new_archive("twice.zip"));
         writer.create_dir("patches");
         writer.create_dir("patches/");
       },
       "File already exists"},
      {"folder of the archive gone before completion",
       [&] {
         // The folder is removed after a successful write, and the failure must show at finish.
         fs::create_directories(dir / "gone");
         ZipArchiveWriter writer(dir / "gone" / "a.zip");
         writer.write_file("a", bytes_of("a"));
         fs::remove_all(dir / "gone");
         writer.finish();
       },
       "No such file"},
  };
  for (const auto& c : cases) {
    // Only part of the text is checked, since the system's wording follows it.
    EXPECT_THAT(error_text(c.call), HasSubstr(c.text)) << c.what;
  }
}

// An action that stops at a failure releases the writer: what it wrote by then is a
// complete archive.
TEST_F(WriterTest, ReleasedAfterAFailureTheArchiveHoldsTheEarlierEntries) {
  // The duplicate throws InstallerError, and unwinding destroys the writer without a call to
  // finish.
  fs::path path = new_archive("partial.zip");
  try {
    ZipArchiveWriter writer(path);
    writer.write_file("instance.cfg", bytes_of("cfg"));
    writer.create_dir("patches");
    writer.create_dir("patches");
    FAIL() << "a second entry of the same name was accepted";
  } catch (const InstallerError&) {
  }
  auto reader = platform::zip::ArchiveReader::open_file(path);
  // The two entries written before the failure remain, and unzip -t accepts the file.
  ASSERT_EQ(reader.size(), 2u);
  EXPECT_EQ(reader.name(1), "patches/");
  auto [output, status] = testing_support::run_merged({"unzip", "-t", path.string()});
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
