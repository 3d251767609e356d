#include "vessik/base/engine_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vessik::base {
namespace {

struct FirstState {
  int value = 0;
};

struct SecondState {
  std::string text = "empty";
};

// Counts its constructions and destructions: a State made by a thread that lost the race to
// store it must be freed, and only the kept one may live.
std::atomic<int> raced_made{0};
std::atomic<int> raced_freed{0};
struct RacedState {
  RacedState() { ++raced_made; }
  ~RacedState() { ++raced_freed; }
  int value = 7;
};

TEST(EngineState, EachStateTypeHasOneSlotThatStartsEmptyAndKeepsItsValues) {
  FirstState& first = engine_state<FirstState>();
  SecondState& second = engine_state<SecondState>();
  EXPECT_EQ(first.value, 0);
  EXPECT_EQ(second.text, "empty");
  first.value = 5;
  second.text = "set";
  EXPECT_EQ(&engine_state<FirstState>(), &first);
  EXPECT_EQ(engine_state<FirstState>().value, 5);
  EXPECT_EQ(engine_state<SecondState>().text, "set");
  EXPECT_NE(static_cast<void*>(&first), static_cast<void*>(&second));
}

TEST(EngineState, ThreadsThatLookUpANewStateAtOnceAllGetTheOneKept) {
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::vector<RacedState*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = &engine_state<RacedState>();
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  std::set<RacedState*> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ((*distinct.begin())->value, 7);
  EXPECT_EQ(raced_made.load() - raced_freed.load(), 1);
  // Once kept, a lookup makes nothing.
  int made = raced_made.load();
  engine_state<RacedState>();
  EXPECT_EQ(raced_made.load(), made);
}

}  // namespace
}  // namespace vessik::base
