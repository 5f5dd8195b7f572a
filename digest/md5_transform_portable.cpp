// The MD5 compression function of RFC 1321, section 3.4, in portable C++.
//
// Each step is a = b + ((a + F(b, c, d) + x + k) <<< s), and b is the word the
// step before has just produced: the steps form one long dependency chain
// through b. So every step first adds everything that does not depend on b
// (the message word, the constant, any part of F that uses c and d alone),
// and brings in b as late as possible.
#include <bit>
#include <cstring>

#include "digest/md5_internal.h"

namespace pmd5 {
namespace {

using u32 = std::uint32_t;

// Makes the compiler materialise a value here instead of reassociating the
// sum around it, which would put extra additions after b on the chain.
inline u32 settle(u32 value) {
#if defined(__GNUC__)
  asm("" : "+r"(value));
#endif
  return value;
}

// F = (b & c) | (~b & d), written so that b meets an operand ready earlier.
inline void step_f(u32& a, u32 b, u32 c, u32 d, u32 x, u32 k, int s) {
  a = settle(a + x + k) + (d ^ (b & settle(c ^ d)));
  a = std::rotl(a, s) + b;
}

// G = (b & d) | (c & ~d); the two terms never share a bit, so | is +.
inline void step_g(u32& a, u32 b, u32 c, u32 d, u32 x, u32 k, int s) {
  a = settle(a + x + k + (c & ~d)) + (b & d);
  a = std::rotl(a, s) + b;
}

// H = b ^ c ^ d.
inline void step_h(u32& a, u32 b, u32 c, u32 d, u32 x, u32 k, int s) {
  a = settle(a + x + k) + (b ^ settle(c ^ d));
  a = std::rotl(a, s) + b;
}

// I = c ^ (b | ~d).
inline void step_i(u32& a, u32 b, u32 c, u32 d, u32 x, u32 k, int s) {
  a = settle(a + x + k) + (c ^ (b | settle(~d)));
  a = std::rotl(a, s) + b;
}

// The 64 steps on one block's words x, then the chaining words' update.
[[gnu::always_inline]] inline void compress(u32& a_io, u32& b_io, u32& c_io,
                                            u32& d_io, const u32 x[16]) {
  u32 a = a_io;
  u32 b = b_io;
  u32 c = c_io;
  u32 d = d_io;

  step_f(a, b, c, d, x[0], 0xd76aa478, 7);
  step_f(d, a, b, c, x[1], 0xe8c7b756, 12);
  step_f(c, d, a, b, x[2], 0x242070db, 17);
  step_f(b, c, d, a, x[3], 0xc1bdceee, 22);
  step_f(a, b, c, d, x[4], 0xf57c0faf, 7);
  step_f(d, a, b, c, x[5], 0x4787c62a, 12);
  step_f(c, d, a, b, x[6], 0xa8304613, 17);
  step_f(b, c, d, a, x[7], 0xfd469501, 22);
  step_f(a, b, c, d, x[8], 0x698098d8, 7);
  step_f(d, a, b, c, x[9], 0x8b44f7af, 12);
  step_f(c, d, a, b, x[10], 0xffff5bb1, 17);
  step_f(b, c, d, a, x[11], 0x895cd7be, 22);
  step_f(a, b, c, d, x[12], 0x6b901122, 7);
  step_f(d, a, b, c, x[13], 0xfd987193, 12);
  step_f(c, d, a, b, x[14], 0xa679438e, 17);
  step_f(b, c, d, a, x[15], 0x49b40821, 22);

  step_g(a, b, c, d, x[1], 0xf61e2562, 5);
  step_g(d, a, b, c, x[6], 0xc040b340, 9);
  step_g(c, d, a, b, x[11], 0x265e5a51, 14);
  step_g(b, c, d, a, x[0], 0xe9b6c7aa, 20);
  step_g(a, b, c, d, x[5], 0xd62f105d, 5);
  step_g(d, a, b, c, x[10], 0x02441453, 9);
  step_g(c, d, a, b, x[15], 0xd8a1e681, 14);
  step_g(b, c, d, a, x[4], 0xe7d3fbc8, 20);
  step_g(a, b, c, d, x[9], 0x21e1cde6, 5);
  step_g(d, a, b, c, x[14], 0xc33707d6, 9);
  step_g(c, d, a, b, x[3], 0xf4d50d87, 14);
  step_g(b, c, d, a, x[8], 0x455a14ed, 20);
  step_g(a, b, c, d, x[13], 0xa9e3e905, 5);
  step_g(d, a, b, c, x[2], 0xfcefa3f8, 9);
  step_g(c, d, a, b, x[7], 0x676f02d9, 14);
  step_g(b, c, d, a, x[12], 0x8d2a4c8a, 20);

  step_h(a, b, c, d, x[5], 0xfffa3942, 4);
  step_h(d, a, b, c, x[8], 0x8771f681, 11);
  step_h(c, d, a, b, x[11], 0x6d9d6122, 16);
  step_h(b, c, d, a, x[14], 0xfde5380c, 23);
  step_h(a, b, c, d, x[1], 0xa4beea44, 4);
  step_h(d, a, b, c, x[4], 0x4bdecfa9, 11);
  step_h(c, d, a, b, x[7], 0xf6bb4b60, 16);
  step_h(b, c, d, a, x[10], 0xbebfbc70, 23);
  step_h(a, b, c, d, x[13], 0x289b7ec6, 4);
  step_h(d, a, b, c, x[0], 0xeaa127fa, 11);
  step_h(c, d, a, b, x[3], 0xd4ef3085, 16);
  step_h(b, c, d, a, x[6], 0x04881d05, 23);
  step_h(a, b, c, d, x[9], 0xd9d4d039, 4);
  step_h(d, a, b, c, x[12], 0xe6db99e5, 11);
  step_h(c, d, a, b, x[15], 0x1fa27cf8, 16);
  step_h(b, c, d, a, x[2], 0xc4ac5665, 23);

  step_i(a, b, c, d, x[0], 0xf4292244, 6);
  step_i(d, a, b, c, x[7], 0x432aff97, 10);
  step_i(c, d, a, b, x[14], 0xab9423a7, 15);
  step_i(b, c, d, a, x[5], 0xfc93a039, 21);
  step_i(a, b, c, d, x[12], 0x655b59c3, 6);
  step_i(d, a, b, c, x[3], 0x8f0ccc92, 10);
  step_i(c, d, a, b, x[10], 0xffeff47d, 15);
  step_i(b, c, d, a, x[1], 0x85845dd1, 21);
  step_i(a, b, c, d, x[8], 0x6fa87e4f, 6);
  step_i(d, a, b, c, x[15], 0xfe2ce6e0, 10);
  step_i(c, d, a, b, x[6], 0xa3014314, 15);
  step_i(b, c, d, a, x[13], 0x4e0811a1, 21);
  step_i(a, b, c, d, x[4], 0xf7537e82, 6);
  step_i(d, a, b, c, x[11], 0xbd3af235, 10);
  step_i(c, d, a, b, x[2], 0x2ad7d2bb, 15);
  step_i(b, c, d, a, x[9], 0xeb86d391, 21);

  a_io += a;
  b_io += b;
  c_io += c;
  d_io += d;
}

void transform(u32 state[4], const u32 x[16]) {
  compress(state[0], state[1], state[2], state[3], x);
}

void blocks(md5_context& context, const unsigned char* bytes,
            std::size_t count) {
  u32 a = context.state[0];
  u32 b = context.state[1];
  u32 c = context.state[2];
  u32 d = context.state[3];
  for (; count != 0; --count, bytes += 64) {
    std::memcpy(context.buffer, bytes, 64);
    u32 x[16];
    decode_words(context.buffer, x, 16);
    compress(a, b, c, d, x);
  }
  context.state[0] = a;
  context.state[1] = b;
  context.state[2] = c;
  context.state[3] = d;
}

}  // namespace

const md5_path_functions md5_portable = {transform, blocks, "portable"};

}  // namespace pmd5
