// The shell's answer to one asset request (lookup, decode, type, policy)
// against a bare Brotli decode of the same stored bytes.

#include <benchmark/benchmark.h>

#include <brotli/decode.h>

#include <iostream>
#include <string>

#include "lib/context.h"
#include "shell/assets.h"
#include "support/ratio_reporter.h"

namespace bench {
// This and web_assets are declared here and defined elsewhere. They give the two asset tables the
// cases read from.
const shell::EmbeddedAssets& site_assets();
}
namespace app_lib::generated {
const shell::EmbeddedAssets& web_assets();
}

namespace {

// Each case pairs a label, the function returning its asset table, and the key looked up in that
// table.
struct Asset {
  const char* label;
  const shell::EmbeddedAssets& (*assets)();
  const char* key;
};
// A benchmark's range argument indexes this array. DenseRange(0, 2) runs the three cases in order.
const Asset kAssets[] = {
    {"bundle.js (large script)", bench::site_assets, "/assets/bundle.js"},
    {"index.html (page, with policy)", app_lib::generated::web_assets, "/index.html"},
    {"index.js (small script)", app_lib::generated::web_assets, "/assets/index.js"},
};

// The scan visits every entry and keeps the stored bytes of the key. The last match wins, and a
// missing key gives an empty view.
std::string_view stored(const Asset& a) {
  std::string_view found;
  shell::AssetTable(a.assets()).iterate([&](std::string_view key, std::string_view bytes) {
    if (key == a.key) found = bytes;
  });
  return found;
}

void BM_BareBrotliDecode(benchmark::State& state) {
  const Asset& a = kAssets[state.range(0)];
  const std::string_view compressed = stored(a);
  // The size of what get returns for the key sizes the output buffer, and it is also the byte
  // count reported for the case.
  const size_t size = shell::AssetTable(a.assets()).get(a.key)->size();
  for (auto _ : state) {
    // The buffer is allocated and zero-filled inside the loop, so that cost is timed along with
    // the decode.
    std::string out(size, '\0');
    size_t out_size = out.size();
    BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()), &out_size,
                            reinterpret_cast<uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(a.label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ShellAssetAnswer(benchmark::State& state) {
  const Asset& a = kAssets[state.range(0)];
  const shell::AssetTable table(a.assets());
  const auto policy = app_lib::content_security_policy();
  const std::string uri = std::string("app://localhost") + a.key;
  size_t size = 0;
  for (auto _ : state) {
    auto response = shell::serve_asset(table, policy, "app://localhost", uri);
    // The body size of the last response is the one used for bytes processed.
    size = response.body.size();
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetLabel(a.label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_BareBrotliDecode)->DenseRange(0, 2);
BENCHMARK(BM_ShellAssetAnswer)->DenseRange(0, 2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "\nasset answer / bare Brotli decode of the same bytes (same process):" << std::endl;
  // The names "BM_ShellAssetAnswer/<i>" match the run names Google Benchmark gives each range
  // value, so each ratio pairs the same asset.
  for (int i = 0; i < 3; ++i)
    reporter.print_ratio(std::string("  ") + kAssets[i].label, "BM_ShellAssetAnswer/" + std::to_string(i),
                         "BM_BareBrotliDecode/" + std::to_string(i));
  benchmark::Shutdown();
}
