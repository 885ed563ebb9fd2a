#pragma once

// Sets an inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL) on a file or folder for
// the object's lifetime, so that even root cannot change or remove what it
// guards. Only root may set them, and only where the file system has them.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace test {

class InodeFlag {
 public:
  InodeFlag(const std::string& path, int flag) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), flag_(flag) {
    int flags = 0;
    set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= flag_, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~InodeFlag() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~flag_;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  InodeFlag(const InodeFlag&) = delete;
  InodeFlag& operator=(const InodeFlag&) = delete;

  bool set() const { return set_; }

 private:
  int fd_;
  int flag_;
  bool set_ = false;
};

}  // namespace test
