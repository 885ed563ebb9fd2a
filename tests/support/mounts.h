#pragma once

// File systems mounted for a test: tmpfs with a size or inode limit, an ext4
// image on a loop device, and the formats of USB sticks through FUSE. Only
// root may mount; where that or a tool is missing, the factory answers why,
// and the test skips.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/temp_dir.h"

namespace test {

class Mount;
using MountResult = tl::expected<std::unique_ptr<Mount>, std::string>;

class Mount {
 public:
  // tmpfs with mount options such as "size=256k" or "nr_inodes=16".
  static MountResult tmpfs(const std::string& options);
  // A fresh ext4 file system of `kilobytes`, with no blocks reserved for root.
  static MountResult ext4(unsigned kilobytes);
  // exFAT through exfat-fuse, with its mount options ("uid=0,gid=0,umask=0").
  static MountResult exfat(const std::string& options);
  // FAT through fusefat, which has no chmod or chown.
  static MountResult fat();

  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const std::string& path() const { return mount_point_; }

 private:
  Mount();
  static MountResult fuse(const std::string& format, const std::vector<std::string>& daemon, bool on_loop_device);

  TempDir dir_;  // the image and the mount point; removed once unmounted
  std::string mount_point_;
  std::string loop_device_;
  pid_t daemon_ = -1;  // a FUSE file system's, run in the foreground
  bool mounted_ = false;
};

// Runs a program with its standard error silenced and waits for it, killing it
// after `time_limit_seconds`; answers its standard output, or nothing when it
// cannot run or fails.
std::optional<std::string> run_program(const std::vector<std::string>& argv, unsigned time_limit_seconds = 60);

}  // namespace test
