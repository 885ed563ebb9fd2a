/*
 * Tests the folder listing by swapping in its own status reader. The reader records every name it
 * is asked about. For one chosen name, it either removes the file just before reading it or fails
 * with a chosen errno. Each test lists a temp folder holding visible and hidden files, a non-.md
 * file and a subfolder, then sorts the result. It then checks which names appear, which names had
 * their status read, and the error text when a read fails.
 */
#include "utils/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace app_lib::utils {
namespace {

// What the stand-in for the entry loop's status read does to one name just
// before reading it, as another program might between the two steps.
struct Interference {
  std::string name;
  enum class Act { Remove, Fail } act = Act::Remove;
  int error = 0;
};

// Kept at namespace scope because interfering_status is passed by name as a free function; each
// listed call replaces it.
Interference interference;
std::vector<std::string> asked;  // every name whose status was read

// Has the shape of fstatat: a folder descriptor and a name relative to it, returning -1 with errno
// set on the forced failure.
int interfering_status(int folder_fd, const char* name, struct stat* out) {
  asked.emplace_back(name);
  if (interference.name == name) {
    if (interference.act == Interference::Act::Fail) {
      errno = interference.error;
      return -1;
    }
    ::unlinkat(folder_fd, name, 0);
  }
  // After the unlink above, this read fails just as it would for an entry that vanished;
  // AT_SYMLINK_NOFOLLOW reports a link itself rather than its target.
  return ::fstatat(folder_fd, name, out, AT_SYMLINK_NOFOLLOW);
}

std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

class EntryLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.md", "b.md", "gone.md", ".hidden.md", ".a.md.0123456789abcdef.tmp", "notes.txt"})
      tmp.write(name, name);
    tmp.mkdir("sub");
    // The record is global, so clearing it here keeps reads from an earlier test out of this one.
    asked.clear();
  }
  Result<std::vector<FileEntry>> listed(Interference what) {
    interference = std::move(what);
    auto entries = detail::read_file_entries(tmp.path(), UnknownTime::ZeroTime, interfering_status);
    if (entries) sort_file_entries(*entries, EntryOrder::ByteWise);
    return entries;
  }
  test::TempDir tmp;
};

TEST_F(EntryLoop, LeavesOutAnEntryRemovedBeforeItsMetadataIsRead) {
  auto entries = listed({"gone.md"});
  ASSERT_TRUE(entries) << entries.error();
  // Besides gone.md, the hidden files and notes.txt are left out, and the expected order puts the
  // folder first.
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"sub", "a.md", "b.md"}));
}

TEST_F(EntryLoop, NeverReadsTheMetadataOfAHiddenName) {
  ASSERT_TRUE(listed({}));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"a.md", "b.md", "gone.md", "notes.txt", "sub"}));
}

TEST_F(EntryLoop, AnyOtherMetadataFailureFailsTheWholeListing) {
  struct Case {
    int error;
    std::string text;
  } cases[] = {
      {EACCES, "Failed to read metadata: Permission denied (os error 13)"},
      {EIO, "Failed to read metadata: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A failed read on b.md ends the whole listing, and its text carries the system message and
    // errno number.
    auto entries = listed({"b.md", Interference::Act::Fail, c.error});
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), c.text);
  }
}

}  // namespace
}  // namespace app_lib::utils
