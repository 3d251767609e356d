#include "vessik/base/engine_state.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vessik::base {

namespace {

// More than the engine's modules have States; a State type past it is a fault of the build.
constexpr std::size_t kSlotCount = 256;

std::atomic<std::size_t> next_index{0};

// The slots in the order they were made, for the owner's destruction in reverse order.
struct Order {
  std::mutex mutex;
  std::array<std::size_t, kSlotCount> indices{};
  std::size_t count = 0;
};

Order& order() {
  static Order value;
  return value;
}

}  // namespace

EngineState::EngineState() : slots_(new Slot[kSlotCount]) {}

// Made once and never destroyed: see the header.
EngineState* EngineState::make_one() { return new EngineState(); }

EngineState::~EngineState() {
  Order& made = order();
  for (std::size_t i = made.count; i-- > 0;) {
    Slot& slot = slots_[made.indices[i]];
    slot.destroy(slot.object.exchange(nullptr));
  }
  delete[] slots_;
}

void* EngineState::make(std::size_t index, void* (*create)(), void (*destroy)(void*)) {
  // Made outside any lock, so that no thread waits for another's State while it holds the
  // interpreter lock. Of two threads that make the same slot at once, the first to store it wins.
  void* made = create();
  void* expected = nullptr;
  Slot& slot = slots_[index];
  if (!slot.object.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    destroy(made);
    return expected;
  }
  slot.destroy = destroy;
  Order& sequence = order();
  std::lock_guard<std::mutex> hold(sequence.mutex);
  sequence.indices[sequence.count++] = index;
  return made;
}

namespace engine_state_detail {

std::size_t new_index() {
  std::size_t index = next_index.fetch_add(1);
  if (index >= kSlotCount) {
    std::fputs("tovarin: more engine module states than the engine state has slots\n", stderr);
    std::abort();
  }
  return index;
}

}  // namespace engine_state_detail

}  // namespace vessik::base
