// The many-text lanes in portable C++: a few scalar streams interleaved, so
// that the CPU's scalar units work on several independent chains at once.
// Words are decoded little-endian byte by byte, whatever the host's order.
#include <bit>

#include "digest/md5_lanes_scheduler.h"

namespace pmd5 {
namespace {

using u32 = std::uint32_t;

struct scalar_ops {
  using word = u32;
  static constexpr std::size_t width = 1;

  static word add(word a, word b) { return a + b; }
  static word constant(u32 k) { return k; }
  template <int s>
  static word rotl(word v) {
    return std::rotl(v, s);
  }
  // Keeps the compiler from reassociating a sum across this point.
  static word settle(word v) {
#if defined(__GNUC__)
    asm("" : "+r"(v));
#endif
    return v;
  }
  template <lanes::mix m>
  static word mix_of(word b, word c, word d) {
    if constexpr (m == lanes::mix::f) {
      return d ^ (b & (c ^ d));
    } else if constexpr (m == lanes::mix::g) {
      return (b & d) | (c & ~d);
    } else if constexpr (m == lanes::mix::h) {
      return b ^ c ^ d;
    } else {
      return c ^ (b | ~d);
    }
  }

  // How far ahead each lane's blocks are fetched (see lanes::compress).
  // Three streams are few enough for the hardware's prefetchers to follow;
  // what helps is fetching the texts about to start.
  static constexpr std::size_t prefetch_blocks = 2;

  static word load_state(const u32* state) { return *state; }
  static void store_state(u32* state, word v) { *state = v; }
  [[gnu::always_inline]] static void load_message(
      const unsigned char* const* blocks, std::size_t offset, word (&x)[16]) {
    decode_words(blocks[0] + offset, x, 16);
  }
};

// Streams interleaved: as many as the general registers hold, with the
// message words and the addresses. AArch64 has 31 of them against x86-64's
// 15; there llvm-mca finds four streams 3 to 4% faster than three, and more
// no faster (bench/aarch64_estimate.sh).
#if defined(__aarch64__)
constexpr std::size_t streams = 4;
#else
constexpr std::size_t streams = 3;
#endif
constexpr auto streams_name =
    lanes::shape_name<scalar_ops, streams>("portable");

template <class work_type>
using scalar_engine = lanes::engine<scalar_ops, streams, work_type>;

// Interleaved while two or more lanes are busy; the last item runs on the
// single-stream path, which is faster alone.
template <class work_type>
void finish_engine(scalar_engine<work_type>& e) {
  lanes::run_engine(e, 1);
  if (e.busy == 1) {
    md5_context context;
    for (std::size_t w = 0; w < 4; ++w) {
      context.state[w] = e.words(0)[w];
    }
    const md5_lane& lane = e.lanes[0];
    md5_transform_blocks(context, lane.cursor, lane.blocks_left);
    md5_transform_blocks(context, lane.then, lane.then_blocks);
    md5_lane_result<1>(lane, context.state);
  }
}

template <class work_type>
void run_on_streams(const work_type& work) {
  if (work.count == 0) {
    return;
  }
  scalar_engine<work_type> e;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  lanes::start_engine<scalar_ops>(e, work);
  finish_engine(e);
}

void digest_many(const md5_text* texts, std::size_t count,
                 unsigned char* digests) {
  run_on_streams(lanes::text_work{texts, count, 0, digests, 0});
}

void update_many(const md5_piece* pieces, std::size_t count) {
  run_on_streams(lanes::piece_work{pieces, count, 0});
}

}  // namespace

void md5_lanes_finish(const md5_lane_state* lanes, std::size_t count) {
  // Nothing is left to start: the lanes carry where their results go.
  scalar_engine<lanes::text_work>
      e;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  e.work = {nullptr, 0, 0, nullptr, 0};
  e.busy = count;
  e.run = SIZE_MAX;
  for (std::size_t l = 0; l < count; ++l) {
    e.lanes[l] = lanes[l].lane;
    for (std::size_t w = 0; w < 4; ++w) {
      e.words(l)[w] = lanes[l].state[w];
    }
    lanes::schedule_lane(e, l);
  }
  finish_engine(e);
}

const md5_lanes_functions md5_lanes_portable = {digest_many, update_many,
                                                streams_name.data()};

}  // namespace pmd5
