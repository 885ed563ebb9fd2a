/*
 * Finds the user's home folder, first from HOME and otherwise from the password database, and
 * derives the configuration folder beneath it, creating it and its parents on request.
 */
#include "commands/workspace/config_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "utils/fs.h"
#include "utils/io_error.h"

namespace app_lib::commands::workspace {

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME")) {
    if (*home == '\0') return std::nullopt;
    return std::string(home);
  }
  // The size hint may be -1 or 0, so 4096 bytes is the fallback; while getpwuid_r reports ERANGE
  // the buffer doubles, 4096 to 8192 to 16384 and so on, and growth stops once it reaches 1 MiB.
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // A zero rc with no entry means the user has no entry in the database.
  if (rc != 0 || !found || !found->pw_dir || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

Result<std::string> config_folder(bool create) {
  const auto home = home_folder();
  if (!home) return fail("Failed to get config directory");
  const std::string folder = fs::join(fs::join(*home, "Library/Application Support"), "inkvale");
  if (create) {
    if (auto made = fs::create_dir_all(folder); !made) return fail(with_cause("Failed to create config directory: ", made.error()));
  }
  return folder;
}

}  // namespace app_lib::commands::workspace
