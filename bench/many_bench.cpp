// Texts per second of md5_digest_many on every lane path this CPU runs, next
// to a libcrypto loop (MD5_Init, chaining words set to the offset values,
// MD5_Update, MD5_Final) and a loop of md5_digest over the same texts; and
// streams fed in pieces through md5_update_many, next to MD5_Update and
// md5_update per piece. After the table, one line per workload and path
// gives its speed as a multiple of libcrypto's (above 1 is faster); with
// repetitions, from the medians.
//
// Texts come from three places: a few MiB used every round, which stay in
// the caches; a 512 MiB arena that each round takes the next stretch of, so
// that its bytes were last touched hundreds of MiB ago; and random places in
// 64 MiB, as the keys of a hash table lie.
#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <pmd5/md5.h>
#include <pmd5/md5_many.h>

#include "bench/median_times.h"
#include "digest/md5_internal.h"

namespace {

enum class placement {
  cached,     // one buffer of all the texts, used every round
  memory,     // each round the next stretch of the arena
  scattered,  // at random places in 64 MiB, the same every round
};

struct workload {
  const char* name;
  std::size_t count;
  std::size_t min_size;
  std::size_t max_size;
  placement where;
  // Every long_every-th text is long_size bytes instead; none when 0.
  std::size_t long_every = 0;
  std::size_t long_size = 0;
};

constexpr workload workloads[] = {
    {"random_1_100", 16384, 1, 100, placement::cached},
    {"size_16", 16384, 16, 16, placement::cached},
    {"size_64", 16384, 64, 64, placement::cached},
    {"size_256", 16384, 256, 256, placement::cached},
    {"size_1024", 4096, 1024, 1024, placement::cached},
    {"size_64k", 64, 64 << 10, 64 << 10, placement::cached},
    {"few_2x1024", 2, 1024, 1024, placement::cached},
    {"few_5x100", 5, 100, 100, placement::cached},
    // Runs of 64 keys between long texts, which must keep their lanes.
    {"runs_16_among_16k", 16640, 16, 16, placement::cached, 65, 16 << 10},
    {"memory_1024", 4096, 1024, 1024, placement::memory},
    {"memory_64k", 256, 64 << 10, 64 << 10, placement::memory},
    {"memory_1m", 64, 1 << 20, 1 << 20, placement::memory},
    {"scattered_1_100", 65536, 1, 100, placement::scattered},
};

constexpr std::size_t arena_size = std::size_t{512} << 20;
constexpr std::size_t scatter_size = std::size_t{64} << 20;

// Random bytes, a word at a time: filling the arena with mt19937 would
// take seconds.
void fill_random(unsigned char* bytes, std::size_t size, std::uint64_t seed) {
  for (std::size_t i = 0; i < size; i += 8) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      bytes[i + j] = static_cast<unsigned char>(seed >> (8 * j));
    }
  }
}

// Made once and shared by every workload out of cache.
const unsigned char* arena() {
  static const std::unique_ptr<unsigned char[]> bytes = [] {
    auto made = std::make_unique_for_overwrite<unsigned char[]>(arena_size);
    fill_random(made.get(), arena_size, 0x9E3779B97F4A7C15U);
    return made;
  }();
  return bytes.get();
}

// The texts of each round; a workload in cache or scattered has one round.
struct batch {
  std::vector<unsigned char> own_bytes;
  std::vector<std::vector<pmd5::md5_text>> rounds;
  std::size_t total_bytes = 0;
  std::size_t next_round = 0;

  const std::vector<pmd5::md5_text>& next() {
    const auto& round = rounds[next_round];
    next_round = (next_round + 1) % rounds.size();
    return round;
  }
};

batch make_batch(const workload& work) {
  std::mt19937 random(42);
  batch b;
  std::vector<std::size_t> sizes(work.count);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sizes[i] =
        work.long_every != 0 && i % work.long_every == work.long_every - 1
            ? work.long_size
            : work.min_size + random() % (work.max_size - work.min_size + 1);
    b.total_bytes += sizes[i];
  }
  const auto cut = [&](const unsigned char* base) {
    std::vector<pmd5::md5_text> texts;
    texts.reserve(sizes.size());
    std::size_t offset = 0;
    for (const std::size_t size : sizes) {
      texts.push_back({base + offset, size, 0x1f});
      offset += size;
    }
    return texts;
  };
  switch (work.where) {
    case placement::cached:
      b.own_bytes.resize(b.total_bytes);
      fill_random(b.own_bytes.data(), b.own_bytes.size(), random());
      b.rounds.push_back(cut(b.own_bytes.data()));
      break;
    case placement::memory:
      for (std::size_t start = 0; start + b.total_bytes <= arena_size;
           start += b.total_bytes) {
        b.rounds.push_back(cut(arena() + start));
      }
      break;
    case placement::scattered: {
      b.own_bytes.resize(scatter_size);
      fill_random(b.own_bytes.data(), b.own_bytes.size(), random());
      std::vector<pmd5::md5_text> texts;
      texts.reserve(sizes.size());
      for (const std::size_t size : sizes) {
        texts.push_back(
            {&b.own_bytes[random() % (scatter_size - size)], size, 0x1f});
      }
      b.rounds.push_back(std::move(texts));
      break;
    }
  }
  return b;
}

void count_texts(benchmark::State& state, const batch& b) {
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(b.rounds[0].size()));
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
  batch b = make_batch(work);
  std::vector<unsigned char> digests(16 * work.count);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const auto& texts = b.next();
    pmd5::md5_digest_many(texts.data(), texts.size(), digests.data());
    benchmark::DoNotOptimize(digests.data());
  }
  count_texts(state, b);
}

void libcrypto_loop(benchmark::State& state, const workload& work) {
  batch b = make_batch(work);
  std::vector<unsigned char> digests(16 * work.count);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    unsigned char* digest = digests.data();
    for (const pmd5::md5_text& text : b.next()) {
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
  batch b = make_batch(work);
  std::vector<unsigned char> digests(16 * work.count);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    unsigned char* digest = digests.data();
    for (const pmd5::md5_text& text : b.next()) {
      pmd5::md5_digest(text.bytes, text.size, text.parameter, digest);
      digest += 16;
    }
    benchmark::DoNotOptimize(digests.data());
  }
  count_texts(state, b);
}

// Streams fed in pieces: each round starts every stream, feeds it calls
// pieces, one piece of every stream per call, and finishes it. The pieces
// of one stream are the same bytes each call, so they stay in the caches.
constexpr std::size_t stream_count = 64;
constexpr std::size_t piece_size = std::size_t{64} << 10;
constexpr std::size_t calls_per_round = 8;
constexpr const char* streams_name = "streams_64x64k";

std::vector<unsigned char> stream_bytes() {
  std::vector<unsigned char> bytes(stream_count * piece_size);
  fill_random(bytes.data(), bytes.size(), 7);
  return bytes;
}

void count_streams(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(stream_count));
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<std::int64_t>(stream_count * piece_size * calls_per_round));
}

void update_many(benchmark::State& state, pmd5::md5_lanes_path path) {
  if (!pmd5::md5_lanes_path_supported(path)) {
    state.SkipWithError("this CPU or build lacks the path");
    return;
  }
  pmd5::md5_select_lanes_path(path);
  const auto bytes = stream_bytes();
  std::vector<pmd5::md5_context> contexts(stream_count);
  std::vector<pmd5::md5_piece> pieces(stream_count);
  for (std::size_t s = 0; s < stream_count; ++s) {
    pieces[s] = {&contexts[s], &bytes[s * piece_size], piece_size};
  }
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    for (pmd5::md5_context& context : contexts) {
      pmd5::md5_init(context, 0x1f);
    }
    for (std::size_t call = 0; call < calls_per_round; ++call) {
      pmd5::md5_update_many(pieces.data(), pieces.size());
    }
    for (pmd5::md5_context& context : contexts) {
      pmd5::md5_final(context);
    }
    benchmark::DoNotOptimize(contexts.data());
  }
  count_streams(state);
}

void libcrypto_pieces(benchmark::State& state) {
  const auto bytes = stream_bytes();
  std::vector<MD5_CTX> contexts(stream_count);
  unsigned char digest[16];
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    for (MD5_CTX& context : contexts) {
      MD5_Init(&context);
      context.A += 0x9E3779B9U * 0x1f;
      context.B += 0x7F4A7C15U * 0x1f;
      context.C += 0x85EBCA6BU * 0x1f;
      context.D += 0xC2B2AE35U * 0x1f;
    }
    for (std::size_t call = 0; call < calls_per_round; ++call) {
      for (std::size_t s = 0; s < stream_count; ++s) {
        MD5_Update(&contexts[s], &bytes[s * piece_size], piece_size);
      }
    }
    for (MD5_CTX& context : contexts) {
      MD5_Final(digest, &context);
      benchmark::DoNotOptimize(digest);
    }
  }
  count_streams(state);
}

// What a caller without md5_update_many would write.
void update_loop(benchmark::State& state) {
  const auto bytes = stream_bytes();
  std::vector<pmd5::md5_context> contexts(stream_count);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    for (pmd5::md5_context& context : contexts) {
      pmd5::md5_init(context, 0x1f);
    }
    for (std::size_t call = 0; call < calls_per_round; ++call) {
      for (std::size_t s = 0; s < stream_count; ++s) {
        pmd5::md5_update(contexts[s], &bytes[s * piece_size], piece_size);
      }
    }
    for (pmd5::md5_context& context : contexts) {
      pmd5::md5_final(context);
    }
    benchmark::DoNotOptimize(contexts.data());
  }
  count_streams(state);
}

const char* path_name(pmd5::md5_lanes_path path) {
  switch (path) {
    case pmd5::md5_lanes_path::avx512:
      return "avx512";
    case pmd5::md5_lanes_path::avx2:
      return "avx2";
    case pmd5::md5_lanes_path::neon:
      return "neon";
    case pmd5::md5_lanes_path::wasm:
      return "wasm";
    case pmd5::md5_lanes_path::portable:
      break;
  }
  return "portable";
}

constexpr pmd5::md5_lanes_path lanes_paths[] = {
    pmd5::md5_lanes_path::portable, pmd5::md5_lanes_path::avx2,
    pmd5::md5_lanes_path::avx512, pmd5::md5_lanes_path::neon};

void register_all() {
  for (const workload& work : workloads) {
    benchmark::RegisterBenchmark(
        (std::string("libcrypto_loop/") + work.name).c_str(), libcrypto_loop,
        work);
    benchmark::RegisterBenchmark(
        (std::string("digest_loop/") + work.name).c_str(), digest_loop, work);
    for (const pmd5::md5_lanes_path path : lanes_paths) {
      benchmark::RegisterBenchmark(
          (std::string("many_") + path_name(path) + "/" + work.name).c_str(),
          many, work, path);
    }
  }
  const std::string streams = std::string("/") + streams_name;
  benchmark::RegisterBenchmark(("libcrypto_loop" + streams).c_str(),
                               libcrypto_pieces);
  benchmark::RegisterBenchmark(("update_loop" + streams).c_str(), update_loop);
  for (const pmd5::md5_lanes_path path : lanes_paths) {
    benchmark::RegisterBenchmark(
        (std::string("many_") + path_name(path) + streams).c_str(), update_many,
        path);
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
        std::printf("%-16s %-13s %6.2fx libcrypto loop\n", work.c_str(),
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
