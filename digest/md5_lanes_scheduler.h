// The lane scheduler: hands texts to lanes, refills a lane as soon as its
// text is done, and builds each text's last block or two (padding and length,
// RFC 1321 sections 3.1 and 3.2) in scratch space of the lane's own. Whole
// blocks are read where the caller keeps them.
//
// Each lane path instantiates it with its own operations, so the width is a
// constant and the tail is built with the path's instructions: with texts of
// a few dozen bytes, this bookkeeping costs as much as the compression.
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

inline constexpr std::size_t block_size = 64;

template <class ops, std::size_t max_groups>
struct engine {
  static constexpr std::size_t lane_count = ops::width * max_groups;
  // One group's word is one vector, aligned as one.
  alignas(4 * ops::width) std::uint32_t state[4 * lane_count];
  unsigned char scratch[lane_count][2 * block_size];
  const unsigned char* blocks[lane_count];
  md5_lane lanes[lane_count];
  std::size_t finished[lane_count];
  const md5_text* texts;
  std::size_t count;
  std::size_t next;  // the first text not yet started
  std::size_t busy;  // busy lanes are [0, busy)
  unsigned char* digests;

  std::uint32_t& word(std::size_t l, std::size_t w) {
    return state[((l / ops::width) * 4 + w) * ops::width + l % ops::width];
  }
};

// The bytes after the last whole block, the 0x80 and zeros of the padding,
// and the message's length in bits, modulo 2^64, low byte first: one block,
// or two when fewer than 9 bytes are left for the padding and length. Built
// without branches, which texts of random sizes could not predict: both
// blocks are cleared whether or not the second is used.
template <class ops>
std::size_t build_tail(unsigned char* tail, const md5_text& text) {
  const std::size_t rest = text.size % block_size;
  const std::size_t tail_blocks = rest < 56 ? 1 : 2;
  ops::copy_partial_block(tail, text.bytes + (text.size - rest), rest);
  std::memset(tail + block_size, 0, block_size);
  tail[rest] = 0x80;
  store_le64(tail + tail_blocks * block_size - 8,
             static_cast<std::uint64_t>(text.size) << 3);
  return tail_blocks;
}

template <class ops, std::size_t max_groups>
void start_text(engine<ops, max_groups>& e, std::size_t l) {
  const std::size_t index = e.next++;
  const md5_text text = e.texts[index];
  md5_lane& lane = e.lanes[l];
  const std::size_t whole_blocks = text.size / block_size;
  const std::size_t tail_blocks = build_tail<ops>(lane.tail, text);
  const bool has_whole = whole_blocks != 0;
  lane.text = index;
  lane.cursor = has_whole ? text.bytes : lane.tail;
  lane.blocks_left = has_whole ? whole_blocks : tail_blocks;
  lane.tail_blocks = has_whole ? tail_blocks : 0;
  std::uint32_t words[4];
  md5_initial_state(text.parameter, words);
  for (std::size_t w = 0; w < 4; ++w) {
    e.word(l, w) = words[w];
  }
}

template <class ops, std::size_t max_groups>
void finish_text(engine<ops, max_groups>& e, std::size_t l) {
  unsigned char* digest = e.digests + 16 * e.lanes[l].text;
  for (std::size_t w = 0; w < 4; ++w) {
    store_le32(digest + 4 * w, e.word(l, w));
  }
}

// Fills lane l with the last busy lane, which has been seen to.
template <class ops, std::size_t max_groups>
void retire_lane(engine<ops, max_groups>& e, std::size_t l) {
  const std::size_t last = --e.busy;
  const md5_lane moved = e.lanes[last];
  e.lanes[last] = e.lanes[l];
  e.lanes[l] = moved;
  for (std::size_t w = 0; w < 4; ++w) {
    e.word(l, w) = e.word(last, w);
  }
}

template <class ops, std::size_t max_groups>
void start_engine(engine<ops, max_groups>& e, const md5_text* texts,
                  std::size_t count,
                  unsigned char* digests) {  // NOLINT(*-non-const-parameter)
  e.texts = texts;
  e.count = count;
  e.next = 0;
  e.busy = 0;
  e.digests = digests;
  for (std::size_t l = 0; l < e.lane_count; ++l) {
    e.lanes[l].tail = e.scratch[l];
  }
  for (; e.busy < e.lane_count && e.next < count; ++e.busy) {
    start_text(e, e.busy);
  }
}

// Moves every busy lane on by done blocks and collects the lanes whose texts
// are finished, top down, without branches. Returns how many finished.
template <class ops, std::size_t max_groups>
std::size_t advance_lanes(engine<ops, max_groups>& e, std::size_t done) {
  std::size_t finished_count = 0;
  for (std::size_t l = e.busy; l-- != 0;) {
    md5_lane& lane = e.lanes[l];
    lane.cursor += done * block_size;
    lane.blocks_left -= done;
    const bool to_tail = lane.blocks_left == 0;
    lane.cursor = to_tail ? lane.tail : lane.cursor;
    lane.blocks_left = to_tail ? lane.tail_blocks : lane.blocks_left;
    lane.tail_blocks = to_tail ? 0 : lane.tail_blocks;
    e.finished[finished_count] = l;
    finished_count += lane.blocks_left == 0 ? 1 : 0;
  }
  return finished_count;
}

// Writes the finished texts' digests and gives their lanes new texts, or
// retires them. Still top down, so that a lane moved into a finished lane's
// place is busy and has been seen to.
template <class ops, std::size_t max_groups>
void refill_lanes(engine<ops, max_groups>& e, std::size_t finished_count) {
  for (std::size_t i = 0; i < finished_count; ++i) {
    const std::size_t l = e.finished[i];
    finish_text(e, l);
    if (e.next < e.count) {
      start_text(e, l);
    } else {
      retire_lane(e, l);
    }
  }
}

// Runs until every text has been started and at most stop_at lanes are
// busy.
template <class ops, std::size_t max_groups>
void run_engine(engine<ops, max_groups>& e, std::size_t stop_at) {
  constexpr std::size_t width = ops::width;
  while (e.busy > stop_at || (e.busy != 0 && e.next < e.count)) {
    // As many blocks as every busy lane can run before one needs attention.
    std::size_t run = SIZE_MAX;
    for (std::size_t l = 0; l < e.busy; ++l) {
      run = e.lanes[l].blocks_left < run ? e.lanes[l].blocks_left : run;
    }
    const std::size_t groups = (e.busy + width - 1) / width;
    for (std::size_t l = 0; l < groups * width; ++l) {
      // Idle lanes of the last group repeat lane 0's blocks, which stay
      // readable for the whole run; their results are never read.
      e.blocks[l] = e.lanes[l < e.busy ? l : 0].cursor;
    }
    compress_table<ops, max_groups>[groups - 1](e.state, e.blocks, run);
    // The finished lanes' digests are read only after all lanes are
    // advanced, once compress's vector stores of the state have left the
    // store buffer.
    refill_lanes(e, advance_lanes(e, run));
  }
}

// A few texts part-way through run faster on the portable path's interleaved
// scalar streams than on a vector group that is mostly idle.
inline constexpr std::size_t hand_over_lanes = 3;

// md5_digest_many on a vector path.
template <class ops, std::size_t max_groups>
void digest_many(const md5_text* texts, std::size_t count,
                 unsigned char* digests) {
  if (count == 0) {
    return;
  }
  // Left uninitialised: every field is written before it is read, and
  // clearing some 12 KiB would cost a short call more than its digests.
  engine<ops, max_groups> e;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  start_engine(e, texts, count, digests);
  run_engine(e, hand_over_lanes);
  md5_lane_state rest[hand_over_lanes];
  for (std::size_t l = 0; l < e.busy; ++l) {
    rest[l].lane = e.lanes[l];
    for (std::size_t w = 0; w < 4; ++w) {
      rest[l].state[w] = e.word(l, w);
    }
  }
  md5_lanes_finish(digests, rest, e.busy);
}

}  // namespace pmd5::lanes
