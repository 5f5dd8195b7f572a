// The MD5 compression function of RFC 1321, section 3.4, for many independent
// lanes at once, shared by every lane path. A path supplies its word type and
// operations; the 64 steps below are unrolled at compile time from one
// constant description, so no path repeats them and no step reads a table at
// run time.
//
// Each step a = b + ((a + F(b, c, d) + x + k) <<< s) waits for the b of the
// step before, so one lane group alone is bound by latency. Steps of several
// groups are therefore interleaved: while one group waits, the others fill the
// execution units.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "digest/md5_internal.h"

namespace pmd5::lanes {

inline constexpr std::size_t block_size = 64;

// Asks for the line that holds bytes ahead of its use. A prefetch never
// faults, so it may name any address; without the builtin it does nothing.
[[gnu::always_inline]] inline void prefetch(const unsigned char* bytes) {
#if defined(__GNUC__)
  __builtin_prefetch(bytes);
#else
  static_cast<void>(bytes);
#endif
}

enum class mix { f, g, h, i };

struct md5_step {
  std::uint32_t constant;  // RFC 1321's T[i + 1] = floor(2^32 |sin(i + 1)|)
  int rotation;
  int word;  // the message word the step adds
  mix function;
};

constexpr std::uint32_t step_constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Round r (0 to 3) takes its rotations from a row of four, and its message
// words in the order that RFC 1321 lists: i, 1 + 5i, 5 + 3i and 7i, modulo 16.
constexpr md5_step step_of(int i) {
  constexpr int rotations[4][4] = {
      {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  const int round = i / 16;
  const int word_orders[4][2] = {{0, 1}, {1, 5}, {5, 3}, {0, 7}};
  return md5_step{
      step_constants[i], rotations[round][i % 4],
      (word_orders[round][0] + word_orders[round][1] * (i % 16)) % 16,
      static_cast<mix>(round)};
}

// Step i's constant in every lane: ops::constant_of_step<i>() where a path
// has it (a load from a table, where building the constant costs more), else
// ops::constant.
template <class ops, std::size_t i>
[[gnu::always_inline]] inline typename ops::word step_constant() {
  if constexpr (requires { ops::template constant_of_step<i>(); }) {
    return ops::template constant_of_step<i>();
  } else {
    return ops::constant(step_constants[i]);
  }
}

// Step i updates a, d, c, b in turn: the word it writes is (4 - i % 4) % 4 of
// {a, b, c, d}, and the three after it play b, c and d. Everything that does
// not wait for b is summed first.
template <class ops, std::size_t i, std::size_t g, std::size_t groups>
[[gnu::always_inline]] inline void step_in_group(
    typename ops::word (&v)[groups][4], const typename ops::word (*x)[16]) {
  constexpr md5_step s = step_of(static_cast<int>(i));
  constexpr std::size_t a = (4 - i % 4) % 4;
  constexpr std::size_t b = (a + 1) % 4;
  constexpr std::size_t c = (a + 2) % 4;
  constexpr std::size_t d = (a + 3) % 4;
  const typename ops::word sum = ops::settle(
      ops::add(v[g][a], ops::add(x[g][s.word], step_constant<ops, i>())));
  v[g][a] = ops::add(
      ops::template rotl<s.rotation>(ops::add(
          sum, ops::template mix_of<s.function>(v[g][b], v[g][c], v[g][d]))),
      v[g][b]);
}

// What does not wait for b, a + x + k, for step i of group g: the word
// from memory, then the constant k, loaded once for all groups
// (ops::constant_from_memory).
template <class ops, std::size_t i, std::size_t g, std::size_t groups>
[[gnu::always_inline]] inline typename ops::word sum_of_step(
    const typename ops::word (&v)[groups][4], const typename ops::word (*x)[16],
    typename ops::word k) {
  constexpr md5_step s = step_of(static_cast<int>(i));
  return ops::settle(
      ops::add(ops::add(v[g][(4 - i % 4) % 4], x[g][s.word]), k));
}

// Step i with its sum made the step before, on paths whose logic
// instruction overwrites one of its operands (ops::mix_into_d). The next
// step's sum is taken from d first, after which F may overwrite d, the next
// step's a, instead of a copy of b: one instruction fewer a step.
template <class ops, std::size_t i, std::size_t g, std::size_t groups>
[[gnu::always_inline]] inline void step_in_group_summed(
    typename ops::word (&v)[groups][4], const typename ops::word (*x)[16],
    typename ops::word (&sums)[groups], typename ops::word next_k) {
  constexpr md5_step s = step_of(static_cast<int>(i));
  constexpr std::size_t a = (4 - i % 4) % 4;
  constexpr std::size_t b = (a + 1) % 4;
  constexpr std::size_t c = (a + 2) % 4;
  constexpr std::size_t d = (a + 3) % 4;
  const typename ops::word sum = sums[g];
  if constexpr (i + 1 < 64) {
    sums[g] = sum_of_step<ops, i + 1, g, groups>(v, x, next_k);
  }
  v[g][a] = ops::add(ops::template rotl<s.rotation>(
                         ops::add(sum, ops::template mix_into_d<s.function>(
                                           v[g][d], v[g][b], v[g][c]))),
                     v[g][b]);
}

// Where each lane's block ahead lies: a lane's block ahead, or its last
// block if that comes first, which is never past its bytes.
// The address is formed as an integer: past the end of a lane's run it may
// lie outside the caller's bytes, where no pointer may point, but a
// prefetch never faults. Checking each lane's end cost more than the few
// lines fetched past it, which for texts kept one after another are the
// next texts' anyway.
struct lane_prefetch {
  const unsigned char* const* blocks;
  std::size_t ahead_bytes;

  [[gnu::always_inline]] void fetch(std::size_t l) const {
    prefetch(reinterpret_cast<const unsigned char*>(  // NOLINT(*-int-to-ptr)
        reinterpret_cast<std::uintptr_t>(blocks[l]) + ahead_bytes));
  }
};

// Lane l's block ahead is asked for at step l * 64 / lanes, so that the
// requests are spread over the block rather than queued at once.
template <std::size_t i, std::size_t lanes>
[[gnu::always_inline]] inline void prefetch_at_step(const lane_prefetch& p) {
  constexpr std::size_t l = (i * lanes + 63) / 64;
  if constexpr (l < lanes && l * 64 / lanes == i) {
    p.fetch(l);
  }
}

// Where the next block's message words go while the current block runs,
// on paths that put them in lane order ahead (ops::transpose_ahead): the
// transposes then fill the units that the steps' chains leave idle,
// instead of running alone between blocks.
template <class ops>
struct message_ahead {
  const unsigned char* const* blocks;
  std::size_t offset;  // of the next block; none when more is false
  bool more;
  typename ops::word (*x)[16];
};

// Group g's next block is put in lane order a little after step
// g * 64 / groups, so that the groups' transposes are spread over the block.
template <class ops, std::size_t i, std::size_t groups>
[[gnu::always_inline]] inline void transpose_at_step(
    const message_ahead<ops>& m) {
  constexpr std::size_t spacing = 64 / groups;
  if constexpr (i % spacing == spacing / 2 && i / spacing < groups) {
    constexpr std::size_t g = i / spacing;
    if (m.more) {
      ops::load_message(m.blocks + g * ops::width, m.offset, m.x[g]);
    }
  }
}

// What a block of the lanes reads while it runs (see compress): each lane's
// line some blocks ahead, and the next block's words.
template <class ops>
struct reading_ahead {
  lane_prefetch lines;
  message_ahead<ops> next;
};

// For a block whose words were made some other way, with nothing after it
// (see lanes::digest_short_batch).
struct nothing_ahead {};

template <class ops, std::size_t i, std::size_t groups, class ahead_type,
          std::size_t... g>
[[gnu::always_inline]] inline void step_in_every_group(
    typename ops::word (&v)[groups][4], const typename ops::word (*x)[16],
    typename ops::word (&sums)[groups], const ahead_type& ahead,
    std::index_sequence<g...> /*groups*/) {
  constexpr bool reads_ahead = !std::is_same_v<ahead_type, nothing_ahead>;
  if constexpr (reads_ahead) {
    prefetch_at_step<i, groups * ops::width>(ahead.lines);
  }
  if constexpr (requires { requires ops::transpose_ahead; }) {
    if constexpr (reads_ahead) {
      transpose_at_step<ops, i, groups>(ahead.next);
    }
    const typename ops::word next_k =
        ops::constant_from_memory(step_constants[i + 1 < 64 ? i + 1 : i]);
    (step_in_group_summed<ops, i, g, groups>(v, x, sums, next_k), ...);
  } else {
    (step_in_group<ops, i, g, groups>(v, x), ...);
  }
}

template <class ops, std::size_t groups, class ahead_type, std::size_t... i>
[[gnu::always_inline]] inline void all_steps(
    typename ops::word (&v)[groups][4], const typename ops::word (*x)[16],
    typename ops::word (&sums)[groups], const ahead_type& ahead,
    std::index_sequence<i...> /*steps*/) {
  (step_in_every_group<ops, i, groups>(v, x, sums, ahead,
                                       std::make_index_sequence<groups>{}),
   ...);
}

// The first step's sums, on paths that make each step's sum ahead.
template <class ops, std::size_t groups, std::size_t... g>
[[gnu::always_inline]] inline void sums_of_first_step(
    const typename ops::word (&v)[groups][4], const typename ops::word (*x)[16],
    typename ops::word (&sums)[groups], std::index_sequence<g...> /*groups*/) {
  if constexpr (requires { requires ops::transpose_ahead; }) {
    const typename ops::word k = ops::constant_from_memory(step_constants[0]);
    ((sums[g] = sum_of_step<ops, 0, g, groups>(v, x, k)), ...);
  }
}

// On AArch64 the loops over groups around the steps are unrolled, so that a
// block is one run of straight code, which the compiler schedules as a
// whole and llvm-mca can estimate (bench/aarch64_estimate.sh). On x86 GCC
// keeps them: unrolled, the AVX-512 lanes ran 7 to 10% slower on 1 KiB
// texts on Zen 5. The estimate script defines PMD5_UNROLL_GROUPS to unroll
// them on x86 too, to count a block's instructions in one run of code.
#if !defined(PMD5_UNROLL_GROUPS)
#if defined(__aarch64__)
#define PMD5_UNROLL_GROUPS _Pragma("GCC unroll 8")
#else
#define PMD5_UNROLL_GROUPS
#endif
#endif

// Puts the block at offset of every lane of every group in lane order.
template <class ops, std::size_t groups>
[[gnu::always_inline]] inline void load_messages(
    const unsigned char* const* blocks, std::size_t offset,
    typename ops::word (*x)[16]) {
  PMD5_UNROLL_GROUPS
  for (std::size_t g = 0; g < groups; ++g) {
    ops::load_message(blocks + g * ops::width, offset, x[g]);
  }
}

// One block in every lane of every group, from its words in lane order at
// x: the 64 steps, then the words the block started from added back. ahead
// is a reading_ahead, or nothing_ahead.
template <class ops, std::size_t groups, class ahead_type>
[[gnu::always_inline]] inline void block_from_words(
    typename ops::word (&v)[groups][4], const typename ops::word (*x)[16],
    const ahead_type& ahead) {
  using word = typename ops::word;
  word start[groups][4];
  PMD5_UNROLL_GROUPS
  for (std::size_t g = 0; g < groups; ++g) {
    PMD5_UNROLL_GROUPS
    for (std::size_t w = 0; w < 4; ++w) {
      start[g][w] = v[g][w];
    }
  }
  word sums[groups];
  sums_of_first_step<ops>(v, x, sums, std::make_index_sequence<groups>{});
  all_steps<ops, groups>(v, x, sums, ahead, std::make_index_sequence<64>{});
  PMD5_UNROLL_GROUPS
  for (std::size_t g = 0; g < groups; ++g) {
    PMD5_UNROLL_GROUPS
    for (std::size_t w = 0; w < 4; ++w) {
      v[g][w] = ops::add(v[g][w], start[g][w]);
    }
  }
}

// Runs count blocks through each of groups * ops::width lanes: block j of
// lane l starts at blocks[l] + 64 * j.
//
// Each lane reads a place of its own, more places than the hardware's
// prefetchers follow, so every lane's block ops::prefetch_blocks ahead is
// asked for in turn.
template <class ops, std::size_t groups>
void compress(std::uint32_t* state, const unsigned char* const* blocks,
              std::size_t count) {
  using word = typename ops::word;
  word v[groups][4];
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t w = 0; w < 4; ++w) {
      v[g][w] = ops::load_state(state + (g * 4 + w) * ops::width);
    }
  }
  // Two buffers of message words, the current block's and the next's.
  // Reached through registers that the compiler cannot see into, so that
  // every word is at a short offset from one of them rather than at a
  // long one from the stack pointer: a shorter instruction for each step.
  word message[2][groups][16];
  word(*x)[16] = message[0];
  word(*ahead)[16] = message[1];
  constexpr bool transpose_ahead = requires { requires ops::transpose_ahead; };
  if constexpr (transpose_ahead) {
    asm("" : "+r"(x), "+r"(ahead));
    if (count != 0) {
      load_messages<ops, groups>(blocks, 0, x);
    }
  }
  for (std::size_t j = 0; j < count; ++j) {
    const reading_ahead<ops> reads{
        {blocks, block_size * (j + ops::prefetch_blocks)},
        {blocks, block_size * (j + 1), j + 1 < count, ahead}};
    if constexpr (!transpose_ahead) {
      load_messages<ops, groups>(blocks, block_size * j, x);
    }
    block_from_words<ops, groups>(v, x, reads);
    if constexpr (transpose_ahead) {
      word(*done)[16] = x;
      x = ahead;
      ahead = done;
    }
  }
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t w = 0; w < 4; ++w) {
      ops::store_state(state + (g * 4 + w) * ops::width, v[g][w]);
    }
  }
}

// "name (GxW)", the path's name with its groups in flight and lanes to a
// register, as pmd5_engine gives it; made at compile time, so that the
// numbers are those the path runs.
template <class ops, std::size_t groups, std::size_t n>
constexpr auto shape_name(const char (&name)[n]) {
  static_assert(groups < 10 && ops::width < 100);
  std::array<char, n + 8> text{};
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    text[at++] = name[i];
  }
  text[at++] = ' ';
  text[at++] = '(';
  text[at++] = static_cast<char>('0' + groups);
  text[at++] = 'x';
  if constexpr (ops::width >= 10) {
    text[at++] = static_cast<char>('0' + ops::width / 10);
  }
  text[at++] = static_cast<char>('0' + ops::width % 10);
  text[at++] = ')';
  return text;
}

// compress for 1 to max_groups groups, at index groups - 1. State layout: the
// chaining word w (A, B, C, D) of lane g * width + i is
// state[(g * 4 + w) * width + i], so one group's word is one vector.
template <class ops, std::size_t... g>
constexpr auto make_compress_table(std::index_sequence<g...> /*groups*/) {
  using compress_fn =
      void (*)(std::uint32_t*, const unsigned char* const*, std::size_t);
  return std::array<compress_fn, sizeof...(g)>{compress<ops, g + 1>...};
}

template <class ops, std::size_t max_groups>
inline constexpr auto compress_table =
    make_compress_table<ops>(std::make_index_sequence<max_groups>{});

}  // namespace pmd5::lanes
