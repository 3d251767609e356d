// Moving a suspended frame of another thread back to an earlier line: the checks that make it
// safe and the store itself. The frame's value stack is read through the runtime utilities'
// frame helpers (support/interpreter_frames.h), which hold CPython 3.11's frame internals.
//
// CPython checks the trace state of the thread that sets `f_lineno`, not of the frame's own
// thread, and nothing about where the frame stands: a frame in the middle of a call accepts the
// jump and resumes with a corrupted stack. So a jump is made only for a frame whose thread is
// suspended in the debugger's wait for a "line" event of exactly that frame (the interpreter
// stopped between two statements of it, with its value stack in place). Generator and coroutine
// frames are refused, and so is a frame inside a `with` block (the jump would skip `__exit__`,
// and a lock taken there would stay held) or inside an `except` clause or a `finally` block run
// for an exception (the jump would restore the handled exception on the reloading thread, not on
// the frame's own, which would go on as if it were still handling it). Where the frame stands is
// read from its code's exception table and instructions, never guessed from the values on its
// stack.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vessik::frames::frame_jump {

namespace py = pybind11;

// The code flags of a generator's or a coroutine's body: a frame of such code cannot go back to
// its start.
inline constexpr int kGeneratorFlags =
    CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE;

// Why `frame`, run by the thread `thread_id`, cannot be moved back now, in plain words for the
// user ("a generator cannot go back to its start"); empty when it can.
std::string why_not_movable(py::handle frame, py::handle thread_id);

// Sets the frame's current line to `line` from the calling thread, as the frame's own trace
// function would at a "line" event. The interpreter's ValueError propagates.
void move_to_line(py::handle frame, py::handle line);

}  // namespace vessik::frames::frame_jump
