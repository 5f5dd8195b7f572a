/*
 * Finished results wait in a ring of window slots until their turn, and the thread that fills the
 * gap hands on the whole ready run. start_turns comes first, before other threads use the struct,
 * as it takes no lock.
 */
#include "common/ordered_output.h"

namespace pmd5 {

void start_turns(ordered_turns& turns, std::size_t window) {
  turns.turn = 0;
  turns.window = window;
  turns.finished = std::make_unique<void*[]>(window);
}

bool has_room(ordered_turns& turns, std::size_t number) {
  const std::lock_guard<std::mutex> lock(turns.mutex);
  return number - turns.turn < turns.window;
}

std::unique_lock<std::mutex> wait_for_room(ordered_turns& turns,
                                           std::size_t number) {
  std::unique_lock<std::mutex> lock(turns.mutex);
  turns.turn_changed.wait(lock,
                          [&] { return number - turns.turn < turns.window; });
  return lock;
}

std::unique_lock<std::mutex> wait_for_turn(ordered_turns& turns,
                                           std::size_t number) {
  std::unique_lock<std::mutex> lock(turns.mutex);
  turns.turn_changed.wait(lock, [&] { return turns.turn == number; });
  return lock;
}

void finish_in_turn(ordered_turns& turns, std::size_t number, void* result,
                    void (*hand_on)(void* context, void* result),
                    void* context) {
  const std::lock_guard<std::mutex> lock(turns.mutex);
  // Numbers within one window never share a slot: with window 4 and turn 5, numbers 5 to 8 take
  // slots 1, 2, 3 and 0.
  turns.finished[number % turns.window] = result;
  const std::size_t first_turn = turns.turn;
  for (;;) {
    void*& next = turns.finished[turns.turn % turns.window];
    // Null marks an unfinished number, so a result must not be null.
    if (next == nullptr) {
      break;
    }
    void* const ready = next;
    next = nullptr;
    ++turns.turn;
    hand_on(context, ready);
  }
  if (turns.turn != first_turn) {
    // Waiters may want different numbers, so all must wake.
    turns.turn_changed.notify_all();
  }
}

}  // namespace pmd5
