#include "vessik/support/interpreter_frames.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/backend_hooks.h"
#include "vessik/support/names_and_paths.h"

// The frame object's layout, to read a frame's locals mapping without refreshing it first (every
// public accessor overwrites the mapping from the fast locals) and its value stack. CPython 3.11
// only.
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
// The collector's lists. The public header defines this name already, the same way.
#undef _PyGC_FINALIZED
#include <internal/pycore_gc.h>
#undef Py_BUILD_CORE

namespace vessik::support::runtime_utils {

namespace {

[[noreturn]] void type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

PyFrameObject* as_frame(py::handle frame, const char* operation) {
  if (!PyFrame_Check(frame.ptr())) {
    type_error(std::string(operation) + " expects a frame, got " +
               std::string(py::str(py::type::of(frame).attr("__name__"))));
  }
  return reinterpret_cast<PyFrameObject*>(frame.ptr());
}

// Calls `visit` with each value that a frame's locals hold, in order, until it returns true:
// the fast locals and what their cells hold, then, for a frame without fast locals (module and
// class bodies), the values of its locals mapping, which is neither made nor refreshed. Whether
// a call returned true.
template <typename Visit>
bool any_local(_PyInterpreterFrame* data, Visit&& visit) {
  PyCodeObject* code = data->f_code;
  PyObject** locals = _PyFrame_GetLocalsArray(data);
  for (int i = 0; i < code->co_nlocalsplus; ++i) {
    PyObject* value = locals[i];
    if (!value) continue;
    if (visit(value)) return true;
    if (PyCell_Check(value) && PyCell_GET(value) && visit(PyCell_GET(value))) return true;
  }
  if ((code->co_flags & CO_OPTIMIZED) || !data->f_locals) return false;
  if (PyDict_Check(data->f_locals)) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(data->f_locals, &position, &key, &value)) {
      if (visit(value)) return true;
    }
    return false;
  }
  // A class body's own namespace mapping.
  auto mapping = py::reinterpret_borrow<py::object>(data->f_locals);
  for (py::handle value : py::iter(mapping.attr("values")())) {
    if (visit(value.ptr())) return true;
  }
  return false;
}

std::string frame_filename(py::handle frame) {
  return text_of(frame.attr("f_code").attr("co_filename"));
}

struct FrameIterator {
  py::object next;  // the frame to look at next; none at the end
  bool skip_pydev;
};

py::object next_frame(FrameIterator& it) {
  while (!it.next.is_none()) {
    py::object frame = std::move(it.next);
    it.next = caller_of(frame);
    if (it.skip_pydev && is_pydev_frame(frame)) continue;
    return frame;
  }
  raise_error(PyExc_StopIteration);
}

}  // namespace

py::object caller_of(py::handle frame) {
  PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()));
  return back ? py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(back))
              : py::object(py::none());
}

// PyFrame_LocalsToFast pushes only a mapping refreshed from the frame since its last push, and a
// refresh overwrites the caller's edits: so take the mapping as it stands, refresh, put the
// caller's entries back exactly, and push. The one use of this 3.11-only call.
void locals_to_fast(py::handle frame) {
  PyFrameObject* raw = as_frame(frame, "locals_to_fast");
  PyObject* mapping = raw->f_frame->f_locals;
  py::object edited;
  if (mapping) {
    edited = py::reinterpret_steal<py::object>(PyDict_New());
    if (!edited || PyDict_Merge(edited.ptr(), mapping, 1) < 0) throw py::error_already_set();
  }
  if (PyFrame_FastToLocalsWithError(raw) < 0) throw py::error_already_set();
  if (edited) {
    auto current = py::reinterpret_borrow<py::object>(raw->f_frame->f_locals);
    auto wanted = py::reinterpret_borrow<py::dict>(edited);
    for (py::handle key : py::list(current.attr("keys")())) {
      if (!wanted.contains(key)) current.attr("__delitem__")(key);
    }
    for (auto [key, value] : wanted) {
      // Unchanged entries stay as they are (a module frame's mapping is its globals).
      PyObject* now = PyObject_GetItem(current.ptr(), key.ptr());
      if (!now) PyErr_Clear();
      if (now != value.ptr()) current.attr("__setitem__")(key, value);
      Py_XDECREF(now);
    }
  }
  PyFrame_LocalsToFast(raw, 1);
  if (PyErr_Occurred()) throw py::error_already_set();
}

bool replace_frame_local(py::handle frame, py::handle key, py::handle expected, py::handle value) {
  PyFrameObject* raw = as_frame(frame, "replace_frame_local");
  // No collection (and so no finaliser) may run between the refresh and the push.
  const int collecting = PyGC_Disable();
  bool written = false;
  PyObject* mapping = PyFrame_GetLocals(raw);
  if (mapping) {
    PyObject* now = PyObject_GetItem(mapping, key.ptr());
    if (!now) PyErr_Clear();
    if (!expected || now == expected.ptr()) {
      written = PyObject_SetItem(mapping, key.ptr(), value.ptr()) == 0;
      if (written) PyFrame_LocalsToFast(raw, 1);
    }
    Py_XDECREF(now);
    Py_DECREF(mapping);
  }
  if (collecting) PyGC_Enable();
  if (PyErr_Occurred()) throw py::error_already_set();
  return written;
}

bool frame_holds(py::handle frame, py::handle obj) {
  return any_local(as_frame(frame, "frame_holds")->f_frame,
                   [&](PyObject* value) { return value == obj.ptr(); });
}

namespace {

// The targets that one frame's locals hold, each once, in the order of the locals.
void held_targets(_PyInterpreterFrame* data, const std::unordered_set<PyObject*>& targets,
                  std::vector<PyObject*>& found) {
  any_local(data, [&](PyObject* value) {
    if (targets.count(value) && std::find(found.begin(), found.end(), value) == found.end()) {
      found.push_back(value);
    }
    return false;
  });
}

// The frame object of one of the thread's frames: its own when made already, else made by
// walking down from the thread's top frame (as the thread's callers' frame objects are made).
py::object frame_object(PyThreadState* thread, _PyInterpreterFrame* wanted) {
  if (wanted->frame_obj) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(wanted->frame_obj));
  }
  PyFrameObject* top = PyThreadState_GetFrame(thread);
  if (!top) return {};
  for (auto frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(top));
       !frame.is_none(); frame = caller_of(frame)) {
    if (reinterpret_cast<PyFrameObject*>(frame.ptr())->f_frame == wanted) return frame;
  }
  return {};
}

}  // namespace

std::vector<std::pair<py::object, std::vector<PyObject*>>> running_frames_holding(
    const std::unordered_set<PyObject*>& targets, const std::function<bool(PyCodeObject*)>& skip) {
  std::vector<std::pair<py::object, std::vector<PyObject*>>> holding;
  if (targets.empty()) return holding;
  for (PyThreadState* thread = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); thread;
       thread = PyThreadState_Next(thread)) {
    if (!thread->cframe) continue;
    std::vector<std::pair<_PyInterpreterFrame*, std::vector<PyObject*>>> found;
    for (_PyInterpreterFrame* data = thread->cframe->current_frame; data; data = data->previous) {
      // A frame being set up has no locals to speak of yet (nor a frame object to show).
      if (_PyFrame_IsIncomplete(data) || skip(data->f_code)) continue;
      std::vector<PyObject*> held;
      held_targets(data, targets, held);
      if (!held.empty()) found.emplace_back(data, std::move(held));
    }
    // Frame objects are made once the walk of the thread is done: making one allocates.
    for (auto& [data, held] : found) {
      if (py::object frame = frame_object(thread, data)) {
        holding.emplace_back(std::move(frame), std::move(held));
      }
    }
  }
  return holding;
}

// ---- The collector's lists

namespace {

PyObject* object_of(PyGC_Head* gc) { return reinterpret_cast<PyObject*>(gc + 1); }

// The collector's state, found from a container made now: the last of the youngest generation,
// whose successor is that generation's head. Null when the layout is not the expected one.
_gc_runtime_state* collector() {
  py::list probe;
  if (!PyObject_GC_IsTracked(probe.ptr())) return nullptr;
  PyGC_Head* own = _Py_AS_GC(probe.ptr());
  PyGC_Head* head = _PyGCHead_NEXT(own);
  auto* state = reinterpret_cast<_gc_runtime_state*>(reinterpret_cast<char*>(head) -
                                                     offsetof(_gc_runtime_state, generations));
  if (state->generation0 != head || _PyGCHead_PREV(head) != own) return nullptr;
  return state;
}

// Calls `visit` with each object of the list after `from`, to the list's end.
void walk_list(PyGC_Head* head, PyGC_Head* from, const std::function<void(PyObject*)>& visit) {
  for (PyGC_Head* gc = _PyGCHead_NEXT(from); gc != head; gc = _PyGCHead_NEXT(gc)) {
    visit(object_of(gc));
  }
}

long full_collections(const _gc_runtime_state& state) {
  return static_cast<long>(state.generation_stats[NUM_GENERATIONS - 1].collections);
}

}  // namespace

bool walk_collected(const std::function<void(PyObject*)>& visit) {
  _gc_runtime_state* state = collector();
  if (!state) return false;
  for (auto& generation : state->generations) walk_list(&generation.head, &generation.head, visit);
  return true;
}

CollectorMark::CollectorMark() {
  _gc_runtime_state* state = collector();
  if (!state) return;
  marker_ = py::list();
  full_collections_ = full_collections(*state);
}

bool CollectorMark::walk_made_since(const std::function<void(PyObject*)>& visit) const {
  if (!marker_) return false;
  _gc_runtime_state* state = collector();
  if (!state || full_collections(*state) != full_collections_) return false;
  // The generation whose list holds the marker: the head that ends its list.
  PyGC_Head* mark = _Py_AS_GC(marker_.ptr());
  int generation = -1;
  for (PyGC_Head* gc = _PyGCHead_NEXT(mark); generation < 0; gc = _PyGCHead_NEXT(gc)) {
    if (gc == &state->permanent_generation.head) return false;  // frozen since
    for (int i = 0; i < NUM_GENERATIONS; ++i) {
      if (gc == &state->generations[i].head) generation = i;
    }
  }
  walk_list(&state->generations[generation].head, mark, visit);
  for (int i = 0; i < generation; ++i) {
    walk_list(&state->generations[i].head, &state->generations[i].head, visit);
  }
  return true;
}

std::optional<std::vector<PyObject*>> value_stack(py::handle frame) {
  _PyInterpreterFrame* data = as_frame(frame, "value_stack")->f_frame;
  const int bottom = data->f_code->co_nlocalsplus;
  if (data->stacktop < bottom) return std::nullopt;
  std::vector<PyObject*> values;
  values.reserve(static_cast<std::size_t>(data->stacktop - bottom));
  for (int i = bottom; i < data->stacktop; ++i) {
    if (data->localsplus[i]) values.push_back(data->localsplus[i]);
  }
  return values;
}

RunningFrame running_frame() {
  _PyInterpreterFrame* data = PyThreadState_Get()->cframe->current_frame;
  if (!data) return {};
  return {data, data->f_code, data->f_locals};
}

bool is_pydevd_wait_frame(py::handle frame) {
  py::object code = frame.attr("f_code");
  return backend_hooks::is_wait_code(std::string(py::str(code.attr("co_filename"))),
                                     std::string(py::str(code.attr("co_name"))));
}

bool is_pydev_frame(py::handle frame) { return is_pydev_path(frame_filename(frame)); }

void bind_frames(py::module_& m) {
  if (!already_bound<FrameIterator>(m, "_FrameIterator")) {
    py::class_<FrameIterator>(m, "_FrameIterator", "A frame, then each of its callers.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &next_frame);
  }
  m.def(
      "iter_frames",
      [](py::object frame, py::object skip_pydev) {
        if (!frame.is_none()) as_frame(frame, "iter_frames");
        return FrameIterator{frame, truthy(skip_pydev)};
      },
      py::arg("frame"), py::arg("skip_pydev") = false, "The frame, then its caller, and so on.");
  m.def(
      "is_pydevd_wait_frame", [](py::object frame) { return is_pydevd_wait_frame(frame); },
      py::arg("frame"));
  m.def(
      "is_pydev_frame", [](py::object frame) { return is_pydev_frame(frame); }, py::arg("frame"));
  m.def(
      "locals_to_fast", [](py::object frame) { locals_to_fast(frame); }, py::arg("frame"),
      "Writes the frame's locals mapping back into its fast locals.");
  m.def(
      "replace_frame_local",
      [](py::object frame, py::object key, py::object expected, py::object value) {
        return replace_frame_local(frame, key, expected, value);
      },
      py::arg("frame"), py::arg("key"), py::arg("expected"), py::arg("value"),
      "Sets one local of the frame when it holds `expected` now; true when written.");
  m.def(
      "frame_holds", [](py::object frame, py::object obj) { return frame_holds(frame, obj); },
      py::arg("frame"), py::arg("obj"),
      "Whether a local variable of the frame holds the object (without refreshing f_locals).");
}

}  // namespace vessik::support::runtime_utils
