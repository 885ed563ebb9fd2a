// What the start-up call does for a process run as the host. Started with its
// standard streams closed (as desktop launchers may start it), the host must
// not let the next files it opens take their numbers: the lines meant for
// standard output would land inside them. Under a file-size limit, a save
// past it must fail as a plain write does, not end the host.

#include "lib/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

extern char** environ;

namespace {

struct Probe {
  std::vector<std::string> args;
  std::vector<int> closed;                // descriptors closed when it starts
  std::optional<rlim_t> file_size_limit;  // bytes
  std::string output = "/dev/null";       // where its standard output goes
};

// Runs the probe with HOME set to `home`; answers its status as waitpid gives
// it (0: it exited with 0), or -1 when it had to be killed.
int run_probe(const std::string& home, const Probe& probe) {
  const std::string home_env = "HOME=" + home;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 5) != "HOME=") env.push_back(*e);
  env.push_back(const_cast<char*>(home_env.c_str()));
  env.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(INKVALE_SETUP_PROBE)};
  for (const auto& arg : probe.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // What stays open goes nowhere but standard output, so that only the closed ones count.
    const int null = ::open("/dev/null", O_RDWR);
    const int out = ::open(probe.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || out < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
    if (out > 2) ::close(out);
    for (const int fd : probe.closed) ::close(fd);
    if (probe.file_size_limit) {
      const rlimit limit{*probe.file_size_limit, *probe.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execve(INKVALE_SETUP_PROBE, argv.data(), env.data());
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
  return status;
}

TEST(StandardStreams, ClosedAtStartTheirLinesNeverLandInAFile) {
  for (const std::vector<int>& closed : {std::vector<int>{0, 1, 2}, std::vector<int>{1}, std::vector<int>{2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    test::TempDir home;
    ASSERT_EQ(run_probe(home.path(), {.closed = closed}), 0);
    const std::string saved = test::read_file(home / "Library/Application Support/inkvale/workspace-config.json");
    EXPECT_EQ(saved.find("Workspace config"), std::string::npos) << saved;
    EXPECT_FALSE(nlohmann::json::parse(saved, nullptr, false).is_discarded()) << saved;
  }
}

TEST(StandardStreams, OpenDescriptorsAreLeftAsTheyAre) {
  const int before = ::fcntl(1, F_GETFL);
  struct stat st_before {};
  ASSERT_EQ(::fstat(1, &st_before), 0);
  app_lib::prepare_process();
  struct stat st_after {};
  ASSERT_EQ(::fstat(1, &st_after), 0);
  EXPECT_EQ(::fcntl(1, F_GETFL), before);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(st_after.st_dev, st_before.st_dev);
}

// The kernel sends SIGXFSZ to a process writing past its file-size limit
// (ulimit -f), and that signal's default is to end it.
TEST(FileSizeSignal, ASaveBeyondTheLimitIsAnsweredAndTheHostGoesOn) {
  test::TempDir home, workspace, answer;
  const std::string file = workspace.write("doc.md", "old content");
  const int status = run_probe(home.path(), {.args = {"save", workspace.path(), file, std::to_string(2 << 20)},
                                             .file_size_limit = 1 << 20,
                                             .output = answer / "stdout"});
  EXPECT_EQ(status, 0) << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "");
  EXPECT_EQ(test::read_file(answer / "stdout"), "Failed to save file: File too large (os error 27)");
  EXPECT_EQ(test::read_file(file), "old content");
  EXPECT_EQ(test::names_in(workspace.path()), std::vector<std::string>{"doc.md"});
}

}  // namespace
