#include "vessik/frames/frame_jump.h"

#include <vector>

#include "vessik/pyutil.h"
#include "vessik/support/frames.h"

namespace vessik::frames::frame_jump {

namespace {

namespace runtime = support::runtime_utils;

constexpr int kGeneratorFlags =
    CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE;

// The state of the thread whose identifier is `thread_id`, or null.
PyThreadState* thread_state(py::handle thread_id) {
  const unsigned long wanted = PyLong_AsUnsignedLong(thread_id.ptr());
  if (wanted == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  PyInterpreterState* interpreter = PyThreadState_GetInterpreter(PyThreadState_Get());
  for (PyThreadState* state = PyInterpreterState_ThreadHead(interpreter); state;
       state = PyThreadState_Next(state)) {
    if (state->thread_id == wanted) return state;
  }
  return nullptr;
}

// The thread's newest frame; none when it runs no Python code.
py::object top_frame(PyThreadState* state) {
  PyFrameObject* top = PyThreadState_GetFrame(state);
  return top ? py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(top))
             : py::object(py::none());
}

// A local of the debugger's wait frame; none when it has none.
py::object wait_local(py::handle wait_frame, const char* name) {
  py::object locals = wait_frame.attr("f_locals");
  PyObject* value = PyDict_Check(locals.ptr()) ? PyDict_GetItemString(locals.ptr(), name) : nullptr;
  return value ? py::reinterpret_borrow<py::object>(value) : py::none();
}

// True when the debugger's wait on the thread is for a "line" event of `frame`, and the frame
// runs right below the debugger's own frames.
bool suspended_at_line(py::handle frame, PyThreadState* state) {
  for (py::object current = top_frame(state); !current.is_none(); current = runtime::caller_of(current)) {
    if (!runtime::is_pydevd_wait_frame(current)) continue;
    if (!wait_local(current, "frame").is(frame)) return false;
    py::object event = wait_local(current, "event");
    if (!PyUnicode_Check(event.ptr()) || utf8_text(event) != "line") return false;
    py::object below = runtime::caller_of(current);
    while (!below.is_none() && runtime::is_pydev_frame(below)) below = runtime::caller_of(below);
    return below.is(frame);
  }
  return false;
}

// The name of a bound method or built-in method; empty for anything else.
std::string method_name(PyObject* value) {
  if (PyMethod_Check(value)) {
    PyObject* function = PyMethod_GET_FUNCTION(value);
    if (PyFunction_Check(function)) {
      PyObject* name = reinterpret_cast<PyFunctionObject*>(function)->func_name;
      if (name && PyUnicode_Check(name)) {
        const char* text = PyUnicode_AsUTF8(name);
        if (text) return text;
        PyErr_Clear();
      }
    }
    return {};
  }
  if (PyCFunction_Check(value)) {
    const char* name = reinterpret_cast<PyCFunctionObject*>(value)->m_ml->ml_name;
    return name ? name : "";
  }
  return {};
}

// A `with` (or `async with`) statement keeps its context manager's exit method on the frame's
// value stack until the block is left. Nothing here runs Python code.
bool inside_with_block(const std::vector<PyObject*>& stack) {
  for (PyObject* value : stack) {
    std::string name = method_name(value);
    if (name == "__exit__" || name == "__aexit__") return true;
  }
  return false;
}

// An except or finally block keeps the exception state it replaced (the earlier exception, or
// None) on the frame's value stack, and a finally block run for an exception the exception as
// well; at a line boundary nothing else there is None or an exception. A jump would drop that
// state from the stack while the debugger's trace function, returning, puts the exception being
// handled back as the thread's: the thread would go on as if it were still handling it.
bool inside_exception_handler(const std::vector<PyObject*>& stack) {
  for (PyObject* value : stack) {
    if (value == Py_None || PyExceptionInstance_Check(value)) return true;
  }
  return false;
}

}  // namespace

std::string why_not_movable(py::handle frame, py::handle thread_id) {
  if (!PyFrame_Check(frame.ptr())) return "The record holds no frame";
  auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(
      PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
  if (reinterpret_cast<PyCodeObject*>(code.ptr())->co_flags & kGeneratorFlags) {
    return "A generator or coroutine frame cannot jump back to its header (incompatible stacks)";
  }
  PyThreadState* state = thread_state(thread_id);
  if (!state || state == PyThreadState_Get() || !suspended_at_line(frame, state)) {
    return "The frame is not stopped at a line in the debugger";
  }
  const auto stack = runtime::value_stack(frame);
  if (!stack) return "The frame is not stopped at a line in the debugger";
  if (inside_with_block(*stack)) {
    return "The frame is inside a with block, whose exit would be skipped";
  }
  if (inside_exception_handler(*stack)) {
    return "The frame is inside an except or finally block, whose exception state would be lost";
  }
  return {};
}

void move_to_line(py::handle frame, py::handle line) {
  PyThreadState* self = PyThreadState_Get();
  const int saved_what = self->tracing_what;
  self->tracing_what = PyTrace_LINE;
  const int result = PyObject_SetAttrString(frame.ptr(), "f_lineno", line.ptr());
  self->tracing_what = saved_what;
  if (result < 0) throw py::error_already_set();
}

}  // namespace vessik::frames::frame_jump
