// Output in input order from jobs that finish in any order: each piece of
// work gets the next number when it is claimed, and what it produced is
// handed on once every lower number has been.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace pmd5 {

struct ordered_turns {
  std::mutex mutex;
  std::condition_variable turn_changed;
  std::size_t turn = 0;  // the number handed on next
  // At most this many numbers from the turn on are in flight.
  std::size_t window = 0;
  // What each finished number produced, by number modulo window.
  std::unique_ptr<void*[]> finished;
};

void start_turns(ordered_turns& turns, std::size_t window);

// Whether number is less than a window past the turn, so that it may be
// claimed without overtaking work that waits for its turn.
bool has_room(ordered_turns& turns, std::size_t number);

// Waits until number has room, and returns with the lock held.
std::unique_lock<std::mutex> wait_for_room(ordered_turns& turns,
                                           std::size_t number);

// Waits until number has the turn, and returns with the lock held.
std::unique_lock<std::mutex> wait_for_turn(ordered_turns& turns,
                                           std::size_t number);

// Records what number produced; then, if it has the turn, hands on its
// result and those of the finished numbers after it, in order, calling
// hand_on(context, result) with the lock held.
void finish_in_turn(ordered_turns& turns, std::size_t number, void* result,
                    void (*hand_on)(void* context, void* result),
                    void* context);

}  // namespace pmd5
