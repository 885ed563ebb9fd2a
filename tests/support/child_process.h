#pragma once

// Running part of a test in a forked child: as another user, without unnamed
// temporary files, or where it may be killed. The child must not use the
// dispatcher, whose worker threads do not survive a fork.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace test {

struct ChildResult {
  int status = 0;      // as waitpid gives it
  std::string output;  // what the child's body answered
  bool exited_normally() const;
};

// Runs `body` in a child process that is killed after `time_limit_seconds`,
// and waits for it; the text the body answers comes back through a pipe.
ChildResult run_in_child(const std::function<std::string()>& body, unsigned time_limit_seconds = 30);

// Drops every group and becomes `uid`:`gid` for good. Only in a child, and only as root.
bool become_user(uid_t uid, gid_t gid);

// Makes the file system's unnamed temporary files (O_TMPFILE) unavailable to
// this process, as on file systems that refuse them. Only in a child: it
// cannot be undone.
bool refuse_unnamed_temp_files();

enum class UnnamedFiles { Available, Refused };

// Runs `write` in a child that the file-size limit of `limit` bytes kills in
// the middle of the write (which must be larger), as a crash would.
ChildResult kill_while_writing(const std::function<void()>& write, UnnamedFiles unnamed, size_t limit = 1 << 20);

}  // namespace test
