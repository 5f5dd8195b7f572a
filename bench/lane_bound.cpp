// What this CPU allows the x86 lane paths, and how near they come. Measures
// the core's frequency from a chain of dependent additions, and the latency
// and throughput of each instruction the AVX-512 and AVX2 lanes run; takes
// the instruction counts of one compiled block from its arguments (counted
// in the object code by bench/lane_bound.sh); and prints, for each path, the
// bound in cycles per 64-byte block per lane, the measured figure at 1 KiB
// texts and on 64 streams fed 64 KiB pieces, in cache, and the share of the
// bound that each reaches; then the same for work whose bytes stay in L1,
// which shows what the caches cost and what starting and ending texts does.
//
//   lane_bound PATH GROUPS WIDTH CLASS=COUNT... [-- PATH ...]
//
// PATH is avx512 or avx2; each CLASS=COUNT is how many instructions of a
// class one turn of the block loop holds, that turn running one block in
// every one of the GROUPS * WIDTH lanes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pmd5/md5_many.h>

#include "digest/md5_internal.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Seconds for one call of body, the fastest of several: interruptions by
// other work only ever add time.
template <class body_type>
double fastest_seconds(body_type body, int tries = 60) {
  double best = 1e30;
  for (int t = 0; t < tries; ++t) {
    const auto start = clock_type::now();
    body();
    const std::chrono::duration<double> took = clock_type::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

constexpr long loop_turns = 20000;
constexpr int per_turn = 48;

// Each timed loop runs loop_turns turns of 48 instructions: the same
// instruction 48 times on register 0 (one chain: its latency), or in turn
// on registers 0 to 11 (twelve chains: its throughput). Registers 12 and 13
// are read only. All start zeroed.
#define PMD5_R12(m) \
  m(0) m(1) m(2) m(3) m(4) m(5) m(6) m(7) m(8) m(9) m(10) m(11)
#define PMD5_R48(m) PMD5_R12(m) PMD5_R12(m) PMD5_R12(m) PMD5_R12(m)
#define PMD5_C4(x) x x x x
#define PMD5_C48(x) PMD5_C4(PMD5_C4(x) PMD5_C4(x) PMD5_C4(x))

#define PMD5_LOOP(name, setup, body)                                         \
  void name(const void* memory) {                                            \
    long turns = loop_turns;                                                 \
    asm volatile(                                                            \
        "vpxor %%xmm0, %%xmm0, %%xmm0\n"                                     \
        "vmovdqa %%ymm0, %%ymm1\n vmovdqa %%ymm0, %%ymm2\n"                  \
        "vmovdqa %%ymm0, %%ymm3\n vmovdqa %%ymm0, %%ymm4\n"                  \
        "vmovdqa %%ymm0, %%ymm5\n vmovdqa %%ymm0, %%ymm6\n"                  \
        "vmovdqa %%ymm0, %%ymm7\n vmovdqa %%ymm0, %%ymm8\n"                  \
        "vmovdqa %%ymm0, %%ymm9\n vmovdqa %%ymm0, %%ymm10\n"                 \
        "vmovdqa %%ymm0, %%ymm11\n vmovdqa %%ymm0, %%ymm12\n"                \
        "vmovdqa %%ymm0, %%ymm13\n mov $0xf0, %%eax\n" setup "2:\n" body     \
        "dec %0\n jnz 2b\n vzeroupper\n"                                     \
        : "+r"(turns)                                                        \
        : "r"(memory)                                                        \
        : "memory", "cc", "rax", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",     \
          "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
          "xmm13");                                                          \
  }

#define PMD5_MEASURED_WITH(name, setup, m)         \
  PMD5_LOOP(name##_latency, setup, PMD5_C48(m(0))) \
  PMD5_LOOP(name##_throughput, setup, PMD5_R48(m))
#define PMD5_MEASURED(name, m) PMD5_MEASURED_WITH(name, "", m)

// One instruction, on register r as both source and destination where it
// has one. The masked broadcast keeps lanes under mask k1, set from eax.
#define Z_ADD(r) "vpaddd %%zmm12, %%zmm" #r ", %%zmm" #r "\n"
#define Z_ADD_LOAD(r) "vpaddd 64(%1), %%zmm" #r ", %%zmm" #r "\n"
#define Z_ADD_BCST(r) "vpaddd 4(%1)%{1to16%}, %%zmm" #r ", %%zmm" #r "\n"
#define Z_TERN(r) "vpternlogd $0xca, %%zmm12, %%zmm13, %%zmm" #r "\n"
#define Z_ROL(r) "vprold $7, %%zmm" #r ", %%zmm" #r "\n"
#define Z_UNPCK32(r) "vpunpckldq %%zmm12, %%zmm" #r ", %%zmm" #r "\n"
#define Z_UNPCK64(r) "vpunpckhqdq %%zmm12, %%zmm" #r ", %%zmm" #r "\n"
#define Z_LOAD(r) "vmovdqu64 " #r "*64(%1), %%zmm" #r "\n"
#define Z_BCST4(r) "vbroadcasti32x4 " #r "*16(%1), %%zmm" #r "%{%%k1%}\n"
#define Z_BCST_GPR(r) "vpbroadcastd %%eax, %%zmm" #r "\n"
#define Z_STORE(r) "vmovdqa64 %%zmm" #r ", " #r "*64(%1)\n"
#define Z_COPY(r) "vmovdqa32 %%zmm12, %%zmm" #r "\n"
#define Y_ADD(r) "vpaddd %%ymm12, %%ymm" #r ", %%ymm" #r "\n"
#define Y_ADD_LOAD(r) "vpaddd 64(%1), %%ymm" #r ", %%ymm" #r "\n"
#define Y_LOGIC(r) "vpxor %%ymm12, %%ymm" #r ", %%ymm" #r "\n"
#define Y_SHIFT(r) "vpslld $7, %%ymm" #r ", %%ymm" #r "\n"
#define Y_UNPCK(r) "vpunpckldq %%ymm12, %%ymm" #r ", %%ymm" #r "\n"
#define Y_PERM(r) "vperm2i128 $0x20, %%ymm12, %%ymm" #r ", %%ymm" #r "\n"
#define Y_LOAD(r) "vmovdqu " #r "*32(%1), %%ymm" #r "\n"
#define Y_BCST_GPR(r) \
  "vmovd %%eax, %%xmm" #r "\n vpbroadcastd %%xmm" #r ", %%ymm" #r "\n"
#define Y_COPY(r) "vmovdqa %%ymm12, %%ymm" #r "\n"
#define G_NOP(r) "nop\n"
// A step's chain, from b to the next step's b, four instructions at a
// time (see bound_cycles); its "latency" is a quarter of the step's.
#define Z_STEP(r)                                 \
  "vmovdqa32 %%zmm" #r                            \
  ", %%zmm13\n"                                   \
  "vpternlogd $0xca, %%zmm12, %%zmm12, %%zmm13\n" \
  "vpaddd %%zmm12, %%zmm13, %%zmm13\n"            \
  "vprold $7, %%zmm13, %%zmm13\n"                 \
  "vpaddd %%zmm13, %%zmm" #r ", %%zmm" #r "\n"

PMD5_MEASURED(z_add, Z_ADD)
PMD5_MEASURED(z_add_load, Z_ADD_LOAD)
PMD5_MEASURED(z_add_bcst, Z_ADD_BCST)
PMD5_MEASURED(z_tern, Z_TERN)
PMD5_MEASURED(z_rol, Z_ROL)
PMD5_MEASURED(z_unpck32, Z_UNPCK32)
PMD5_MEASURED(z_unpck64, Z_UNPCK64)
PMD5_MEASURED(z_load, Z_LOAD)
PMD5_MEASURED_WITH(z_bcst4, "kmovw %%eax, %%k1\n", Z_BCST4)
PMD5_MEASURED(z_bcst_gpr, Z_BCST_GPR)
PMD5_MEASURED(z_copy, Z_COPY)
PMD5_MEASURED(z_store, Z_STORE)
PMD5_MEASURED(y_add, Y_ADD)
PMD5_MEASURED(y_add_load, Y_ADD_LOAD)
PMD5_MEASURED(y_logic, Y_LOGIC)
PMD5_MEASURED(y_shift, Y_SHIFT)
PMD5_MEASURED(y_unpck, Y_UNPCK)
PMD5_MEASURED(y_perm, Y_PERM)
PMD5_MEASURED(y_load, Y_LOAD)
PMD5_MEASURED(y_bcst_gpr, Y_BCST_GPR)
PMD5_MEASURED(y_copy, Y_COPY)
PMD5_MEASURED(nop, G_NOP)
PMD5_LOOP(z_step_latency, "", PMD5_C4(PMD5_C4(Z_STEP(0))))

// A chain of dependent scalar additions, one cycle each on every x86-64.
void scalar_chain(const void* /*memory*/) {
  long value = 0;
  long turns = loop_turns;
  asm volatile("2:\n" PMD5_C48("add $1, %0\n") "dec %1\n jnz 2b\n"
               : "+r"(value), "+r"(turns)
               :
               : "cc");
}

struct instruction {
  const char* name;  // as the counts on the command line name its class
  const char* shown;
  void (*latency)(const void*);
  void (*throughput)(const void*);
  bool needs_avx512;
  bool has_chain;  // whether the latency loop is a chain at all
};

const instruction instructions[] = {
    {"zadd", "vpaddd zmm", z_add_latency, z_add_throughput, true, true},
    {"zaddload", "vpaddd zmm, [mem]", z_add_load_latency, z_add_load_throughput,
     true, true},
    {"zaddbcst", "vpaddd zmm, [mem]{1to16}", z_add_bcst_latency,
     z_add_bcst_throughput, true, true},
    {"ztern", "vpternlogd zmm", z_tern_latency, z_tern_throughput, true, true},
    {"zrot", "vprold zmm", z_rol_latency, z_rol_throughput, true, true},
    {"zunpck", "vpunpckldq zmm", z_unpck32_latency, z_unpck32_throughput, true,
     true},
    {"zunpck64", "vpunpckhqdq zmm", z_unpck64_latency, z_unpck64_throughput,
     true, true},
    {"zload", "vmovdqu64 zmm, [mem]", z_load_latency, z_load_throughput, true,
     false},
    {"zbcst4", "vbroadcasti32x4 zmm{k}, [mem]", z_bcst4_latency,
     z_bcst4_throughput, true, true},
    {"zbcstgpr", "vpbroadcastd zmm, r32", z_bcst_gpr_latency,
     z_bcst_gpr_throughput, true, false},
    {"zstore", "vmovdqa64 [mem], zmm", z_store_latency, z_store_throughput,
     true, false},
    {"zcopy", "vmovdqa32 zmm, zmm", z_copy_latency, z_copy_throughput, true,
     false},
    {"yadd", "vpaddd ymm", y_add_latency, y_add_throughput, false, true},
    {"yaddload", "vpaddd ymm, [mem]", y_add_load_latency, y_add_load_throughput,
     false, true},
    {"ylogic", "vpxor/vpand/vpor ymm", y_logic_latency, y_logic_throughput,
     false, true},
    {"yshift", "vpslld/vpsrld ymm", y_shift_latency, y_shift_throughput, false,
     true},
    {"yunpck", "vpunpckldq ymm", y_unpck_latency, y_unpck_throughput, false,
     true},
    {"yperm", "vperm2i128 ymm", y_perm_latency, y_perm_throughput, false, true},
    {"yload", "vmovdqu ymm, [mem]", y_load_latency, y_load_throughput, false,
     false},
    {"ybcstgpr", "vmovd + vpbroadcastd ymm", y_bcst_gpr_latency,
     y_bcst_gpr_throughput, false, false},
    {"ycopy", "vmovdqa ymm, ymm", y_copy_latency, y_copy_throughput, false,
     false},
    {"nop", "nop (instructions a cycle)", nop_latency, nop_throughput, false,
     false},
};

struct figures {
  double latency;     // cycles
  double throughput;  // instructions a cycle
};

struct cpu {
  double hz;
  double step_chain;  // cycles of the AVX-512 step's measured chain
  std::map<std::string, figures> of;
};

cpu measure_cpu(bool avx512) {
  alignas(64) static unsigned char memory[4096];
  cpu c{};
  const double instructions_run = double(loop_turns) * per_turn;
  c.hz = instructions_run / fastest_seconds([] { scalar_chain(nullptr); });
  std::printf("core clock, from a chain of scalar additions: %.2f GHz\n\n",
              c.hz / 1e9);
  std::printf("%-40s %9s %12s\n", "instruction", "latency", "per cycle");
  for (const instruction& in : instructions) {
    if (in.needs_avx512 && !avx512) {
      continue;
    }
    const double chain = fastest_seconds([&] { in.latency(memory); });
    const double spread = fastest_seconds([&] { in.throughput(memory); });
    const figures f{chain * c.hz / instructions_run,
                    instructions_run / (spread * c.hz)};
    c.of[in.name] = f;
    if (in.has_chain) {
      std::printf("%-40s %9.2f %12.2f\n", in.shown, f.latency, f.throughput);
    } else {
      std::printf("%-40s %9s %12.2f\n", in.shown, "-", f.throughput);
    }
  }
  if (avx512) {
    c.step_chain = fastest_seconds([&] { z_step_latency(memory); }) * c.hz /
                   (double(loop_turns) * 16);
    std::printf("%-40s %9.2f\n", "a step: vpternlogd, vpaddd, vprold, vpaddd",
                c.step_chain);
  }
  std::printf("\n");
  return c;
}

// What the lanes are timed on: 1 KiB texts and 64 streams fed 64 KiB
// pieces, as many_bench runs them, in cache; then the same work with every
// text reading one text's bytes, which stay in L1, to part the block loop
// (long texts), the work of starting and ending each text (1 KiB) and the
// caches from one another.
struct workload {
  const char* name;
  std::size_t size;   // of a text or a piece
  std::size_t count;  // texts or streams
  bool streams;
  bool shared;  // every text reads the first text's bytes
};

constexpr workload workloads[] = {
    {"1 KiB", 1024, 4096, false, false},
    {"streams", std::size_t{64} << 10, 64, true, false},
    {"1 KiB, in L1", 1024, 4096, false, true},
    {"64 KiB, in L1", std::size_t{64} << 10, 64, false, true},
};

// Cycles for one block in every lane, from the fastest of several runs.
double cycles_per_block_per_lane(const cpu& c, pmd5::md5_lanes_path path,
                                 const workload& w) {
  pmd5::md5_select_lanes_path(path);
  std::vector<unsigned char> bytes(w.shared ? w.size : w.count * w.size);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
  }
  const auto bytes_of = [&](std::size_t i) {
    return &bytes[w.shared ? 0 : i * w.size];
  };
  const std::size_t whole_blocks = w.size / 64;
  double seconds = 0;
  double blocks = 0;
  if (w.streams) {
    std::vector<pmd5::md5_context> contexts(w.count);
    std::vector<pmd5::md5_piece> pieces(w.count);
    for (std::size_t s = 0; s < w.count; ++s) {
      pmd5::md5_init(contexts[s], 0x1f);
      pieces[s] = {&contexts[s], bytes_of(s), w.size};
    }
    seconds = fastest_seconds(
        [&] { pmd5::md5_update_many(pieces.data(), pieces.size()); });
    blocks = double(w.count * whole_blocks);
  } else {
    std::vector<pmd5::md5_text> texts(w.count);
    for (std::size_t t = 0; t < w.count; ++t) {
      texts[t] = {bytes_of(t), w.size, 0x1f};
    }
    std::vector<unsigned char> digests(16 * w.count);
    seconds = fastest_seconds([&] {
      pmd5::md5_digest_many(texts.data(), texts.size(), digests.data());
    });
    // Each text's whole blocks and the block of its padding and length.
    blocks = double(w.count * (whole_blocks + 1));
  }
  return seconds * c.hz / blocks;
}

struct path_counts {
  std::string path;
  int groups = 0;
  int width = 0;
  std::map<std::string, double> counts;
};

double count_of(const path_counts& p, const char* name) {
  const auto found = p.counts.find(name);
  return found == p.counts.end() ? 0 : found->second;
}

double throughput_of(const cpu& c, const char* name) {
  return c.of.at(name).throughput;
}

double latency_of(const cpu& c, const char* name) {
  return c.of.at(name).latency;
}

// The classes of vector operations each path's block runs, and the
// instruction whose throughput stands for each.
struct vector_class {
  const char* count;
  const char* measured;
};

// Cycles for one turn of the block loop, the largest of what the vector
// units, the loads and the front end need, and of what the steps' chains
// need. The vector units are taken as pipes of which an instruction that
// runs k a cycle uses k: a class that runs on fewer pipes is bound by them,
// and all share the widest class's pipes. The chain of a step is the
// instructions between one step's b and the next's.
double bound_cycles(const cpu& c, const path_counts& p) {
  const bool z = p.path == "avx512";
  std::vector<vector_class> classes;
  // A masked load's merge is taken as one more vector operation.
  if (z) {
    classes = {{"add", "zadd"},   {"logic", "ztern"},
               {"rot", "zrot"},   {"shuffle", "zunpck"},
               {"merge", "zadd"}, {"bcstgpr", "zbcstgpr"}};
  } else {
    classes = {{"add", "yadd"},     {"logic", "ylogic"},
               {"shift", "yshift"}, {"shuffle", "yunpck"},
               {"perm", "yperm"},   {"bcstgpr", "ybcstgpr"}};
  }
  double pipes = 0;
  for (const vector_class& k : classes) {
    pipes = std::max(pipes, throughput_of(c, k.measured));
  }
  // Pipes in use, for each number of pipes a class may use: nested, as
  // those of narrower classes are among the wider ones'.
  std::map<double, double> work_on;
  double all_work = 0;
  for (const vector_class& k : classes) {
    const double n = count_of(p, k.count);
    work_on[throughput_of(c, k.measured)] += n;
    all_work += n;
  }
  double units = 0;
  double below = 0;
  for (const auto& [width, work] : work_on) {
    below += work;
    units = std::max(units, below / width);
  }
  units = std::max(units, all_work / pipes);
  const double loads =
      count_of(p, "load") / throughput_of(c, z ? "zload" : "yload");
  // A 32-byte store is taken to cost what a 64-byte one does.
  const double stores =
      count_of(p, "store") /
      (c.of.contains("zstore") ? throughput_of(c, "zstore") : 1);
  const double front = count_of(p, "all") / throughput_of(c, "nop");
  double step_chain = 0;
  if (z) {
    step_chain = c.step_chain;
  } else {
    // F, G and I are two logic operations on b's path, H one; the rotation
    // a shift and an or.
    step_chain = 1.75 * latency_of(c, "ylogic") + 2 * latency_of(c, "yadd") +
                 latency_of(c, "yshift") + latency_of(c, "ylogic");
  }
  const double chains = 64 * step_chain;
  std::printf(
      "%s (%dx%d), cycles for a block in all %d lanes: vector units %.0f, "
      "loads %.0f, stores %.0f, front end %.0f, chains %.0f\n",
      p.path.c_str(), p.groups, p.width, p.groups * p.width, units, loads,
      stores, front, chains);
  return std::max({units, loads, stores, front, chains});
}

std::optional<pmd5::md5_lanes_path> path_of(const path_counts& p) {
  if (p.path == "avx512") {
    return pmd5::md5_lanes_path::avx512;
  }
  if (p.path == "avx2") {
    return pmd5::md5_lanes_path::avx2;
  }
  return std::nullopt;
}

std::vector<path_counts> parse(int argc, char** argv) {
  std::vector<path_counts> paths;
  for (int i = 1; i < argc; ++i) {
    path_counts p;
    p.path = argv[i++];
    if (i + 1 >= argc) {
      break;
    }
    p.groups = static_cast<int>(std::strtol(argv[i++], nullptr, 10));
    p.width = static_cast<int>(std::strtol(argv[i++], nullptr, 10));
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
      const char* equals = std::strchr(argv[i], '=');
      if (equals != nullptr) {
        p.counts[std::string(argv[i],
                             static_cast<std::size_t>(equals - argv[i]))] =
            std::strtod(equals + 1, nullptr);
      }
    }
    paths.push_back(p);
  }
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<path_counts> paths = parse(argc, argv);
  if (paths.empty()) {
    static_cast<void>(
        std::fprintf(stderr,
                     "usage: %s PATH GROUPS WIDTH CLASS=COUNT... [-- ...]\n"
                     "(bench/lane_bound.sh counts them in the object code)\n",
                     argv[0]));
    return 2;
  }
  const bool avx512 =
      pmd5::md5_lanes_path_supported(pmd5::md5_lanes_path::avx512);
  const cpu c = measure_cpu(avx512);
  std::vector<double> bounds;
  bounds.reserve(paths.size());
  for (const path_counts& p : paths) {
    bounds.push_back(path_of(p) && pmd5::md5_lanes_path_supported(*path_of(p))
                         ? bound_cycles(c, p) / (p.groups * p.width)
                         : 0);
  }
  std::printf("\n%-14s %-14s %8s %12s %7s\n", "path", "case", "bound",
              "measured", "share");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const path_counts& p = paths[i];
    const double bound = bounds[i];
    if (bound == 0) {
      continue;
    }
    const pmd5::md5_lanes_path path = *path_of(p);
    for (const workload& w : workloads) {
      const double measured = cycles_per_block_per_lane(c, path, w);
      std::printf("%-14s %-14s %8.2f %12.2f %6.0f%%\n", p.path.c_str(), w.name,
                  bound, measured, 100 * bound / measured);
    }
  }
  std::printf(
      "(cycles for a 64-byte block per lane; share = bound / measured)\n");
  return 0;
}
