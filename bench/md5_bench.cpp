// Throughput of md5_init/md5_update/md5_final on every transform this CPU
// runs, next to libcrypto's MD5 on the same buffers. After the table, one line
// per transform gives its speed at 16 KiB as a multiple of libcrypto's
// (above 1 is faster); with repetitions, from the medians.
#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstdio>
#include <string>
#include <vector>

#include <pmd5/md5.h>

#include "bench/median_times.h"
#include "digest/md5_internal.h"

namespace {

std::vector<unsigned char> message(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  }
  return bytes;
}

void pmd5_digest(benchmark::State& state, pmd5::md5_path path) {
  if (!pmd5::md5_path_supported(path)) {
    state.SkipWithError("this CPU or build lacks the path");
    return;
  }
  pmd5::md5_select_path(path);
  const auto bytes = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    pmd5::md5_context context;
    pmd5::md5_init(context, 0x1f);
    pmd5::md5_update(context, bytes.data(),
                     static_cast<std::uint32_t>(bytes.size()));
    pmd5::md5_final(context);
    benchmark::DoNotOptimize(context.digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void libcrypto_md5(benchmark::State& state) {
  const auto bytes = message(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    MD5(bytes.data(), bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* bench) {
  for (const int size : {64, 1 << 10, 16 << 10, 1 << 20}) {
    bench->Arg(size);
  }
}

BENCHMARK(libcrypto_md5)->Apply(sizes);
BENCHMARK_CAPTURE(pmd5_digest, portable, pmd5::md5_path::portable)
    ->Apply(sizes);
BENCHMARK_CAPTURE(pmd5_digest, avx512, pmd5::md5_path::avx512)->Apply(sizes);

// Keeps the time per iteration of each 16 KiB run, the median where there are
// repetitions, for the ratio lines.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const std::size_t size = name.find("/16384");
      if (pmd5::bench::median_times::counts(run) && size != std::string::npos) {
        times_.record(name.substr(0, size), run);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    const auto& times = times_.times();
    const auto baseline = times.find("libcrypto_md5");
    if (baseline == times.end()) {
      return;
    }
    for (const auto& [name, time] : times) {
      if (name != baseline->first) {
        std::printf("16 KiB: %s is %.3fx libcrypto MD5\n", name.c_str(),
                    baseline->second / time);
      }
    }
  }

 private:
  pmd5::bench::median_times times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
