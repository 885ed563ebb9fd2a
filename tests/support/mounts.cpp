/*
 * Builds throwaway file systems for tests and tears them down in Mount's destructor. Each factory
 * needs root and makes its mount point inside the Mount's own directory. Some mount at once
 * (tmpfs, overlay). Others format an image file, attach it to a loop device and mount that (ext4,
 * btrfs, squashfs). The FUSE ones format an image, start a daemon on it and poll until the mount
 * point's device changes. On any failure the answer is an error text, and destroying the partly
 * built Mount undoes only the steps it reached. run_program runs the external tools with a time
 * limit and captures their standard output.
 */
#include "support/mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace test {
namespace {

using namespace std::chrono_literals;

// Turns an errno value into its message text.
std::string system_text(int code) { return std::strerror(code); }

bool make_image(const std::string& path, off_t bytes) {
  // Mode 0600 keeps the image to its owner; O_TRUNC starts it empty.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // ftruncate gives the file its full size without writing any data.
  const bool sized = ::ftruncate(fd, bytes) == 0;
  ::close(fd);
  return sized;
}

// The process whose command line names `mount_point`: a FUSE file system's
// daemon, which leaves the program that started it.
pid_t find_daemon(const std::string& mount_point) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (const dirent* entry = ::readdir(proc)) {
    // atoi gives 0 for names that are not numbers, such as "self", and those are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    // The arguments in cmdline are separated by NUL bytes.
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
    const std::string command_line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at < command_line.size();) {
      const size_t end = command_line.find('\0', at);
      // Compares each whole argument with the mount point; when several processes match, the last
      // one read wins.
      if (command_line.compare(at, end - at, mount_point) == 0) found = pid;
      // The last argument may have no trailing NUL.
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

bool is_mounted_on(const std::string& mount_point, dev_t below) {
  struct stat st {};
  // The mount is in place once the path's device differs from the one recorded before mounting.
  return ::stat(mount_point.c_str(), &st) == 0 && st.st_dev != below;
}

}  // namespace

// Other users reach the mount point too, for tests that switch to one.
Mount::Mount() { ::chmod(dir_.path().c_str(), 0755); }

// Answers the program's standard output only when it exits with code 0, and nothing otherwise.
std::optional<std::string> run_program(const std::vector<std::string>& argv, unsigned time_limit_seconds) {
  int out[2];
  if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // Standard input and error go to /dev/null so the tools neither wait for input nor write into
    // the test output.
    const int quiet = ::open("/dev/null", O_RDWR);
    ::dup2(quiet, STDIN_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::alarm(time_limit_seconds);  // kept across exec: ends a program that hangs
    // execvp needs a null-terminated array of non-const pointers.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A non-zero exit, a signal such as SIGALRM from the time limit, or a failed exec (127) all
  // count as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

MountResult Mount::tmpfs(const std::string& options) {
  // Without root the answer is an error, not an attempted mount.
  if (::geteuid() != 0) return tl::unexpected<std::string>("needs root to mount");
  std::unique_ptr<Mount> m(new Mount);
  m->mount_point_ = m->dir_.mkdir("mnt");
  if (::mount("tmpfs", m->mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return tl::unexpected("cannot mount tmpfs: " + system_text(errno));
  // Only after a successful mount does the destructor try to unmount.
  m->mounted_ = true;
  return m;
}

bool Mount::attach_loop_device(const std::string& image) {
  auto device = run_program({"losetup", "-f", "--show", image});
  if (!device || device->empty()) return false;
  // losetup --show prints the device name followed by a newline, which is cut off here.
  loop_device_ = device->substr(0, device->find('\n'));
  return true;
}

MountResult Mount::image(const char* type, unsigned long flags, const MakeCommand& make, off_t bytes) {
  if (::geteuid() != 0) return tl::unexpected<std::string>("needs root to mount");
  std::unique_ptr<Mount> m(new Mount);
  const std::string image = m->dir_ / "image";
  m->mount_point_ = m->dir_.mkdir("mnt");
  const auto argv = make(image);
  // bytes of 0 means the tool makes the image file itself, as mksquashfs does.
  if ((bytes > 0 && !make_image(image, bytes)) || !run_program(argv))
    return tl::unexpected("cannot make a " + std::string(type) + " image with " + argv.front());
  if (!m->attach_loop_device(image)) return tl::unexpected<std::string>("no loop device");
  if (::mount(m->loop_device_.c_str(), m->mount_point_.c_str(), type, flags, nullptr) != 0)
    return tl::unexpected("cannot mount " + std::string(type) + ": " + system_text(errno));
  m->mounted_ = true;
  return m;
}

MountResult Mount::ext4(unsigned kilobytes) {
  const auto make = [](const std::string& image) -> std::vector<std::string> {
    // No journal and no reserved blocks, so all of a small image is usable.
    return {"mkfs.ext4", "-q", "-F", "-m", "0", "-O", "^has_journal", image};
  };
  // For example, kilobytes of 1024 gives a 1 MiB image.
  return Mount::image("ext4", 0, make, off_t{kilobytes} * 1024);
}

MountResult Mount::btrfs() {
  const auto make = [](const std::string& image) -> std::vector<std::string> {
    return {"mkfs.btrfs", "-q", "-f", image};
  };
  // 256 << 20 bytes is a 256 MiB image.
  return Mount::image("btrfs", 0, make, off_t{256} << 20);
}

MountResult Mount::squashfs(const std::string& folder) {
  const auto make = [&](const std::string& image) -> std::vector<std::string> {
    return {"mksquashfs", folder, image, "-quiet", "-no-progress", "-noappend"};
  };
  // squashfs is read-only, so it is mounted with MS_RDONLY.
  return Mount::image("squashfs", MS_RDONLY, make, 0);
}

MountResult Mount::overlay(const std::string& lower) {
  auto upper = tmpfs("");
  // The tmpfs holds the upper and work directories, which overlay needs on one file system.
  if (!upper) return upper;
  const std::string layer = (*upper)->path() + "/upper", work = (*upper)->path() + "/work";
  if (::mkdir(layer.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0)
    return tl::unexpected("cannot make the upper layer: " + system_text(errno));
  std::unique_ptr<Mount> m(new Mount);
  m->mount_point_ = m->dir_.mkdir("mnt");
  // The upper tmpfs moves into this Mount, so it is unmounted after the overlay when m is
  // destroyed.
  m->upper_ = std::move(*upper);
  // For example, lower "/data" gives lowerdir=/data,upperdir=<tmpfs>/upper,workdir=<tmpfs>/work.
  const std::string options = "lowerdir=" + lower + ",upperdir=" + layer + ",workdir=" + work;
  if (::mount("overlay", m->mount_point_.c_str(), "overlay", 0, options.c_str()) != 0)
    return tl::unexpected("cannot mount an overlay: " + system_text(errno));
  m->mounted_ = true;
  return m;
}

MountResult Mount::exfat(const std::string& options) {
  return fuse("mkfs.exfat", {"mount.exfat-fuse", "-o", options}, true);
}

MountResult Mount::fat() { return fuse("mkfs.vfat", {"fusefat", "-o", "rw+"}, false); }

MountResult Mount::fuse(const std::string& format, const std::vector<std::string>& daemon, bool on_loop_device) {
  if (::geteuid() != 0) return tl::unexpected<std::string>("needs root to mount");
  // Without read-write access to /dev/fuse, no FUSE daemon can mount.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return tl::unexpected<std::string>("no /dev/fuse");
  std::unique_ptr<Mount> m(new Mount);
  const std::string image = m->dir_ / "image";
  m->mount_point_ = m->dir_.mkdir("mnt");
  // 64 << 20 bytes is a 64 MiB image.
  if (!make_image(image, off_t{64} << 20) || !run_program({format, image}))
    return tl::unexpected("cannot format an image with " + format);
  std::string device = image;
  if (on_loop_device) {
    if (!m->attach_loop_device(image)) return tl::unexpected<std::string>("no loop device");
    device = m->loop_device_;
  }
  struct stat below {};
  ::stat(m->mount_point_.c_str(), &below);
  // Daemon name, then source and mount point, then the extra options, for example mount.exfat-fuse
  // <loop device> <mnt> -o <options>.
  std::vector<std::string> argv = {daemon.front(), device, m->mount_point_};
  argv.insert(argv.end(), daemon.begin() + 1, daemon.end());
  if (!run_program(argv)) return tl::unexpected("cannot mount with " + daemon.front());
  // The mount may appear after the starting program returns; this polls every 10 ms for up to 500
  // tries, about five seconds.
  for (int waited = 0; !is_mounted_on(m->mount_point_, below.st_dev); ++waited) {
    if (waited == 500) return tl::unexpected(daemon.front() + " did not mount");
    std::this_thread::sleep_for(10ms);
  }
  m->mounted_ = true;
  // Looked up after mounting; -1 when no process names the mount point, and then the destructor
  // waits on none.
  m->daemon_ = find_daemon(m->mount_point_);
  return m;
}

Mount::~Mount() {
  // A mount that refuses a normal unmount, for example because it is busy, is lazily detached
  // instead.
  if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
  if (daemon_ > 0) {
    // Unmounted, the daemon ends by itself; one that does not is ended here.
    for (int waited = 0; ::kill(daemon_, 0) == 0 && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
    // Signal 0 only tests whether the process still exists; a daemon still alive after about five
    // seconds is killed.
    if (::kill(daemon_, 0) == 0) ::kill(daemon_, SIGKILL);
  }
  // The loop device is detached last, after its file system is unmounted.
  if (!loop_device_.empty()) (void)run_program({"losetup", "-d", loop_device_});
}

}  // namespace test
