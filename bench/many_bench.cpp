// Texts per second of md5_digest_many on every lane path this CPU runs, next
// to a libcrypto loop (MD5_Init, chaining words set to the offset values,
// MD5_Update, MD5_Final) and a loop of md5_digest over the same texts. After
// the table, one line per workload and path gives its speed as a multiple of
// libcrypto's (above 1 is faster); with repetitions, from the medians.
#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <pmd5/md5_many.h>

#include "bench/median_times.h"
#include "digest/md5_internal.h"

namespace {

struct workload {
  const char* name;
  std::size_t count;
  std::size_t min_size;
  std::size_t max_size;
};

constexpr workload workloads[] = {
    {"random_1_100", 16384, 1, 100}, {"size_16", 16384, 16, 16},
    {"size_64", 16384, 64, 64},      {"size_256", 16384, 256, 256},
    {"size_1024", 4096, 1024, 1024}, {"few_2x1024", 2, 1024, 1024},
    {"few_5x100", 5, 100, 100},
};

struct batch {
  std::vector<unsigned char> bytes;
  std::vector<pmd5::md5_text> texts;
  std::size_t total_bytes = 0;
};

batch make_batch(const workload& work) {
  std::mt19937 random(42);
  batch b;
  std::vector<std::size_t> sizes(work.count);
  for (std::size_t& size : sizes) {
    size = work.min_size + random() % (work.max_size - work.min_size + 1);
    b.total_bytes += size;
  }
  b.bytes.resize(b.total_bytes);
  for (unsigned char& byte : b.bytes) {
    byte = static_cast<unsigned char>(random());
  }
  std::size_t offset = 0;
  for (const std::size_t size : sizes) {
    b.texts.push_back({b.bytes.data() + offset, size, 0x1f});
    offset += size;
  }
  return b;
}

void count_texts(benchmark::State& state, const batch& b) {
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(b.texts.size()));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(b.total_bytes));
}

void many(benchmark::State& state, const workload& work,
          pmd5::md5_lanes_path path) {
  if (!pmd5::md5_lanes_path_supported(path)) {
    state.SkipWithError("this CPU or build lacks the path");
    return;
  }
  pmd5::md5_select_lanes_path(path);
  const batch b = make_batch(work);
  std::vector<unsigned char> digests(16 * b.texts.size());
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    pmd5::md5_digest_many(b.texts.data(), b.texts.size(), digests.data());
    benchmark::DoNotOptimize(digests.data());
  }
  count_texts(state, b);
}

void libcrypto_loop(benchmark::State& state, const workload& work) {
  const batch b = make_batch(work);
  std::vector<unsigned char> digests(16 * b.texts.size());
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    unsigned char* digest = digests.data();
    for (const pmd5::md5_text& text : b.texts) {
      MD5_CTX context;
      MD5_Init(&context);
      context.A += 0x9E3779B9U * text.parameter;
      context.B += 0x7F4A7C15U * text.parameter;
      context.C += 0x85EBCA6BU * text.parameter;
      context.D += 0xC2B2AE35U * text.parameter;
      MD5_Update(&context, text.bytes, text.size);
      MD5_Final(digest, &context);
      digest += 16;
    }
    benchmark::DoNotOptimize(digests.data());
  }
  count_texts(state, b);
}

// What a caller without md5_digest_many would write: one md5_digest per text.
void digest_loop(benchmark::State& state, const workload& work) {
  const batch b = make_batch(work);
  std::vector<unsigned char> digests(16 * b.texts.size());
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    unsigned char* digest = digests.data();
    for (const pmd5::md5_text& text : b.texts) {
      pmd5::md5_digest(text.bytes, text.size, text.parameter, digest);
      digest += 16;
    }
    benchmark::DoNotOptimize(digests.data());
  }
  count_texts(state, b);
}

const char* path_name(pmd5::md5_lanes_path path) {
  switch (path) {
    case pmd5::md5_lanes_path::avx512:
      return "avx512";
    case pmd5::md5_lanes_path::avx2:
      return "avx2";
    case pmd5::md5_lanes_path::portable:
      break;
  }
  return "portable";
}

void register_all() {
  for (const workload& work : workloads) {
    benchmark::RegisterBenchmark(
        (std::string("libcrypto_loop/") + work.name).c_str(), libcrypto_loop,
        work);
    benchmark::RegisterBenchmark(
        (std::string("digest_loop/") + work.name).c_str(), digest_loop, work);
    for (const pmd5::md5_lanes_path path :
         {pmd5::md5_lanes_path::portable, pmd5::md5_lanes_path::avx2,
          pmd5::md5_lanes_path::avx512}) {
      benchmark::RegisterBenchmark(
          (std::string("many_") + path_name(path) + "/" + work.name).c_str(),
          many, work, path);
    }
  }
}

// Keeps the time per iteration of each run, the median where there are
// repetitions, for the ratio lines.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (pmd5::bench::median_times::counts(run)) {
        times_.record(run.run_name.function_name, run);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    const auto& times = times_.times();
    for (const auto& [name, time] : times) {
      const std::size_t slash = name.find('/');
      if (name.starts_with("libcrypto_loop")) {
        continue;
      }
      const std::string work = name.substr(slash + 1);
      const auto baseline = times.find("libcrypto_loop/" + work);
      if (baseline != times.end()) {
        std::printf("%-14s %-13s %6.2fx libcrypto loop\n", work.c_str(),
                    name.substr(0, slash).c_str(), baseline->second / time);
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
  register_all();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
