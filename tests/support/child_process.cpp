/*
 * Runs part of a test in a forked child and collects the text it answers over a pipe, together
 * with its wait status. kill_while_writing builds on run_in_child. Inside the child it can first
 * install a seccomp filter that refuses O_TMPFILE opens. It then sets a file-size limit and puts
 * SIGXFSZ back to its default action, so a write past the limit kills the child mid-write.
 * become_user drops supplementary groups and the group id before the user id, because after setuid
 * a process without root can no longer change them.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace test {

// Only a zero exit code counts; death by a signal such as SIGALRM or SIGXFSZ does not.
bool ChildResult::exited_normally() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

ChildResult run_in_child(const std::function<std::string()>& body, unsigned time_limit_seconds) {
  int channel[2];
  // O_CLOEXEC keeps the pipe ends out of any program exec'd from this process.
  if (::pipe2(channel, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  const pid_t child = ::fork();
  if (child < 0) return {-1, "fork failed"};
  if (child == 0) {
    ::close(channel[0]);
    ::alarm(time_limit_seconds);  // SIGALRM ends a child that hangs
    // The body runs to completion before anything is written, so a child killed inside the body
    // sends no partial answer.
    const std::string answer = body();
    // Loops because write may take fewer bytes than asked, for example when the pipe buffer is
    // full.
    for (size_t at = 0; at < answer.size();) {
      const ssize_t n = ::write(channel[1], answer.data() + at, answer.size() - at);
      // A failed write ends the child with code 2, which exited_normally reports as false.
      if (n <= 0) ::_exit(2);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  ChildResult result;
  char buffer[4096];
  // Reads until end of file, which comes once the child exits; the parent closed its own write end
  // first so that end of file can arrive.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
    // A read interrupted by a signal is retried rather than ending the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(channel[0]);
  // Retries waitpid on EINTR so the child is always reaped and its status filled in.
  while (::waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

bool become_user(uid_t uid, gid_t gid) {
  // Each step must succeed in order; the final geteuid check confirms the switch took effect.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
}

bool refuse_unnamed_temp_files() {
#if defined(__x86_64__)
  // The filter compares the syscall's architecture with this value so syscall numbers are read as
  // this platform's.
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  // On other architectures no filter is installed, and false tells the caller so.
  return false;
#endif
  // openat(2) with O_TMPFILE in its flags (the third argument) fails as it
  // does where the file system has no unnamed files; every other call passes.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __O_TMPFILE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The program length is the number of filter instructions.
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // No-new-privileges must be set before a process without root may install a seccomp filter, and
  // neither can be undone.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

ChildResult kill_while_writing(const std::function<void()>& write, UnnamedFiles unnamed, size_t limit) {
  // The references stay valid because the body runs in the child before run_in_child returns.
  return run_in_child([&]() -> std::string {
    // If the filter cannot be installed, the child answers this text and never calls write.
    if (unnamed == UnnamedFiles::Refused && !refuse_unnamed_temp_files()) return "cannot refuse unnamed files";
    // Soft and hard limits are both set to limit, so the child cannot raise them again.
    const rlimit size_limit{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size_limit);
    // The default SIGXFSZ action ends the process, so going past the limit kills the child instead
    // of just failing the write.
    std::signal(SIGXFSZ, SIG_DFL);
    write();
    // Reached only when write finished without being killed; the caller tells the cases apart by
    // this answer and the status.
    return "not killed";
  });
}

}  // namespace test
