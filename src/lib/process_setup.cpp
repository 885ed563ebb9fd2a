#include "lib/process_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace app_lib {
namespace {

void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open answers `fd` itself. Where
    // there is no /dev/null, any descriptor that holds the place will do.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) opened = ::open("/", O_PATH | O_DIRECTORY);
    if (opened > fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

void prepare_process() {
  ensure_standard_streams();
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace app_lib
