// Files mapped read-only, and their pages handed back to the system once read.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix.hpp"
#include "support/files.hpp"

namespace {

using platform::posix::MappedFile;

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// The resident size of the mapping that starts at `start`, from the kernel's account of it.
std::size_t resident_bytes(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream prefix;
  prefix << std::hex << reinterpret_cast<std::uintptr_t>(start) << '-';
  std::string line;
  bool in_mapping = false;
  while (std::getline(smaps, line)) {
    if (line.starts_with(prefix.str())) in_mapping = true;
    if (in_mapping && line.starts_with("Rss:")) return std::stoul(line.substr(4)) * 1024;
  }
  ADD_FAILURE() << "no mapping starts at " << prefix.str();
  return 0;
}

class MappedFileTest : public ::testing::Test {
 protected:
  static constexpr std::size_t PAGES = 16;

  void SetUp() override {
    for (std::size_t i = 0; i < PAGES * page_size(); ++i)
      content_.push_back(static_cast<unsigned char>(i * 7 + i / page_size()));
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(content_.data()),
               static_cast<std::streamsize>(content_.size()));
    file_ = MappedFile::open(path_.c_str());
    ASSERT_NE(file_, nullptr);
  }

  // Reads every byte, so that every page is resident, and tells whether all are as written.
  bool reads_as_written() const {
    const auto bytes = file_->bytes();
    return std::vector<unsigned char>(bytes.begin(), bytes.end()) == content_;
  }

  testing_support::TestFolder folder_{"quorvex-mapped"};
  std::string path_ = (folder_ / "data.bin").string();
  std::vector<unsigned char> content_;
  std::shared_ptr<const MappedFile> file_;
};

TEST_F(MappedFileTest, ReleasedPagesLeaveTheProcessAndReadBackUnchanged) {
  ASSERT_TRUE(reads_as_written());
  const void* start = file_->bytes().data();
  EXPECT_EQ(resident_bytes(start), PAGES * page_size());
  file_->release_pages();
  EXPECT_EQ(resident_bytes(start), 0u);
  EXPECT_TRUE(reads_as_written());
}

// A page that the span only shares with its neighbours holds data of theirs: it stays.
TEST_F(MappedFileTest, OnlyPagesWhollyInsideASpanAreReleased) {
  struct Case {
    std::size_t offset, length, released_pages;
  };
  const std::size_t page = page_size();
  const Case cases[] = {
      {0, PAGES * page, PAGES},     // the whole file
      {100, 3 * page, 2},           // begins and ends inside a page
      {page, 2 * page, 2},          // on page boundaries
      {page + 1, page - 2, 0},      // inside one page
      {3 * page - 1, page + 2, 1},  // one whole page and a byte on either side
      {5 * page, 0, 0},             // empty
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(reads_as_written());
    platform::posix::release_pages(file_->bytes().subspan(c.offset, c.length));
    EXPECT_EQ(resident_bytes(file_->bytes().data()), (PAGES - c.released_pages) * page)
        << "offset " << c.offset << ", length " << c.length;
  }
  EXPECT_TRUE(reads_as_written());
}

}  // namespace
