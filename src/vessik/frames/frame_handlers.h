// tovarin.vessik.frames.frame_handlers: what runs the new code of a restarted frame.
//
// A frame sent back to its injected header in restart mode calls its frame-reload handler
// through a name in the interpreter's builtins: `__method_frame_reload_handler__` (every
// function and method), `__module_frame_reload_handler__`, `__class_frame_reload_handler__`;
// `__function_frame_reload_handler__` takes the function to run as well and no header calls it.
// The handlers are classes whose `__new__` does the work and answers a `FrameReloadResult`
// (`ret`: the new function's return value, the module, or the class body's namespace; `error`:
// the exception of the new code), so no handler object ever exists. Each finds the record of the
// frame that called it, marks the frame stale, restores the frame's mementos and runs the new
// code on the frame's own thread; the preparation runs under the internal-error guard.
//
// New code that raises an Exception is shown to the user (cleaned traceback and a notice, in
// red) and the frame is parked: its header loops calling `__qm_sleep__` under an error breakpoint
// on the frame's first line, which a short-lived thread removes after its first hit, after 5 s,
// or when the next failure comes. The next reload moves a parked frame onto the newest code.
//
// Importing the module binds the four handler classes, `__ReturnFromModule__` and
// `__qm_sleep__` into the builtins, with or without a core. The classes are bound in
// frame_handlers_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vessik::frames::frame_handlers {

namespace py = pybind11;

// The first frame of injected code from the innermost Python frame outwards (in a handler: the
// frame that called it), or none.
py::object find_calling_frame();

// The sleep of one turn of a parked frame's loop: 0.1 s.
void sleep_parked_frame();

// The classes, valid once the module is initialised.
py::handle reload_result_class();
py::handle handler_base_class();

// What the handler classes do (frame_handlers_bind.cpp gives each its class): the `__new__` of
// each handler, and the failure path that they share (FrameHandlerBase's class methods).
struct FrameHandlers {
  // The error breakpoint of the calling frame: on its code's first line, added through the
  // frame manager's debugger; answers the breakpoint record.
  static py::object add_error_breakpoint();
  // The failure path: the user sees the exception and the notice, the frame gets its error
  // breakpoint and is parked.
  static void on_new_code_error(py::handle error);

  static py::object method_frame(py::object args, py::object kwargs, py::object mementos);
  static py::object function_frame(py::object function, py::object args, py::object kwargs,
                                   py::object mementos);
  static py::object module_frame(py::object mementos);
  static py::object class_frame(py::object mementos);
};

// The namespace entry of a restarted class body that fills the new body's class cell with the
// class, then removes itself (its `__set_name__`).
class NewClassCell {
 public:
  explicit NewClassCell(py::object new_cell) : cell(std::move(new_cell)) {}
  void set_name(py::handle owner, py::handle name) const;

  py::object cell;
};

namespace detail {
// The module's classes and the objects its handlers use, set by its initialisation.
struct State {
  py::handle result_class;       // FrameReloadResult
  py::handle base_class;         // FrameHandlerBase
  py::handle cell_filler;        // _NewClassCell
  py::handle thread_class;       // threading.Thread
  py::handle enumerate_threads;  // threading.enumerate
  py::handle exec;
  py::handle mode_local;
  py::handle stale;
  // The watches of error breakpoints that may still wait: [thread, debugger bridge] pairs.
  py::handle watches;
  bool exit_hook = false;  // the watches' exit hook is registered
};
State& state();
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::frames::frame_handlers
