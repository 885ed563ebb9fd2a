#pragma once

// File systems mounted for a test: tmpfs with a size or inode limit, ext4,
// btrfs and squashfs images on loop devices, an overlay whose layers sit on
// different file systems, and the formats of USB sticks through FUSE. Only
// root may mount; where that or a tool is missing, the factory answers why,
// and the test skips.

#include <sys/types.h>

#include <functional>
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
  // A fresh btrfs file system, for subvolumes and snapshots.
  static MountResult btrfs();
  // A read-only squashfs image of what `folder` holds.
  static MountResult squashfs(const std::string& folder);
  // An overlay of the folder `lower`, left as it is, and an upper layer on a
  // fresh tmpfs, so that the layers sit on different file systems.
  static MountResult overlay(const std::string& lower);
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
  // Puts the image on a fresh loop device, detached again when the mount goes.
  bool attach_loop_device(const std::string& image);
  // The command that makes a file system in the image at the path it is given.
  using MakeCommand = std::function<std::vector<std::string>(const std::string& image)>;
  // A file system of `type` that `make` makes in an image (of `bytes`, unless
  // the command sizes the image itself), mounted from a loop device.
  static MountResult image(const char* type, unsigned long flags, const MakeCommand& make, off_t bytes);

  TempDir dir_;  // the image and the mount point; removed once unmounted
  std::string mount_point_;
  std::string loop_device_;
  pid_t daemon_ = -1;  // a FUSE file system's, run in the foreground
  bool mounted_ = false;
  std::unique_ptr<Mount> upper_;  // an overlay's upper layer, unmounted after the overlay
};

// Runs a program with its standard error silenced and waits for it, killing it
// after `time_limit_seconds`; answers its standard output, or nothing when it
// cannot run or fails.
std::optional<std::string> run_program(const std::vector<std::string>& argv, unsigned time_limit_seconds = 60);

}  // namespace test
