// Chooses the compression paths once, on first use, from what the CPU
// reports: the single-stream transform and the many-text lanes. Nothing runs
// before main and nothing is read from the environment.
#include <atomic>

#include "digest/md5_internal.h"

#if defined(PMD5_HAVE_AVX512) || defined(PMD5_HAVE_AVX2)
#include <cpuid.h>

#include <cstring>
#endif

namespace pmd5 {
namespace {

#if defined(PMD5_HAVE_AVX512) || defined(PMD5_HAVE_AVX2)
struct cpu_features {
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  // AMD family 1Ah (Zen 5) takes two cycles for each simple vector integer
  // operation where the scalar units take one.
  bool slow_vector_latency = false;
};

cpu_features detect_cpu() {
  cpu_features cpu;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  constexpr unsigned osxsave = 1U << 27;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & osxsave) == 0) {
    return cpu;
  }
  const unsigned family = ((eax >> 8) & 0xF) + ((eax >> 20) & 0xFF);
  unsigned vendor[3] = {};
  __get_cpuid(0, &eax, &vendor[0], &vendor[2], &vendor[1]);
  cpu.slow_vector_latency =
      std::memcmp(vendor, "AuthenticAMD", sizeof vendor) == 0 && family == 0x1A;

  // The OS must save the registers a path uses on a context switch: SSE and
  // AVX state (XCR0 bits 1 and 2), and for AVX-512 the opmask and both halves
  // of the upper ZMM state (bits 5, 6 and 7).
  unsigned xcr0_low = 0;
  unsigned xcr0_high = 0;
  asm("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned ymm_state = 0x06;
  constexpr unsigned zmm_state = 0xE6;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 ||
      (xcr0_low & ymm_state) != ymm_state) {
    return cpu;
  }
  cpu.avx2 = (ebx & (1U << 5)) != 0;
  if ((xcr0_low & zmm_state) == zmm_state) {
    cpu.avx512f = (ebx & (1U << 16)) != 0;
    cpu.avx512bw = cpu.avx512f && (ebx & (1U << 30)) != 0;
    cpu.avx512vl = cpu.avx512f && (ebx & (1U << 31)) != 0;
  }
  return cpu;
}

// Asked once at each choice, which happens once per kind of path: a static
// here would need the C++ runtime's guarded initialisation, which the tool
// links without. cpuid traps to the hypervisor on a virtual machine, so each
// choice asks only once.
cpu_features cpu() { return detect_cpu(); }
#endif

const md5_path_functions* functions_of(md5_path path) {
#if defined(PMD5_HAVE_AVX512)
  if (path == md5_path::avx512) {
    return &md5_avx512;
  }
#endif
  static_cast<void>(path);
  return &md5_portable;
}

// The AVX-512 steps are four vector operations long on the chain through b,
// against five or four scalar ones: a gain only where those vector operations
// take one cycle.
md5_path best_path() {
#if defined(PMD5_HAVE_AVX512)
  const cpu_features features = cpu();
  if (features.avx512vl && !features.slow_vector_latency) {
    return md5_path::avx512;
  }
#endif
  return md5_path::portable;
}

// Each path is named by its own test, so that a build without some paths
// has no run of identical cases.
const md5_lanes_functions* lanes_of(md5_lanes_path path) {
#if defined(PMD5_HAVE_AVX2)
  if (path == md5_lanes_path::avx2) {
    return &md5_lanes_avx2;
  }
#endif
#if defined(PMD5_HAVE_AVX512)
  if (path == md5_lanes_path::avx512) {
    return &md5_lanes_avx512;
  }
#endif
#if defined(PMD5_HAVE_NEON)
  if (path == md5_lanes_path::neon) {
    return &md5_lanes_neon;
  }
#endif
#if defined(PMD5_HAVE_WASM_SIMD)
  if (path == md5_lanes_path::wasm) {
    return &md5_lanes_wasm;
  }
#endif
  static_cast<void>(path);
  return &md5_lanes_portable;
}

// Lanes are independent, so the widest vectors win whatever their latency.
// Every AArch64 CPU has NEON, and a WebAssembly module with SIMD128 is valid
// only where it runs: neither is detected.
md5_lanes_path best_lanes_path() {
#if defined(PMD5_HAVE_NEON)
  return md5_lanes_path::neon;
#endif
#if defined(PMD5_HAVE_WASM_SIMD)
  return md5_lanes_path::wasm;
#endif
#if defined(PMD5_HAVE_AVX512) || defined(PMD5_HAVE_AVX2)
  const cpu_features features = cpu();
#endif
#if defined(PMD5_HAVE_AVX512)
  if (features.avx512bw) {
    return md5_lanes_path::avx512;
  }
#endif
#if defined(PMD5_HAVE_AVX2)
  if (features.avx2) {
    return md5_lanes_path::avx2;
  }
#endif
  return md5_lanes_path::portable;
}

// Null until the first use; a race between two first uses only makes both
// detect the same answer.
std::atomic<const md5_path_functions*> selected{nullptr};
std::atomic<const md5_lanes_functions*> selected_lanes{nullptr};

// md5_engine's text, written by its first caller while later ones wait:
// neither a lock nor a guarded static, which the tools link without.
char engine_text[80];
enum : int { engine_text_empty, engine_text_writing, engine_text_ready };
std::atomic<int> engine_text_state{engine_text_empty};

char* append(char* out, const char* end, const char* text) {
  while (*text != '\0' && out + 1 < end) {
    *out++ = *text++;
  }
  *out = '\0';
  return out;
}

const md5_path_functions& selected_path() {
  const md5_path_functions* functions =
      selected.load(std::memory_order_relaxed);
  if (functions == nullptr) {
    functions = functions_of(best_path());
    selected.store(functions, std::memory_order_relaxed);
  }
  return *functions;
}

}  // namespace

bool md5_path_supported(md5_path path) {
  switch (path) {
    case md5_path::portable:
      return true;
    case md5_path::avx512:
#if defined(PMD5_HAVE_AVX512)
      return cpu().avx512vl;
#else
      return false;
#endif
  }
  return false;
}

void md5_transform(std::uint32_t state[4], const std::uint32_t block[16]) {
  selected_path().transform(state, block);
}

void md5_transform_blocks(md5_context& context, const unsigned char* bytes,
                          std::size_t count) {
  selected_path().blocks(context, bytes, count);
}

void md5_select_path(md5_path path) {
  selected.store(functions_of(path), std::memory_order_relaxed);
}

bool md5_lanes_path_supported(md5_lanes_path path) {
  if (path == md5_lanes_path::portable) {
    return true;
  }
#if defined(PMD5_HAVE_AVX2)
  if (path == md5_lanes_path::avx2) {
    return cpu().avx2;
  }
#endif
#if defined(PMD5_HAVE_AVX512)
  if (path == md5_lanes_path::avx512) {
    return cpu().avx512bw;
  }
#endif
#if defined(PMD5_HAVE_NEON)
  if (path == md5_lanes_path::neon) {
    return true;
  }
#endif
#if defined(PMD5_HAVE_WASM_SIMD)
  if (path == md5_lanes_path::wasm) {
    return true;
  }
#endif
  return false;
}

const md5_lanes_functions& md5_lanes() {
  const md5_lanes_functions* functions =
      selected_lanes.load(std::memory_order_relaxed);
  if (functions == nullptr) {
    functions = lanes_of(best_lanes_path());
    selected_lanes.store(functions, std::memory_order_relaxed);
  }
  return *functions;
}

void md5_select_lanes_path(md5_lanes_path path) {
  selected_lanes.store(lanes_of(path), std::memory_order_relaxed);
}

const char* md5_engine() {
  int state = engine_text_empty;
  if (engine_text_state.compare_exchange_strong(state, engine_text_writing,
                                                std::memory_order_acquire)) {
    const char* end = engine_text + sizeof engine_text;
    char* out = append(engine_text, end, "lanes ");
    out = append(out, end, lanes_of(best_lanes_path())->name);
    out = append(out, end, ", one stream ");
    append(out, end, functions_of(best_path())->name);
    engine_text_state.store(engine_text_ready, std::memory_order_release);
  } else {
    while (engine_text_state.load(std::memory_order_acquire) !=
           engine_text_ready) {
    }
  }
  return engine_text;
}

}  // namespace pmd5
