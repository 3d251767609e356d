#include "vessik/modules/sandbox.h"

#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/objects/kind_registry.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"
#include "vessik/support/brackets.h"
#include "vessik/support/trace_control.h"

namespace vessik::modules::sandbox {

namespace {

namespace core_accessor = support::core_accessor;
namespace errors = diagnostics::errors;
namespace runtime = support::runtime_utils;
using objects::Field;

// The module's Python objects and state, resolved when it initialises (kept for the life of the
// process).
struct State {
  py::handle sandbox_class;
  py::handle builtins_dict;
  py::handle exec;
  py::handle source_loader;
  py::handle spec_from_loader;
  py::handle module_from_spec;
};
State state;

// Puts the builtins namespace back to the snapshot entry by entry: names the run added are
// removed, changed or removed ones are put back, and the namespace is never emptied on the way
// (other threads keep running with it).
void restore_builtins(const py::dict& snapshot) {
  py::handle current = state.builtins_dict;
  for (py::handle key : py::list(current.attr("keys")())) {
    int kept = PyDict_Contains(snapshot.ptr(), key.ptr());
    if (kept < 0) throw py::error_already_set();
    if (!kept && PyDict_DelItem(current.ptr(), key.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  for (auto [key, value] : snapshot) {
    PyObject* now = PyDict_GetItemWithError(current.ptr(), key.ptr());
    if (!now && PyErr_Occurred()) throw py::error_already_set();
    if (now != value.ptr() && PyDict_SetItem(current.ptr(), key.ptr(), value.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
}

// The functions and classes that a main module's new code defined carry the sandbox's
// ModuleName as their __module__; once patched into the program they must name "__main__" as the
// interpreter's own text, or pickle and typing cannot find their module. Nested classes and the
// functions behind methods, class and static methods and properties included.
class MainNamePlainer {
 public:
  explicit MainNamePlainer(py::handle name) : name_(name), plain_(text_of_utf8(utf8_text(name))) {}

  void visit(py::handle obj) {
    if (PyFunction_Check(obj.ptr())) {
      plain_module_of(obj);
    } else if (PyType_Check(obj.ptr())) {
      if (!seen_.insert(obj.ptr()).second) return;
      py::object own = stored_module(obj);
      if (!own || !own.is(name_)) return;
      plain_module_of(obj);
      for (py::handle member : py::list(obj.attr("__dict__").attr("values")())) visit_member(member);
    }
  }

 private:
  void visit_member(py::handle member) {
    if (PyObject_TypeCheck(member.ptr(), &PyClassMethod_Type) ||
        PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type)) {
      visit(member.attr("__func__"));
    } else if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"}) visit(member.attr(accessor));
    } else {
      visit(member);
    }
  }

  static py::object stored_module(py::handle cls) {
    PyObject* found = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict,
                                           "__module__");
    return py::reinterpret_borrow<py::object>(found);
  }

  void plain_module_of(py::handle obj) {
    py::object current = attr_or_none(obj, "__module__");
    if (current.is(name_)) py::setattr(obj, "__module__", plain_);
  }

  py::handle name_;
  py::str plain_;
  std::unordered_set<PyObject*> seen_;
};

}  // namespace

support::disk_cache::FileSnapshot read_new_text(const std::string& path) {
  namespace dc = support::disk_cache;
  constexpr int kAttempts = 5;
  constexpr auto kInterval = std::chrono::milliseconds(100);
  auto last = core_accessor::running().source_registry().lookup(path);
  const bool had_text = last && last->stamp.size != 0;
  for (int attempt = 1;; ++attempt) {
    try {
      dc::FileSnapshot snapshot = dc::read_snapshot(path);
      if (!snapshot.data.empty() || !had_text || attempt == kAttempts) return snapshot;
      if (attempt == 1 && diagnostics::log_enabled(diagnostics::Level::Info)) {
        py::dict data;
        data["file"] = text_of_utf8(support::display_names::registry().shorten_name(path));
        diagnostics::log(diagnostics::Level::Info, "File found empty, waiting for its text", data);
      }
    } catch (const dc::FileError& error) {
      if (attempt == kAttempts) source_model::raise_unreadable(dc::os_error_of(error), path);
    }
    py::gil_scoped_release released;
    std::this_thread::sleep_for(kInterval);
  }
}

void SandboxModule::post_init() {
  std::string file = source_model::SourceRegistry::normalise(path);
  auto prepared = source_model::PreparedRead::take(file);
  source_model::PreparedRead read(file, prepared ? std::move(*prepared) : read_new_text(file));

  py::object loader =
      py::reinterpret_borrow<py::object>(state.source_loader)(module_name, py::str(path));
  // Only a package's initialiser makes a package: a __main__.py is a plain module of its package.
  const bool is_package = utf8_text(path.attr("name")) == "__init__.py";
  py::object spec = py::reinterpret_borrow<py::object>(state.spec_from_loader)(
      module_name, loader, py::arg("is_package") = is_package);
  if (spec.is_none()) objects::raise_bare(PyExc_AssertionError);
  py_obj = py::reinterpret_borrow<py::object>(state.module_from_spec)(spec);
  py::object name = py_obj.attr("__name__");
  if (PyUnicode_Check(name.ptr()) && utf8_text(name) == "__main__") {
    py_obj.attr("__name__") = module_records::module_name_class()(name);
  }

  SymbolicContainer::post_init();
  init_record();
  source = new_source();
  symbol = source_model::symbol_object(source_file()->key);
}

void SandboxModule::do_set_symbol(py::handle) {}

py::object SandboxModule::do_new_source() {
  auto made = source_model::SourceModule::create(source_model::SourceRegistry::normalise(path),
                                                 text_of(full_name()),
                                                 source_model::running_registry());
  made->preprocess();
  made->process();
  return py::cast(made);
}

void SandboxModule::do_run() {
  diagnostics::log(diagnostics::Level::Info, "Loading Sandbox");
  py::dict snapshot = py::reinterpret_borrow<py::dict>(state.builtins_dict).attr("copy")();
  try {
    ModuleObject::do_run();
  } catch (...) {
    restore_builtins(snapshot);
    throw;
  }
  restore_builtins(snapshot);
  py::object name = py_obj.attr("__name__");
  if (is_instance_of(name, module_records::module_name_class())) {
    MainNamePlainer plainer(name);
    for (py::handle value : py::list(py_obj.attr("__dict__").attr("values")())) {
      plainer.visit(value);
    }
  }
  process();
}

void SandboxModule::do_execute() {
  errors::user_code_guard([&] {
    runtime::Scoped untraced(runtime::tracing_disabled());
    py::reinterpret_borrow<py::object>(state.exec)(code, py_obj.attr("__dict__"));
  });
}

py::object SandboxModule::do_child_kinds() {
  return core_accessor::running().kind_registry().child_kinds(
      module_records::module_object_class());
}

py::handle sandbox_module_class() { return state.sandbox_class; }

void init(py::module_& m) {
  state.builtins_dict = keep(py::module_::import("builtins").attr("__dict__"));
  state.exec = keep_import("builtins", "exec");
  state.source_loader = keep_import("importlib.machinery", "SourceFileLoader");
  state.spec_from_loader = keep_import("importlib.util", "spec_from_loader");
  state.module_from_spec = keep_import("importlib.util", "module_from_spec");

  if (already_bound<SandboxModule>(m, "SandboxModule")) return;
  const std::vector<Field> fields = {
      {"module", false},      {"py_obj", false}, {"name", false},          {"key"},
      {"parent", false},      {"children", false}, {"symbol", false},      {"path"},
      {"source", false},      {"module_name"},   {"source_registry", false}, {"code", false},
      {"lock", false}};
  auto cls = objects::record_class<SandboxModule, module_records::ModuleObject>(
      m, "SandboxModule", fields, false, py::multiple_inheritance());
  cls.def("__hash__", [](SandboxModule& self) { return py::hash(self.get_name()); });
  cls.attr("__eq__") = module_records::node_equality();
  state.sandbox_class = cls.release();
}

}  // namespace vessik::modules::sandbox
