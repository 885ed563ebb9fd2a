// import_folder of a tree of 10,000 small files against a bare recursive copy
// of the same tree (readdir, mkdir, open, read, write), both into a fresh
// destination each time; the ratio of the two is printed at the end.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "commands/import_export/import_export.h"
#include "state/app_state.h"
#include "support/ratio_reporter.h"

namespace {

// 100 folders of 100 files each make the 10,000 files that both benchmarks copy.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

// Throwing carries a failure out of the fixture's constructor or out of a benchmark loop along
// with its path or a short label.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// FTW_DEPTH visits a folder's contents before the folder itself, so each folder is empty by the
// time remove reaches it. FTW_PHYS removes symlinks without following them. Up to 64 descriptors
// may be open during the walk, and a failed removal ends the walk silently.
void remove_tree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : -1; }, 64,
      FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // One check covers both the open and the write, so a short write counts as a failure as well.
  check(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), path);
  ::close(fd);
}

// A temporary folder with the source tree and an empty workspace.
struct Fixture {
  std::string base, source, workspace;
  Fixture() {
    std::string pattern = "/tmp/inkvale-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the path of the folder it
    // created.
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    base = pattern;
    source = base + "/notes";
    workspace = base + "/ws";
    check(::mkdir(source.c_str(), 0755) == 0 && ::mkdir(workspace.c_str(), 0755) == 0, "mkdir");
    // Each file is "# Note <f>\n" followed by 300 bytes, about 310 bytes in all.
    const std::string body(300, 'x');
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = source + "/folder-" + std::to_string(d);
      check(::mkdir(folder.c_str(), 0755) == 0, folder);
      for (int f = 0; f < kFilesPerFolder; ++f)
        write_file(folder + "/note-" + std::to_string(f) + ".md", "# Note " + std::to_string(f) + "\n" + body);
    }
  }
  // The fixture is a function-local static, so this destructor runs at process exit and removes
  // the source tree and the workspace together.
  ~Fixture() { remove_tree(base); }
};

Fixture& fixture() {
  // The tree is built on first use, which happens before the first benchmark's loop, so writing
  // the 10,000 files is never timed.
  static Fixture f;
  return f;
}

// The result of mkdir is ignored, so an existing destination is reused. stat follows symlinks, and
// each copied file keeps its source's permission bits.
void bare_copy(const std::string& from, const std::string& to) {
  ::mkdir(to.c_str(), 0777);
  DIR* dir = ::opendir(from.c_str());
  check(dir != nullptr, from);
  char buffer[65536];
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat st {};
    check(::stat(src.c_str(), &st) == 0, src);
    if (S_ISDIR(st.st_mode)) {
      bare_copy(src, dst);
      continue;
    }
    const int in = ::open(src.c_str(), O_RDONLY);
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
    check(in >= 0 && out >= 0, src);
    // The copy goes in 64 KiB chunks, and every write must take the whole chunk.
    for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) check(::write(out, buffer, n) == n, dst);
    ::close(in);
    ::close(out);
  }
  ::closedir(dir);
}

void BM_BareRecursiveCopy(benchmark::State& state) {
  Fixture& f = fixture();
  // This is the folder both benchmarks write to. Clearing it in a paused step keeps every
  // iteration starting from an empty workspace.
  const std::string dest = f.workspace + "/notes";
  for (auto _ : state) {
    bare_copy(f.source, dest);
    state.PauseTiming();
    remove_tree(dest);
    state.ResumeTiming();
  }
  // For example, 10 iterations × 10,000 files give 100,000 items, so the reported rate is in files
  // per second.
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}

void BM_ImportFolder(benchmark::State& state) {
  Fixture& f = fixture();
  app_lib::AppState app;
  check(app.set_workspace_path(f.workspace).has_value(), "workspace");
  const std::string dest = f.workspace + "/notes";
  for (auto _ : state) {
    auto files = app_lib::commands::import_export::import_folder(app, f.source, f.workspace);
    // The import must return exactly 10,000 entries. On failure the message is "count" when the
    // number differs, or the error text when there is no result.
    check(files && files->size() == kFolders * kFilesPerFolder, files ? "count" : files.error());
    benchmark::DoNotOptimize(files);
    state.PauseTiming();
    remove_tree(dest);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}

BENCHMARK(BM_BareRecursiveCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ImportFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

// A custom main is needed so that the RatioReporter collects both runs and can print
// import_folder's time over the bare copy's time once all benchmarks have run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("import_folder of " + std::to_string(kFolders * kFilesPerFolder) + " files / bare recursive copy",
                       "BM_ImportFolder", "BM_BareRecursiveCopy");
  benchmark::Shutdown();
  return 0;
}
