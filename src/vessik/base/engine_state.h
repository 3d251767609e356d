// The engine's state: one object that holds the State of every engine module, each in a slot of
// its own. The top module makes it when the engine is first imported (module_map.cpp) and holds
// it as `tovarin.vessik._engine_state`; a module reaches its own State through a typed lookup:
//   namespace detail {
//   State& state() { return base::engine_state<State>(); }
//   }
// A slot is made at its first lookup, which for a module of the map is its init: so the slots are
// made in the map's order, and a group's at its first use. A slot is type-erased and keyed by an
// index per State type, so no file needs to see another module's State.
//
// The engine state and its slots live to the end of the process: daemon threads (the event
// worker, the observer) may use them until then, and no Python object they hold may be released
// after the interpreter finalised. A second initialisation of the engine (an import tried again
// after a failure) finds the same engine state, with the classes that the first one made.
#pragma once

#include <atomic>
#include <cstddef>

namespace vessik::base {

class EngineState {
 public:
  // The one engine state, made at the first call.
  static EngineState& get() {
    static EngineState* const one = make_one();
    return *one;
  }

  // The object in slot `index`, or null while it is not made.
  void* find(std::size_t index) const {
    return slots_[index].object.load(std::memory_order_acquire);
  }
  // The object in slot `index`, made with `create` unless another call made it first.
  void* make(std::size_t index, void* (*create)(), void (*destroy)(void*));

  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

 private:
  struct Slot {
    std::atomic<void*> object{nullptr};
    void (*destroy)(void*) = nullptr;
  };

  EngineState();
  ~EngineState();
  static EngineState* make_one();

  Slot* slots_;
};

namespace engine_state_detail {

// A fresh slot index, one per State type.
std::size_t new_index();

template <typename S>
void* create() {
  return new S();
}

template <typename S>
void destroy(void* object) {
  delete static_cast<S*>(object);
}

}  // namespace engine_state_detail

// The engine state's slot of type S, made empty at the first lookup.
template <typename S>
S& engine_state() {
  static const std::size_t index = engine_state_detail::new_index();
  EngineState& engine = EngineState::get();
  void* found = engine.find(index);
  if (!found) {
    found = engine.make(index, &engine_state_detail::create<S>, &engine_state_detail::destroy<S>);
  }
  return *static_cast<S*>(found);
}

}  // namespace vessik::base
