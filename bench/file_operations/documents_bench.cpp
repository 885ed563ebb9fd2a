// load_document_from_file and save_document_to_file of 1 MB and 50 MB
// documents, answered as JSON, against a bare read or write of the same bytes
// plus the JSON string encoding of the content. The save is also set against a
// bare write followed by fsync, since a save flushes before it replaces, and
// run once more without the parse of its JSON arguments.

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "commands/file_operations/file_operations.h"
#include "utils/text.h"

namespace {

// Markdown-like text: lines of prose with quotes, a tab and non-ASCII letters.
std::string document(size_t bytes) {
  const std::string line = "Some \"quoted\" prose with\ttabs, accents (é, ü) and a ✓ mark, as notes have it.\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

std::string bare_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  bench::check(fd >= 0, path);
  struct stat st {};
  ::fstat(fd, &st);
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  for (ssize_t n; done < data.size() && (n = ::read(fd, data.data() + done, data.size() - done)) > 0;)
    done += static_cast<size_t>(n);
  ::close(fd);
  data.resize(done);
  return data;
}

void bare_write(const std::string& path, const std::string& bytes, bool flush) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bench::check(fd >= 0, path);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    bench::check(n > 0, path);
    done += static_cast<size_t>(n);
  }
  if (flush) ::fsync(fd);
  ::close(fd);
}

// The least a JSON answer costs: one escaping pass over the content.
std::string encoded(const std::string& content) { return app_lib::text::json_quote(content); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TempFolder tmp;
  const std::vector<std::pair<std::string, size_t>> sizes = {{"1MB", size_t{1} << 20}, {"50MB", size_t{50} << 20}};
  for (const auto& [label, bytes] : sizes) {
    const auto content = std::make_shared<const std::string>(document(bytes));
    const std::string file = tmp.path + "/doc-" + label + ".md";
    const std::string scratch = tmp.path + "/bare-" + label + ".md";
    bare_write(file, *content, false);
    auto load = std::make_shared<bench::CommandRunner>("load_document_from_file", tmp.path);
    auto save = std::make_shared<bench::CommandRunner>("save_document_to_file", tmp.path);
    const std::string load_arguments = nlohmann::json{{"filePath", file}}.dump();
    const auto save_arguments =
        std::make_shared<const std::string>(nlohmann::json{{"filePath", file}, {"content", *content}}.dump());

    const auto add = [&](const std::string& name, auto fn) {
      benchmark::RegisterBenchmark((name + "/" + label).c_str(), fn)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(bytes > (size_t{8} << 20) ? 2.0 : 0.5);
    };
    add("bare read+encode", [file](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(encoded(bare_read(file)));
    });
    add("load_document_from_file", [load, load_arguments](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(load->run(load_arguments));
    });
    add("bare encode+write", [content, scratch](benchmark::State& state) {
      for (auto _ : state) {
        benchmark::DoNotOptimize(encoded(*content));
        bare_write(scratch, *content, false);
      }
    });
    add("bare encode+write+fsync", [content, scratch](benchmark::State& state) {
      for (auto _ : state) {
        benchmark::DoNotOptimize(encoded(*content));
        bare_write(scratch, *content, true);
      }
    });
    add("save_document_to_file", [save, save_arguments](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(save->run(*save_arguments));
    });
    add("bare write+fsync", [content, scratch](benchmark::State& state) {
      for (auto _ : state) bare_write(scratch, *content, true);
    });
    // The same save without reading the arguments from JSON, to show what the argument parse costs.
    auto state = std::make_shared<app_lib::AppState>();
    bench::check(state->set_workspace_path(tmp.path).has_value(), "workspace");
    add("save_document_to_file without argument parse", [state, file, content](benchmark::State& s) {
      for (auto _ : s)
        bench::check(app_lib::commands::file_operations::save_document_to_file(*state, file, *content).has_value(),
                     "save");
    });
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [label, bytes] : sizes) {
    const auto ratio = [&](const std::string& measured, const std::string& baseline) {
      reporter.print_ratio(measured + "/" + label + " / " + baseline + "/" + label, measured + "/" + label,
                           baseline + "/" + label);
    };
    ratio("load_document_from_file", "bare read+encode");
    ratio("save_document_to_file", "bare encode+write");
    ratio("save_document_to_file", "bare encode+write+fsync");
    ratio("save_document_to_file without argument parse", "bare write+fsync");
  }
  benchmark::Shutdown();
  return 0;
}
