// The Python classes of tovarin.vessik.debugger.bridge.
#include "vessik/debugger/bridge.h"

#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::debugger::bridge {

namespace {

using detail::state;
using objects::bind_object_field;
using objects::Field;

// The capsule name under which a bridge hands out its contract view (a stand-in core reads it
// without this module).
constexpr const char* kContractName = "_contract";

// Builds the BreakpointRecord class and hands it to the state, where init picks it up for
// record_bound_class. The field list and the bind_object_field calls name the same eight members,
// so a new field belongs in both.
void bind_record(py::module_& m, detail::State& s) {
  const std::vector<Field> fields = {
      {"file"},
      {"line"},
      {"func_name"},
      {"condition", true, false},
      {"expression", true, false},
      {"hit_condition", true, false},
      {"is_logpoint", true, false},
      {"suspend_policy", true, false}};
  auto cls = objects::plain_record_class<BreakpointRecord>(
      m, "BreakpointRecord", fields, objects::record_gc_support(),
      "One line breakpoint as the engine handles it; records are equal when their files (as "
      "real paths) and lines are.");
  bind_object_field(cls, "file", &BreakpointRecord::file);
  bind_object_field(cls, "line", &BreakpointRecord::line);
  bind_object_field(cls, "func_name", &BreakpointRecord::func_name);
  bind_object_field(cls, "condition", &BreakpointRecord::condition);
  bind_object_field(cls, "expression", &BreakpointRecord::expression);
  bind_object_field(cls, "hit_condition", &BreakpointRecord::hit_condition);
  bind_object_field(cls, "is_logpoint", &BreakpointRecord::is_logpoint);
  bind_object_field(cls, "suspend_policy", &BreakpointRecord::suspend_policy);
  // The py::arg names here and in bind_debuggers are part of the Python interface: a caller may
  // write find(debugger=...), so renaming one breaks keyword calls even though the C++ parameter
  // has another name.
  cls.def("find", &BreakpointRecord::do_find, py::arg("debugger"))
      .def("log_data", &BreakpointRecord::log_data)
      .def("__repr__", [](py::handle self) { return objects::fields_repr(self); });
  // Its own equality in place of the generated one (and still no hash).
  cls.attr("__eq__") = py::cpp_function(
      [](const BreakpointRecord& self, py::handle other) { return self.equals(other); },
      py::name("__eq__"), py::is_method(cls), py::arg("other"));
  // release() gives the class reference to the state without dropping it, so the class is never
  // freed. cls is empty afterwards, which is why this comes after the last use of it.
  s.record_class = cls.release();
}

// The order of the classes matters. Hooks is created with DebuggerBase as its scope, and pybind11
// refuses a derived class whose base isn't registered yet, so DebuggerBase comes first and
// DebuggerBridge last.
void bind_debuggers(py::module_& m, detail::State& s) {
  auto base = objects::plain_record_class<DebuggerBase>(
      m, "DebuggerBase", {{"hooks", false}}, objects::record_gc_support(),
      "The debugger interface that frame reloading calls.");

  auto hooks = objects::plain_record_class<Hooks>(
      base, "Hooks", {{"frame_exit_listeners", false}}, objects::record_gc_support(),
      "The callables that hear of traced frames that end; one record per process.");
  bind_object_field(hooks, "frame_exit_listeners", &Hooks::frame_exit_listeners);
  hooks.def("__repr__", [](py::handle self) { return objects::fields_repr(self); });
  // The instance can only be made once the class is bound, since calling hooks() runs the Python
  // constructor. The state keeps this one object for the whole process.
  s.hooks = keep(hooks());

  bind_object_field(base, "hooks", &DebuggerBase::hooks);
  base.def("run_and_break_in_line", &DebuggerBase::do_run_and_break_in_line, py::arg("line"),
           py::arg("thread_id"), py::arg("symbol"))
      .def("__repr__", [](py::handle self) { return objects::fields_repr(self); });
  // The base is recorded here because the state holds no handle to it; the record and bridge
  // classes are recorded by init through their handles. Hooks needs no entry of its own, as it is
  // an attribute of DebuggerBase.
  record_bound_class(base);

  // hooks is listed again as a field but gets no binding here: its property is inherited from
  // DebuggerBase.
  auto bridge = objects::record_class<DebuggerBridge, DebuggerBase>(
      m, "DebuggerBridge",
      {{"hooks", false},
       {"initial_breakpoint_files", false},
       {"waiting_for_hit", false},
       {"cancel_requested", false},
       {"last_breakpoints", false}},
      /*abstract=*/false,
      "The link to pydevd: breakpoints, threads and the waits of frame reloading.");
  bind_object_field(bridge, "initial_breakpoint_files", &DebuggerBridge::initial_breakpoint_files);
  bind_object_field(bridge, "last_breakpoints", &DebuggerBridge::last_breakpoints);
  bridge.def_readwrite("waiting_for_hit", &DebuggerBridge::waiting_for_hit)
      .def_readwrite("cancel_requested", &DebuggerBridge::cancel_requested)
      .def_property_readonly("global_debugger", &DebuggerBridge::global_debugger)
      .def_property_readonly(kContractName,
                             [](DebuggerBridge& self) {
                               // A capsule stores a bare void*, so the pointer is first converted
                               // to the exact interface type that the reader casts back to;
                               // another type could give a shifted address. The reader has to ask
                               // for the same name, or PyCapsule_GetPointer fails. The capsule
                               // owns nothing and holds no reference to the bridge: the pointer
                               // leads into self.view and is valid only as long as the bridge
                               // lives.
                               return py::capsule(
                                   static_cast<support::core_accessor::Debugger*>(&self.view),
                                   kContractName);
                             })
      .def("__post_init__", &DebuggerBridge::post_init)
      .def("record_initial_breakpoints", &DebuggerBridge::record_initial_breakpoints)
      .def("resume_thread", &DebuggerBridge::do_resume_thread, py::arg("thread_id"))
      .def("step_return_thread", &DebuggerBridge::do_step_return_thread, py::arg("thread_id"))
      .def("breakpoint_files", &DebuggerBridge::do_breakpoint_files)
      .def("breakpoints_snapshot", &DebuggerBridge::breakpoints_snapshot)
      .def("breakpoints_by_file", &DebuggerBridge::breakpoints_by_file)
      .def("list_breakpoints", &DebuggerBridge::do_list_breakpoints)
      .def("remove_all_breakpoints", &DebuggerBridge::do_remove_all_breakpoints)
      .def("add_breakpoint", &DebuggerBridge::do_add_breakpoint, py::arg("record"))
      .def("remove_breakpoint", &DebuggerBridge::do_remove_breakpoint, py::arg("record"))
      .def("add_breakpoints", &DebuggerBridge::do_add_breakpoints, py::arg("records"))
      .def("wait_for_hit", &DebuggerBridge::do_wait_for_hit, py::arg("record"))
      .def("cancel_wait", &DebuggerBridge::cancel_wait)
      .def("silence_pydev_log", &DebuggerBridge::do_silence_pydev_log)
      .def("patch_thread_stack", &DebuggerBridge::do_patch_thread_stack)
      .def("patch_trace_dispatch", &DebuggerBridge::do_patch_trace_dispatch)
      .def("patch_breakpoints_changed", &DebuggerBridge::do_patch_breakpoints_changed);
  s.bridge_class = bridge.release();
}

}  // namespace

// Can run more than once in a process, for instance when the module is imported again into a new
// module object. What was made the first time is then used again, so that classes keep their
// identity and an `except BreakpointNotFound` written earlier still matches.
void init(py::module_& m) {
  detail::State& s = state();
  if (!s.not_found) {
    s.not_found = keep(
        PyClass(m, "BreakpointNotFound", py::make_tuple(py::handle(PyExc_Exception)))
            .doc("No breakpoint of the debugger backend has the record's file and line.")
            .build());
  }
  // Set before the early return below, because each new module object needs the name even when the
  // exception class already exists.
  m.attr("BreakpointNotFound") = s.not_found;
  // pybind11 throws when a C++ type is registered a second time, so the binding steps must not run
  // again once the classes were restored.
  if (restore_bound_classes(m)) return;
  bind_record(m, s);
  // Reads the handle that bind_record has just stored, so the two lines can't be swapped; the same
  // holds for the bridge class below.
  record_bound_class(s.record_class);
  bind_debuggers(m, s);
  record_bound_class(s.bridge_class);
}

}  // namespace vessik::debugger::bridge
