// list_workspace_files on folders of 10,000 and 100,000 entries against a
// bare readdir + lstat loop over the same folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_support.h"
#include "utils/text.h"

namespace {

// Half Markdown files, a fifth folders, the rest other and hidden files that
// the listing reads and skips; names in mixed case so the sort has work.
void fill(const std::string& folder, int entries) {
  bench::check(::mkdir(folder.c_str(), 0755) == 0, folder);
  for (int i = 0; i < entries; ++i) {
    const std::string stem = (i % 3 == 0 ? "Note " : i % 3 == 1 ? "draft-" : "Ünïcode ") + std::to_string(i * 7919 % entries);
    const int kind = i % 10;
    if (kind < 2) {
      bench::check(::mkdir((folder + "/" + stem).c_str(), 0755) == 0, stem);
      continue;
    }
    const std::string name = kind < 7 ? stem + ".md" : kind < 9 ? stem + ".txt" : "." + stem + ".md";
    const int fd = ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bench::check(fd >= 0, name);
    ::close(fd);
  }
}

// What any listing must do at least: every entry enumerated and its own status read.
uint64_t bare_listing(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  bench::check(dir != nullptr, folder);
  uint64_t total = 0;
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    bench::check(::lstat((folder + "/" + e->d_name).c_str(), &st) == 0, e->d_name);
    total += static_cast<uint64_t>(st.st_size) + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  }
  ::closedir(dir);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TempFolder tmp;
  const std::vector<int> sizes = {10000, 100000};
  for (int n : sizes) {
    const std::string folder = tmp.path + "/folder-" + std::to_string(n);
    fill(folder, n);
    const std::string arguments = R"({"workspacePath":)" + app_lib::text::json_quote(folder) + "}";
    auto runner = std::make_shared<bench::CommandRunner>("list_workspace_files", tmp.path);
    benchmark::RegisterBenchmark(("bare readdir+lstat/" + std::to_string(n)).c_str(),
                                 [folder](benchmark::State& state) {
                                   for (auto _ : state) benchmark::DoNotOptimize(bare_listing(folder));
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("list_workspace_files/" + std::to_string(n)).c_str(),
                                 [runner, arguments](benchmark::State& state) {
                                   size_t bytes = 0;
                                   for (auto _ : state) bytes = runner->run(arguments).size();
                                   state.counters["answer_bytes"] = static_cast<double>(bytes);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int n : sizes)
    reporter.print_ratio("list_workspace_files/" + std::to_string(n) + " / bare readdir+lstat/" + std::to_string(n),
                         "list_workspace_files/" + std::to_string(n), "bare readdir+lstat/" + std::to_string(n));
  benchmark::Shutdown();
  return 0;
}
