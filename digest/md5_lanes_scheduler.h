// The lane scheduler: hands texts, or the pieces of streams, to lanes,
// refills a lane as soon as its work is done, and builds each text's last
// block or two (padding and length, RFC 1321 sections 3.1 and 3.2) and each
// piece's completed waiting block in scratch space of the lane's own. Whole
// blocks are read where the caller keeps them.
//
// Each lane path instantiates it with its own operations, so the width is a
// constant and the tail is built with the path's instructions. With texts of
// a few dozen bytes this bookkeeping costs as much as the compression, so on
// paths that can, runs of such texts skip it (digest_short_run).
//
// Every path's file is compiled for its own instruction set, so nothing here
// may be emitted as a function that two paths share, or the linker could keep
// the copy built for the wider one: every template takes the path's
// operations, whose type is private to the path's file, and the standard
// library's templates are left out.
#pragma once

#include <cstring>

#include <pmd5/md5_many.h>

#include "digest/md5_lanes.h"

namespace pmd5::lanes {

// What one call works through, in order: texts, each digested into
// digests, or pieces, each fed to its context.
struct text_work {
  const md5_text* items;
  std::size_t count;
  std::size_t next;  // the first item not yet started
  unsigned char* digests;
  // Items before this are no start of a run of short texts to divert (see
  // divert_short_runs).
  std::size_t plain_to;
};

struct piece_work {
  const md5_piece* items;
  std::size_t count;
  std::size_t next;
};

template <class ops, std::size_t max_groups, class work_type>
struct engine {
  static constexpr std::size_t width = ops::width;
  static constexpr std::size_t lane_count = ops::width * max_groups;
  // Items are fetched this far ahead of their start: about one round of
  // every lane, so that their bytes arrive while the lanes work.
  static constexpr std::size_t lookahead = lane_count < 16 ? 16 : lane_count;
  // One group's word is one vector, aligned as one.
  alignas(4 * ops::width) std::uint32_t state[4 * lane_count];
  unsigned char scratch[lane_count][2 * block_size];
  const unsigned char* blocks[lane_count];  // where each lane's run starts
  md5_lane lanes[lane_count];
  std::size_t finished[lane_count];
  work_type work;
  std::size_t busy;  // busy lanes are [0, busy)
  std::size_t run;   // blocks that every busy lane can run next

  // Lane l's chaining word w is words(l)[w * ops::width].
  std::uint32_t* words(std::size_t l) {
    return &state[(l / ops::width) * 4 * ops::width + l % ops::width];
  }
};

// The lines that a lane reads first: those of its first block, and those
// of the bytes after its last whole block, which a text's tail copies; the
// lanes' own prefetching takes over from the second block on. Without
// branches, which texts of random sizes could not predict. Always inlined:
// GCC takes a function that only prefetches for one without effects, and
// drops its calls.
[[gnu::always_inline]] inline void prefetch_start(const unsigned char* bytes,
                                                  std::size_t size) {
  if (size == 0) {
    return;
  }
  const std::size_t last = size - 1;
  prefetch(bytes);
  prefetch(bytes + (block_size < last ? block_size : last));
  prefetch(bytes + (last - last % block_size));
  prefetch(bytes + last);
}

// The first count bytes of a block, count < 64, and zeros after them:
// ops::copy_partial_block where a path has a faster way, else a clear and a
// copy. Templated on the path's operations, as everything here is.
template <class ops>
inline void copy_partial_block(unsigned char* block, const unsigned char* bytes,
                               std::size_t count) {
  if constexpr (requires { ops::copy_partial_block(block, bytes, count); }) {
    ops::copy_partial_block(block, bytes, count);
  } else {
    std::memset(block, 0, block_size);
    if (count != 0) {
      std::memcpy(block, bytes, count);
    }
  }
}

// The bytes after the last whole block, the 0x80 and zeros of the padding,
// and the message's length in bits, modulo 2^64, low byte first: one block,
// or two when fewer than 9 bytes are left for the padding and length. Built
// without branches, which texts of random sizes could not predict: both
// blocks are cleared whether or not the second is used.
template <class ops>
[[gnu::always_inline]] inline std::size_t build_tail(unsigned char* tail,
                                                     const md5_text& text) {
  const std::size_t rest = text.size % block_size;
  const std::size_t tail_blocks = rest < 56 ? 1 : 2;
  copy_partial_block<ops>(tail, text.bytes + (text.size - rest), rest);
  std::memset(tail + block_size, 0, block_size);
  tail[rest] = 0x80;
  store_le64(tail + tail_blocks * block_size - 8,
             static_cast<std::uint64_t>(text.size) << 3);
  return tail_blocks;
}

// Puts the next text in lane l: its whole blocks, then its tail.
template <class ops, class engine_type>
[[gnu::always_inline]] inline bool start_item(engine_type& e, std::size_t l,
                                              text_work& work) {
  const std::size_t index = work.next++;
  if (index + e.lookahead < work.count) {
    const md5_text& ahead = work.items[index + e.lookahead];
    prefetch_start(ahead.bytes, ahead.size);
  }
  const md5_text text = work.items[index];
  md5_lane& lane = e.lanes[l];
  const std::size_t whole_blocks = text.size / block_size;
  const std::size_t tail_blocks = build_tail<ops>(lane.scratch, text);
  const bool has_whole = whole_blocks != 0;
  lane.cursor = has_whole ? text.bytes : lane.scratch;
  lane.blocks_left = has_whole ? whole_blocks : tail_blocks;
  lane.then = lane.scratch;
  lane.then_blocks = has_whole ? tail_blocks : 0;
  lane.digest = work.digests + 16 * index;
  lane.context = nullptr;
  std::uint32_t initial[4];
  md5_initial_state(text.parameter, initial);
  std::uint32_t* words = e.words(l);
  for (std::size_t w = 0; w < 4; ++w) {
    words[w * ops::width] = initial[w];
  }
  return true;
}

// Feeds the next piece to its context, as md5_update would: the length
// first; then bytes that complete the waiting block make a block in
// scratch, the piece's whole blocks follow where they are, and the rest
// waits in the context's buffer, which is free once the waiting block is
// copied. A piece that completes no block needs no lane: false.
template <class ops, class engine_type>
bool start_item(engine_type& e, std::size_t l, piece_work& work) {
  const std::size_t index = work.next++;
  if (index + e.lookahead < work.count) {
    const md5_piece& ahead = work.items[index + e.lookahead];
    prefetch(reinterpret_cast<const unsigned char*>(ahead.context));
    prefetch_start(ahead.bytes, ahead.size);
  }
  const md5_piece piece = work.items[index];
  md5_context& context = *piece.context;
  const std::size_t waiting = md5_waiting_bytes(context);
  md5_count_bytes(context, piece.size);
  if (piece.size < block_size - waiting) {
    if (piece.size != 0) {
      std::memcpy(context.buffer + waiting, piece.bytes, piece.size);
    }
    return false;
  }
  md5_lane& lane = e.lanes[l];
  const std::size_t completing = waiting == 0 ? 0 : block_size - waiting;
  const unsigned char* whole = piece.bytes + completing;
  const std::size_t whole_blocks = (piece.size - completing) / block_size;
  const std::size_t rest = (piece.size - completing) % block_size;
  if (waiting != 0) {
    std::memcpy(lane.scratch, context.buffer, waiting);
    std::memcpy(lane.scratch + waiting, piece.bytes, completing);
  }
  std::memcpy(context.buffer, whole + whole_blocks * block_size, rest);
  lane.cursor = waiting != 0 ? lane.scratch : whole;
  lane.blocks_left = waiting != 0 ? 1 : whole_blocks;
  lane.then = whole;
  lane.then_blocks = waiting != 0 ? whole_blocks : 0;
  lane.digest = nullptr;
  lane.context = &context;
  std::uint32_t* words = e.words(l);
  for (std::size_t w = 0; w < 4; ++w) {
    words[w * ops::width] = context.state[w];
  }
  return true;
}

// Texts of at most short_text_size bytes take one block or two with their
// padding and length. On paths that lay such texts out in lane order
// straight from the caller's bytes (ops::lay_out_short_texts), they skip
// the scheduler: no tail in scratch space, no lane to move on or refill.
inline constexpr std::size_t short_text_size = 2 * block_size - 9;
// Texts of at most this many bytes take one block.
inline constexpr std::size_t one_block_text_size = block_size - 9;

// Every lane's starting words, from its text's parameter: the
// standard words plus the parameter times the multipliers, for all lanes
// at once.
template <class ops>
[[gnu::always_inline]] inline void starting_words(
    const std::uint32_t* parameters, typename ops::word (&start)[4]) {
  const typename ops::word parameter_words = ops::load_state(parameters);
  for (std::size_t w = 0; w < 4; ++w) {
    start[w] =
        ops::add(ops::constant_from_memory(standard_state[w]),
                 ops::multiply(parameter_words,
                               ops::constant_from_memory(init_multipliers[w])));
  }
}

// Texts of a short run that take the same number of blocks, up to a full
// batch of every group's lanes: positions in the run.
template <class ops, std::size_t groups>
struct short_batch {
  std::size_t order[groups * ops::width];
  std::size_t count;
};

// Digests batch.count texts of run, each of at most short_text_size bytes
// and blocks blocks or fewer, in every group's lanes; lanes past the count
// repeat the batch's first text, and their results are not written.
template <class ops, std::size_t groups, std::size_t blocks>
void digest_short_batch(const md5_text* run,
                        const short_batch<ops, groups>& batch,
                        unsigned char* digests) {
  using word = typename ops::word;
  word message[2][groups][16];
  word v[groups][4];
  word one_block[groups];
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = g * ops::width;
    const std::size_t filled = batch.count > first ? batch.count - first : 0;
    ops::template lay_out_short_texts<blocks>(
        run, batch.order + first, filled < ops::width ? filled : ops::width,
        batch.order[0], message[0][g], message[1][g], v[g], one_block[g]);
  }
  block_from_words<ops, groups>(v, message[0], nothing_ahead{});
  if constexpr (blocks == 2) {
    word after_one[groups][4];
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t w = 0; w < 4; ++w) {
        after_one[g][w] = v[g][w];
      }
    }
    block_from_words<ops, groups>(v, message[1], nothing_ahead{});
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t w = 0; w < 4; ++w) {
        v[g][w] = ops::select(one_block[g], after_one[g][w], v[g][w]);
      }
    }
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = g * ops::width;
    if (batch.count > first) {
      const std::size_t left = batch.count - first;
      ops::write_digests(v[g], batch.order + first,
                         left < ops::width ? left : ops::width, digests);
    }
  }
}

// The lines of the first and last bytes of a text of at most
// short_text_size bytes, without a branch: all its lines but, for some
// texts over 64 bytes, one between them. The last byte's address is formed
// as an integer, as lane_prefetch's are: an empty text's may lie outside
// its bytes.
[[gnu::always_inline]] inline void prefetch_short_text(const md5_text& text) {
  const std::size_t last = text.size != 0 ? text.size - 1 : 0;
  prefetch(text.bytes);
  prefetch(reinterpret_cast<const unsigned char*>(  // NOLINT(*-int-to-ptr)
      reinterpret_cast<std::uintptr_t>(text.bytes) + last));
}

// A run of short texts, sorted by the blocks they take into two batches,
// each digested when full and at the end.
template <class ops, std::size_t groups>
void digest_short_run(const md5_text* run, std::size_t count,
                      unsigned char* digests) {
  constexpr std::size_t full = groups * ops::width;
  short_batch<ops, groups> one{{}, 0};
  short_batch<ops, groups> two{{}, 0};
  for (std::size_t i = 0; i < count; ++i) {
    // About two batches ahead, since batches of the two kinds alternate.
    if (i + 2 * full < count) {
      prefetch_short_text(run[i + 2 * full]);
    }
    // Written to both, counted in one: sizes in random order would make a
    // branch here a coin toss.
    const bool needs_two = run[i].size > one_block_text_size;
    one.order[one.count] = i;
    two.order[two.count] = i;
    one.count += needs_two ? 0 : 1;
    two.count += needs_two ? 1 : 0;
    if (one.count == full) {
      digest_short_batch<ops, groups, 1>(run, one, digests);
      one.count = 0;
    }
    if (two.count == full) {
      digest_short_batch<ops, groups, 2>(run, two, digests);
      two.count = 0;
    }
  }
  if (one.count != 0) {
    digest_short_batch<ops, groups, 1>(run, one, digests);
  }
  if (two.count != 0) {
    digest_short_batch<ops, groups, 2>(run, two, digests);
  }
}

// On paths with a short-text path, a run of at least a full set of lanes'
// short texts that starts at the next item is digested there at once, and
// the lanes go on after it; the long texts around it keep their lanes. A
// shorter run is looked at once.
template <class ops, class engine_type>
[[gnu::always_inline]] inline void divert_short_runs(text_work& work) {
  if constexpr (requires { &ops::template lay_out_short_texts<1>; }) {
    constexpr std::size_t groups = engine_type::lane_count / ops::width;
    while (work.next >= work.plain_to && work.next < work.count &&
           work.items[work.next].size <= short_text_size) {
      std::size_t end = work.next + 1;
      while (end < work.count && work.items[end].size <= short_text_size) {
        ++end;
      }
      if (end - work.next < engine_type::lane_count) {
        work.plain_to = end;
        return;
      }
      digest_short_run<ops, groups>(work.items + work.next, end - work.next,
                                    work.digests + 16 * work.next);
      work.next = end;
    }
  }
}

template <class ops, class engine_type>
[[gnu::always_inline]] inline void divert_short_runs(piece_work& /*work*/) {}

// Puts the next item that needs blocks run in lane l; false when none is
// left.
template <class ops, class engine_type>
[[gnu::always_inline]] inline bool start_next(engine_type& e, std::size_t l) {
  while (true) {
    divert_short_runs<ops, engine_type>(e.work);
    if (e.work.next == e.work.count) {
      return false;
    }
    if (start_item<ops>(e, l, e.work)) {
      return true;
    }
  }
}

template <class engine_type>
[[gnu::always_inline]] inline void finish_lane(engine_type& e, std::size_t l) {
  md5_lane_result<engine_type::width>(e.lanes[l], e.words(l));
}

// Takes lane l's next blocks into the next run, which must not outlast its
// work.
template <class engine_type>
[[gnu::always_inline]] inline void schedule_lane(engine_type& e,
                                                 std::size_t l) {
  const md5_lane& lane = e.lanes[l];
  e.blocks[l] = lane.cursor;
  e.run = lane.blocks_left < e.run ? lane.blocks_left : e.run;
}

// Fills lane l with the last busy lane, which has been seen to and is in the
// next run already.
template <class engine_type>
void retire_lane(engine_type& e, std::size_t l) {
  const std::size_t last = --e.busy;
  const md5_lane moved = e.lanes[last];
  e.lanes[last] = e.lanes[l];
  e.lanes[l] = moved;
  e.blocks[l] = moved.cursor;
  std::uint32_t* words = e.words(l);
  const std::uint32_t* last_words = e.words(last);
  for (std::size_t w = 0; w < 4; ++w) {
    words[w * engine_type::width] = last_words[w * engine_type::width];
  }
}

template <class ops, class engine_type, class work_type>
void start_engine(engine_type& e, const work_type& work) {
  e.work = work;
  e.busy = 0;
  e.run = SIZE_MAX;
  for (std::size_t l = 0; l < e.lane_count; ++l) {
    e.lanes[l].scratch = e.scratch[l];
  }
  for (; e.busy < e.lane_count && start_next<ops>(e, e.busy); ++e.busy) {
    schedule_lane(e, e.busy);
  }
}

// Moves every busy lane on by done blocks, takes the lanes with work left
// into the next run and collects the others, top down, without branches.
// Returns how many finished.
template <class engine_type>
std::size_t advance_lanes(engine_type& e, std::size_t done) {
  std::size_t finished_count = 0;
  e.run = SIZE_MAX;
  for (std::size_t l = e.busy; l-- != 0;) {
    md5_lane& lane = e.lanes[l];
    lane.cursor += done * block_size;
    lane.blocks_left -= done;
    const bool to_then = lane.blocks_left == 0;
    lane.cursor = to_then ? lane.then : lane.cursor;
    lane.blocks_left = to_then ? lane.then_blocks : lane.blocks_left;
    lane.then_blocks = to_then ? 0 : lane.then_blocks;
    const bool finished = lane.blocks_left == 0;
    e.blocks[l] = lane.cursor;
    const std::size_t left = finished ? SIZE_MAX : lane.blocks_left;
    e.run = left < e.run ? left : e.run;
    e.finished[finished_count] = l;
    finished_count += finished ? 1 : 0;
  }
  return finished_count;
}

// Leaves the finished lanes' results and gives their lanes new work, or
// retires them. Still top down, so that a lane moved into a finished lane's
// place is busy and has been seen to.
template <class ops, class engine_type>
void refill_lanes(engine_type& e, std::size_t finished_count) {
  for (std::size_t i = 0; i < finished_count; ++i) {
    const std::size_t l = e.finished[i];
    finish_lane(e, l);
    if (start_next<ops>(e, l)) {
      schedule_lane(e, l);
    } else {
      retire_lane(e, l);
    }
  }
}

// Runs until every item has been started and at most stop_at lanes are
// busy.
template <class ops, std::size_t max_groups, class work_type>
void run_engine(engine<ops, max_groups, work_type>& e, std::size_t stop_at) {
  constexpr std::size_t width = ops::width;
  while (e.busy > stop_at || (e.busy != 0 && e.work.next < e.work.count)) {
    const std::size_t groups = (e.busy + width - 1) / width;
    for (std::size_t l = e.busy; l < groups * width; ++l) {
      // Idle lanes of the last group repeat lane 0's blocks, which stay
      // readable for the whole run; their results are never read.
      e.blocks[l] = e.blocks[0];
    }
    compress_table<ops, max_groups>[groups - 1](e.state, e.blocks, e.run);
    // The finished lanes' results are read only after all lanes are
    // advanced, once compress's vector stores of the state have left the
    // store buffer.
    refill_lanes<ops>(e, advance_lanes(e, e.run));
  }
}

// A few items part-way through run faster on the portable path's
// interleaved scalar streams than on a vector group that is mostly idle.
inline constexpr std::size_t hand_over_lanes = 3;

// Runs the work on a vector path.
template <class ops, std::size_t max_groups, class work_type>
void run_on_vectors(const work_type& work) {
  if (work.count == 0) {
    return;
  }
  // Left uninitialised: every field is written before it is read, and
  // clearing some 14 KiB would cost a short call more than its digests.
  engine<ops, max_groups, work_type>
      e;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  start_engine<ops>(e, work);
  run_engine(e, hand_over_lanes);
  md5_lane_state rest[hand_over_lanes];
  for (std::size_t l = 0; l < e.busy; ++l) {
    rest[l].lane = e.lanes[l];
    const std::uint32_t* words = e.words(l);
    for (std::size_t w = 0; w < 4; ++w) {
      rest[l].state[w] = words[w * ops::width];
    }
  }
  md5_lanes_finish(rest, e.busy);
}

template <class ops, std::size_t max_groups>
void digest_many(const md5_text* texts, std::size_t count,
                 unsigned char* digests) {
  run_on_vectors<ops, max_groups>(text_work{texts, count, 0, digests, 0});
}

template <class ops, std::size_t max_groups>
void update_many(const md5_piece* pieces, std::size_t count) {
  run_on_vectors<ops, max_groups>(piece_work{pieces, count, 0});
}

}  // namespace pmd5::lanes
