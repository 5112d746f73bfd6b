// A directory listing through the run's file system: whole, in byte order of name, or refused.
#include "synth/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "synth/error.h"
#include "tests/fault_file_system.h"
#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

TEST(Listing, IsWholeAndInByteOrderOrRefused) {
  testing_support::TempDir dir;
  std::vector<std::string> names;
  // More than one call's worth of entries.
  for (int i = 0; i < 1500; ++i) names.push_back("entry-with-a-long-name-" + std::to_string(i));
  for (const std::string& name : names) dir.Write(name, "");
  dir.Write("sub/x", "");
  std::sort(names.begin(), names.end());
  names.insert(std::lower_bound(names.begin(), names.end(), "sub"), "sub");
  testing_support::FaultFileSystem fs;
  const std::vector<DirEntry> entries = ListDirectory(fs, dir.path());
  ASSERT_EQ(entries.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].type, names[i] == "sub" ? EntryType::kDirectory : EntryType::kFile);
  }
  EXPECT_GT(fs.Count(FileCall::kRead), 2);  // several calls, then the one that finds the end
  // A failure after the first part refuses the listing rather than giving that part.
  testing_support::FaultFileSystem failing;
  failing.FailAt(FileCall::kRead, 2, EIO);
  EXPECT_THROW(ListDirectory(failing, dir.path()), Error);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
