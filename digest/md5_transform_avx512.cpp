// The MD5 compression function of RFC 1321, section 3.4, with AVX-512VL.
//
// Each chaining word lives in lane 0 of its own 128-bit register for all 64
// steps. vpternlogd computes F, G, H or I in one instruction and vprold
// rotates, so a step puts four vector operations on the chain through b: mix,
// add, rotate, add. The message word and constant are summed in a scalar
// register, off the chain. This wins where those operations take one cycle;
// the dispatcher knows where they take two.
#include <immintrin.h>

#include <cstring>

#include "digest/md5_internal.h"

namespace pmd5 {
namespace {

using u32 = std::uint32_t;

// vpternlogd truth tables for b, c, d as its first, second and third operand
// (b = 0xF0, c = 0xCC, d = 0xAA).
constexpr int f_mix = 0xCA;  // (b & c) | (~b & d)
constexpr int g_mix = 0xE4;  // (b & d) | (c & ~d)
constexpr int h_mix = 0x96;  // b ^ c ^ d
constexpr int i_mix = 0x39;  // c ^ (b | ~d)

// One step: a = b + ((a + x + k + mix(b, c, d)) <<< shift). The sum a + x + k
// is formed first and pinned, since the compiler would otherwise reassociate
// it and put two additions after the mix, on the chain through b.
template <int mix, int shift>
inline void step(__m128i& a, __m128i b, __m128i c, __m128i d, u32 xk) {
  __m128i sum = _mm_add_epi32(a, _mm_cvtsi32_si128(static_cast<int>(xk)));
  asm("" : "+v"(sum));
  sum = _mm_add_epi32(sum, _mm_ternarylogic_epi32(b, c, d, mix));
  a = _mm_add_epi32(_mm_rol_epi32(sum, shift), b);
}

__m128i load_word(u32 word) {
  return _mm_cvtsi32_si128(static_cast<int>(word));
}

u32 lane0(__m128i vector) {
  return static_cast<u32>(_mm_cvtsi128_si32(vector));
}

// The 64 steps on one block's words x, then the chaining words' update.
[[gnu::always_inline]] inline void compress(__m128i& a_io, __m128i& b_io,
                                            __m128i& c_io, __m128i& d_io,
                                            const u32 x[16]) {
  __m128i a = a_io;
  __m128i b = b_io;
  __m128i c = c_io;
  __m128i d = d_io;

  step<f_mix, 7>(a, b, c, d, x[0] + 0xd76aa478);
  step<f_mix, 12>(d, a, b, c, x[1] + 0xe8c7b756);
  step<f_mix, 17>(c, d, a, b, x[2] + 0x242070db);
  step<f_mix, 22>(b, c, d, a, x[3] + 0xc1bdceee);
  step<f_mix, 7>(a, b, c, d, x[4] + 0xf57c0faf);
  step<f_mix, 12>(d, a, b, c, x[5] + 0x4787c62a);
  step<f_mix, 17>(c, d, a, b, x[6] + 0xa8304613);
  step<f_mix, 22>(b, c, d, a, x[7] + 0xfd469501);
  step<f_mix, 7>(a, b, c, d, x[8] + 0x698098d8);
  step<f_mix, 12>(d, a, b, c, x[9] + 0x8b44f7af);
  step<f_mix, 17>(c, d, a, b, x[10] + 0xffff5bb1);
  step<f_mix, 22>(b, c, d, a, x[11] + 0x895cd7be);
  step<f_mix, 7>(a, b, c, d, x[12] + 0x6b901122);
  step<f_mix, 12>(d, a, b, c, x[13] + 0xfd987193);
  step<f_mix, 17>(c, d, a, b, x[14] + 0xa679438e);
  step<f_mix, 22>(b, c, d, a, x[15] + 0x49b40821);

  step<g_mix, 5>(a, b, c, d, x[1] + 0xf61e2562);
  step<g_mix, 9>(d, a, b, c, x[6] + 0xc040b340);
  step<g_mix, 14>(c, d, a, b, x[11] + 0x265e5a51);
  step<g_mix, 20>(b, c, d, a, x[0] + 0xe9b6c7aa);
  step<g_mix, 5>(a, b, c, d, x[5] + 0xd62f105d);
  step<g_mix, 9>(d, a, b, c, x[10] + 0x02441453);
  step<g_mix, 14>(c, d, a, b, x[15] + 0xd8a1e681);
  step<g_mix, 20>(b, c, d, a, x[4] + 0xe7d3fbc8);
  step<g_mix, 5>(a, b, c, d, x[9] + 0x21e1cde6);
  step<g_mix, 9>(d, a, b, c, x[14] + 0xc33707d6);
  step<g_mix, 14>(c, d, a, b, x[3] + 0xf4d50d87);
  step<g_mix, 20>(b, c, d, a, x[8] + 0x455a14ed);
  step<g_mix, 5>(a, b, c, d, x[13] + 0xa9e3e905);
  step<g_mix, 9>(d, a, b, c, x[2] + 0xfcefa3f8);
  step<g_mix, 14>(c, d, a, b, x[7] + 0x676f02d9);
  step<g_mix, 20>(b, c, d, a, x[12] + 0x8d2a4c8a);

  step<h_mix, 4>(a, b, c, d, x[5] + 0xfffa3942);
  step<h_mix, 11>(d, a, b, c, x[8] + 0x8771f681);
  step<h_mix, 16>(c, d, a, b, x[11] + 0x6d9d6122);
  step<h_mix, 23>(b, c, d, a, x[14] + 0xfde5380c);
  step<h_mix, 4>(a, b, c, d, x[1] + 0xa4beea44);
  step<h_mix, 11>(d, a, b, c, x[4] + 0x4bdecfa9);
  step<h_mix, 16>(c, d, a, b, x[7] + 0xf6bb4b60);
  step<h_mix, 23>(b, c, d, a, x[10] + 0xbebfbc70);
  step<h_mix, 4>(a, b, c, d, x[13] + 0x289b7ec6);
  step<h_mix, 11>(d, a, b, c, x[0] + 0xeaa127fa);
  step<h_mix, 16>(c, d, a, b, x[3] + 0xd4ef3085);
  step<h_mix, 23>(b, c, d, a, x[6] + 0x04881d05);
  step<h_mix, 4>(a, b, c, d, x[9] + 0xd9d4d039);
  step<h_mix, 11>(d, a, b, c, x[12] + 0xe6db99e5);
  step<h_mix, 16>(c, d, a, b, x[15] + 0x1fa27cf8);
  step<h_mix, 23>(b, c, d, a, x[2] + 0xc4ac5665);

  step<i_mix, 6>(a, b, c, d, x[0] + 0xf4292244);
  step<i_mix, 10>(d, a, b, c, x[7] + 0x432aff97);
  step<i_mix, 15>(c, d, a, b, x[14] + 0xab9423a7);
  step<i_mix, 21>(b, c, d, a, x[5] + 0xfc93a039);
  step<i_mix, 6>(a, b, c, d, x[12] + 0x655b59c3);
  step<i_mix, 10>(d, a, b, c, x[3] + 0x8f0ccc92);
  step<i_mix, 15>(c, d, a, b, x[10] + 0xffeff47d);
  step<i_mix, 21>(b, c, d, a, x[1] + 0x85845dd1);
  step<i_mix, 6>(a, b, c, d, x[8] + 0x6fa87e4f);
  step<i_mix, 10>(d, a, b, c, x[15] + 0xfe2ce6e0);
  step<i_mix, 15>(c, d, a, b, x[6] + 0xa3014314);
  step<i_mix, 21>(b, c, d, a, x[13] + 0x4e0811a1);
  step<i_mix, 6>(a, b, c, d, x[4] + 0xf7537e82);
  step<i_mix, 10>(d, a, b, c, x[11] + 0xbd3af235);
  step<i_mix, 15>(c, d, a, b, x[2] + 0x2ad7d2bb);
  step<i_mix, 21>(b, c, d, a, x[9] + 0xeb86d391);

  a_io = _mm_add_epi32(a_io, a);
  b_io = _mm_add_epi32(b_io, b);
  c_io = _mm_add_epi32(c_io, c);
  d_io = _mm_add_epi32(d_io, d);
}

void transform(u32 state[4], const u32 x[16]) {
  __m128i a = load_word(state[0]);
  __m128i b = load_word(state[1]);
  __m128i c = load_word(state[2]);
  __m128i d = load_word(state[3]);
  compress(a, b, c, d, x);
  state[0] = lane0(a);
  state[1] = lane0(b);
  state[2] = lane0(c);
  state[3] = lane0(d);
}

void blocks(md5_context& context, const unsigned char* bytes,
            std::size_t count) {
  __m128i a = load_word(context.state[0]);
  __m128i b = load_word(context.state[1]);
  __m128i c = load_word(context.state[2]);
  __m128i d = load_word(context.state[3]);
  for (; count != 0; --count, bytes += 64) {
    std::memcpy(context.buffer, bytes, 64);
    u32 x[16];
    decode_words(context.buffer, x, 16);
    compress(a, b, c, d, x);
  }
  context.state[0] = lane0(a);
  context.state[1] = lane0(b);
  context.state[2] = lane0(c);
  context.state[3] = lane0(d);
}

}  // namespace

const md5_path_functions md5_avx512 = {transform, blocks, "avx512"};

}  // namespace pmd5
