// A process started with its standard streams closed (as desktop launchers
// may start it) must not let the next files it opens take their numbers:
// the lines meant for standard output would land inside them.

#include "lib/standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

extern char** environ;

namespace {

// Runs the probe with `closed` descriptors closed and HOME set to `home`;
// answers its exit status, or -1 when it had to be killed.
int run_probe(const std::string& home, const std::vector<int>& closed) {
  const std::string home_env = "HOME=" + home;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 5) != "HOME=") env.push_back(*e);
  env.push_back(const_cast<char*>(home_env.c_str()));
  env.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // What stays open goes nowhere, so that only the closed ones count.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    for (const int fd : closed) ::close(fd);
    ::execle(INKVALE_STREAMS_PROBE, INKVALE_STREAMS_PROBE, nullptr, env.data());
    ::_exit(127);
  }
  if (child < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardStreams, ClosedAtStartTheirLinesNeverLandInAFile) {
  for (const std::vector<int>& closed : {std::vector<int>{0, 1, 2}, std::vector<int>{1}, std::vector<int>{2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    test::TempDir home;
    ASSERT_EQ(run_probe(home.path(), closed), 0);
    const std::string saved = test::read_file(home / "Library/Application Support/inkvale/workspace-config.json");
    EXPECT_EQ(saved.find("Workspace config"), std::string::npos) << saved;
    EXPECT_FALSE(nlohmann::json::parse(saved, nullptr, false).is_discarded()) << saved;
  }
}

TEST(StandardStreams, OpenDescriptorsAreLeftAsTheyAre) {
  const int before = ::fcntl(1, F_GETFL);
  struct stat st_before {};
  ASSERT_EQ(::fstat(1, &st_before), 0);
  app_lib::ensure_standard_streams();
  struct stat st_after {};
  ASSERT_EQ(::fstat(1, &st_after), 0);
  EXPECT_EQ(::fcntl(1, F_GETFL), before);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(st_after.st_dev, st_before.st_dev);
}

}  // namespace
