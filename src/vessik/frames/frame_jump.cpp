#include "vessik/frames/frame_jump.h"

#include <opcode.h>

#include <vector>

#include "vessik/base/interpreter.h"
#include "vessik/pyutil.h"
#include "vessik/support/interpreter_frames.h"

namespace vessik::frames::frame_jump {

namespace {

namespace runtime = support::runtime_utils;

// The state of the thread whose identifier is `thread_id`, or null.
PyThreadState* thread_state(py::handle thread_id) {
  const unsigned long wanted = PyLong_AsUnsignedLong(thread_id.ptr());
  if (wanted == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  PyInterpreterState* running = PyThreadState_GetInterpreter(PyThreadState_Get());
  for (PyThreadState* state = PyInterpreterState_ThreadHead(running); state;
       state = PyThreadState_Next(state)) {
    if (interpreter::thread_id(state) == wanted) return state;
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

// Where the thread stands for the debugger, as far as `frame` is concerned.
enum class Stop { NotInDebugger, InCall, NotAtLine, AtLine };

// AtLine when the debugger's wait on the thread is for a "line" event of `frame`, and the frame
// runs right below the debugger's own frames; InCall when the wait is for another frame.
Stop stop_of(py::handle frame, PyThreadState* state) {
  for (py::object current = top_frame(state); !current.is_none(); current = runtime::caller_of(current)) {
    if (!runtime::is_pydevd_wait_frame(current)) continue;
    if (!wait_local(current, "frame").is(frame)) return Stop::InCall;
    py::object event = wait_local(current, "event");
    if (!PyUnicode_Check(event.ptr()) || utf8_text(event) != "line") return Stop::NotAtLine;
    py::object below = runtime::caller_of(current);
    while (!below.is_none() && runtime::is_pydev_frame(below)) below = runtime::caller_of(below);
    return below.is(frame) ? Stop::AtLine : Stop::NotAtLine;
  }
  return Stop::NotInDebugger;
}

// One entry of a code object's exception table: the instructions [start, end) hand an exception
// to `target` with the value stack cut to `depth` items (byte offsets, as f_lasti counts).
struct Handler {
  int start;
  int end;
  int target;
  int depth;
  bool lasti;
};

// The entries of CPython 3.11's `co_exceptiontable`: each is four numbers (start, length and
// target in code units, then depth * 2 + lasti), each number written six bits a byte, most
// significant first, bit 6 set on every byte but the last; bit 7 marks an entry's first byte.
std::vector<Handler> exception_table(PyCodeObject* code) {
  std::vector<Handler> entries;
  PyObject* table = code->co_exceptiontable;
  if (!table || !PyBytes_Check(table)) return entries;
  const auto* at = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(table));
  const auto* end = at + PyBytes_GET_SIZE(table);
  auto number = [&](int& value) {
    if (at == end) return false;
    unsigned char byte = *at++;
    value = byte & 63;
    while (byte & 64) {
      if (at == end) return false;
      byte = *at++;
      value = (value << 6) | (byte & 63);
    }
    return true;
  };
  while (at != end) {
    int start = 0, length = 0, target = 0, depth_lasti = 0;
    if (!number(start) || !number(length) || !number(target) || !number(depth_lasti)) break;
    const int unit = interpreter::kCodeUnitBytes;
    entries.push_back(Handler{start * unit, (start + length) * unit, target * unit,
                              depth_lasti >> 1, (depth_lasti & 1) != 0});
  }
  return entries;
}

const Handler* handler_at(const std::vector<Handler>& table, int offset) {
  for (const Handler& entry : table) {
    if (entry.start <= offset && offset < entry.end) return &entry;
  }
  return nullptr;
}

enum class Block { None, With, Handler };

// The opcode at a byte offset of the code's instructions; -1 outside them.
int opcode_at(const py::bytes& instructions, int offset) {
  const Py_ssize_t size = PyBytes_GET_SIZE(instructions.ptr());
  if (offset < 0 || offset >= size) return -1;
  return static_cast<unsigned char>(PyBytes_AS_STRING(instructions.ptr())[offset]);
}

int oparg_at(const py::bytes& instructions, int offset) {
  const Py_ssize_t size = PyBytes_GET_SIZE(instructions.ptr());
  if (offset < 0 || offset + 1 >= size) return -1;
  return static_cast<unsigned char>(PyBytes_AS_STRING(instructions.ptr())[offset + 1]);
}

// The innermost `with` block or exception handler that the instruction at `offset` runs in, read
// from the exception table. An entry whose handler starts with PUSH_EXC_INFO covers the body of a
// `try` (or, when WITH_EXCEPT_START follows, of a `with`): no exception is being handled there,
// and the block around the statement is the one around its handler's own clean-up. Any other
// handler (the clean-up that restores the earlier exception, the one that deletes an `except`
// clause's name) covers code that runs while an exception is handled: an `except` clause or a
// `finally` block entered by an exception.
Block enclosing_block(PyCodeObject* code, const py::bytes& instructions, int offset) {
  const std::vector<Handler> table = exception_table(code);
  for (std::size_t step = 0; step <= table.size(); ++step) {
    const Handler* entry = handler_at(table, offset);
    if (!entry) return Block::None;
    if (opcode_at(instructions, entry->target) != PUSH_EXC_INFO) return Block::Handler;
    const int next = entry->target + interpreter::kCodeUnitBytes;
    if (opcode_at(instructions, next) == WITH_EXCEPT_START) return Block::With;
    // The handler's own clean-up holds one item more than the body it serves.
    const Handler* own = handler_at(table, entry->target);
    offset = own && own->depth > entry->depth ? own->target : entry->target;
  }
  return Block::None;
}

// A `with` block left normally calls its exit method from code outside the block's table entry:
// LOAD_CONST None three times, then PRECALL 2 and CALL 2 with the exit method below them. A line
// event there (the `with` line again) still has the exit method on the stack.
bool at_with_exit(PyCodeObject* code, const py::bytes& instructions, int offset) {
  const int unit = interpreter::kCodeUnitBytes;
  for (int i = 0; i < 3; ++i, offset += unit) {
    if (opcode_at(instructions, offset) != LOAD_CONST) return false;
    const int index = oparg_at(instructions, offset);
    if (index < 0 || index >= PyTuple_GET_SIZE(code->co_consts) ||
        PyTuple_GET_ITEM(code->co_consts, index) != Py_None) {
      return false;
    }
  }
  return opcode_at(instructions, offset) == PRECALL && oparg_at(instructions, offset) == 2;
}

}  // namespace

std::string why_not_movable(py::handle frame, py::handle thread_id) {
  if (!PyFrame_Check(frame.ptr())) return "the record holds no frame";
  auto* frame_object = reinterpret_cast<PyFrameObject*>(frame.ptr());
  auto code_object = py::reinterpret_steal<py::object>(
      reinterpret_cast<PyObject*>(PyFrame_GetCode(frame_object)));
  auto* code = reinterpret_cast<PyCodeObject*>(code_object.ptr());
  if (code->co_flags & (CO_COROUTINE | CO_ITERABLE_COROUTINE)) {
    return "a coroutine cannot go back to its start";
  }
  if (code->co_flags & kGeneratorFlags) return "a generator cannot go back to its start";
  PyThreadState* state = thread_state(thread_id);
  const Stop stop =
      state && state != PyThreadState_Get() ? stop_of(frame, state) : Stop::NotInDebugger;
  switch (stop) {
    case Stop::NotInDebugger:
      return "the thread is not stopped in the debugger";
    case Stop::InCall:
      return "the thread is stopped inside a call that it makes";
    case Stop::NotAtLine:
      return "the thread is not stopped at one of its lines";
    case Stop::AtLine:
      break;
  }
  if (!runtime::value_stack(frame)) return "the thread is not stopped at one of its lines";
  // co_code is the instructions as compiled, without the interpreter's specialisations.
  auto instructions = py::reinterpret_borrow<py::bytes>(code_object.attr("co_code"));
  const int offset = PyFrame_GetLasti(frame_object);
  if (at_with_exit(code, instructions, offset)) return "the thread is inside a with block";
  switch (enclosing_block(code, instructions, offset)) {
    case Block::With:
      return "the thread is inside a with block";
    case Block::Handler:
      return "the thread is inside an except or finally block";
    case Block::None:
      break;
  }
  return {};
}

void move_to_line(py::handle frame, py::handle line) {
  int result = 0;
  {
    interpreter::AsLineEvent as_line_event;
    result = PyObject_SetAttrString(frame.ptr(), "f_lineno", line.ptr());
  }
  if (result < 0) throw py::error_already_set();
}

}  // namespace vessik::frames::frame_jump
