// Chooses the transform once, on first use, from what the CPU reports. Nothing
// runs before main and nothing is read from the environment.
#include <atomic>

#include "digest/md5_internal.h"

#if defined(PMD5_HAVE_AVX512)
#include <cpuid.h>

#include <cstring>
#endif

namespace pmd5 {
namespace {

#if defined(PMD5_HAVE_AVX512)
bool cpu_runs_avx512vl() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  constexpr unsigned osxsave = 1U << 27;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & osxsave) == 0) {
    return false;
  }
  constexpr unsigned avx512f = 1U << 16;
  constexpr unsigned avx512vl = 1U << 31;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 ||
      (ebx & (avx512f | avx512vl)) != (avx512f | avx512vl)) {
    return false;
  }
  // The OS must save the SSE, AVX, opmask and both halves of the upper ZMM
  // state on a context switch (XCR0 bits 1, 2, 5, 6 and 7).
  unsigned xcr0_low = 0;
  unsigned xcr0_high = 0;
  asm("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned zmm_state = 0xE6;
  return (xcr0_low & zmm_state) == zmm_state;
}

// The AVX-512 steps are four vector operations long on the chain through b,
// against five or four scalar ones: a gain where those vector operations take
// one cycle. AMD's family 1Ah (Zen 5) takes two cycles for each of them, which
// makes the scalar path nearly twice as fast there.
bool vector_integer_ops_take_two_cycles() {
  unsigned eax = 0;
  unsigned vendor[3] = {};
  __get_cpuid(0, &eax, &vendor[0], &vendor[2], &vendor[1]);
  if (std::memcmp(vendor, "AuthenticAMD", sizeof vendor) != 0) {
    return false;
  }
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  const unsigned family = ((eax >> 8) & 0xF) + ((eax >> 20) & 0xFF);
  return family == 0x1A;
}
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

md5_path best_path() {
#if defined(PMD5_HAVE_AVX512)
  if (md5_path_supported(md5_path::avx512) &&
      !vector_integer_ops_take_two_cycles()) {
    return md5_path::avx512;
  }
#endif
  return md5_path::portable;
}

// Null until the first digest; a race between two first digests only makes
// both detect the same answer.
std::atomic<const md5_path_functions*> selected{nullptr};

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
      return cpu_runs_avx512vl();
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

}  // namespace pmd5
