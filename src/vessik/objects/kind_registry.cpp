/*
 * Builds the ordered list of node kinds and, from it, the map from a kind to the kinds allowed
 * directly under it. A reload empties both, gathers kinds from three sources in a fixed order and
 * then files them, since `index()` works from the finished list. The class test `is_kind()`
 * filters the package and the module kind, while the plug-ins' comparers are appended as they
 * come. The Python objects used on the way sit in an engine-wide state that `init()` fills before
 * it binds the class.
 */
#include "vessik/objects/kind_registry.h"

#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/objects/object_tree.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/core_accessor.h"

namespace vessik::objects::kind_registry {

namespace {

// The module's Python objects, resolved when it initialises.
struct State {
  py::handle defaultdict;
  py::handle list_type;
  // The object-model package, whose namespace holds the exported names of its units.
  py::handle object_model;
};
State& state() { return base::engine_state<State>(); }

py::object new_by_parent() { return state().defaultdict(state().list_type); }

bool is_subclass(py::handle cls, py::handle base) {
  int result = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

}  // namespace

bool is_kind(py::handle cls) {
  // PyObject_IsSubclass raises TypeError for something that is not a class, and `collect_kinds()`
  // passes arbitrary namespace values through here.
  if (!PyType_Check(cls.ptr())) return false;
  if (!is_subclass(cls, object_tree::wrapped_object_class())) return false;
  // The declared-abstract mark counts only in the class's own namespace.
  PyObject* own = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict,
                                       "__abstract__");
  // A subclass of an abstract class is a kind again unless it sets `__abstract__` itself; a false
  // value there does not exclude the class.
  return !(own && truthy(own));
}

void KindRegistry::reload() {
  kinds = py::list();
  by_parent = new_by_parent();
  collect_kinds(state().object_model);
  py::object module_kind = object_tree::module_kind();
  if (!module_kind.is_none() && is_kind(module_kind)) kinds.append(module_kind);
  append_all(kinds, support::core_accessor::contract_of(core).plugin_registry().all_value_comparers());
  index();
}

void KindRegistry::collect_kinds(py::handle unit) {
  py::dict table = unit.attr("__dict__");
  py::object unit_namespace;
  if (table.contains("namespace")) unit_namespace = table["namespace"];
  // The values are copied into a list first, because testing a class or setting an attribute on it
  // can run Python code that changes the namespace.
  for (py::handle value : py::list(table.attr("values")())) {
    if (!is_kind(value)) continue;
    if (unit_namespace) value.attr("namespace") = unit_namespace;
    kinds.append(value);
  }
}

py::object KindRegistry::child_kinds(py::handle cls) {
  // PyObject_GetItem goes through the defaultdict's `__missing__`, which inserts the empty list it
  // returns; PyDict_GetItem would find nothing for an absent class.
  PyObject* found = PyObject_GetItem(by_parent.ptr(), cls.ptr());
  if (!found) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(found);
}

void KindRegistry::index() {
  // The new map is filled apart and assigned at the end, so a `parent_kinds()` call or subclass
  // test that raises leaves the map from before this call in place.
  py::object fresh = new_by_parent();
  // Each kind's parents, asked once rather than once for every possible parent.
  const py::tuple all(kinds);
  std::vector<py::list> parents_of;
  parents_of.reserve(all.size());
  for (py::handle kind : all) parents_of.emplace_back(kind.attr("parent_kinds")());
  for (py::handle parent : all) {
    for (std::size_t at = 0; at < all.size(); ++at) {
      py::handle kind = all[at];
      for (py::handle allowed : parents_of[at]) {
        // A kind that allows a base class is filed under the kinds derived from it too. Take kinds
        // A and B(A), and a kind C whose `parent_kinds()` gives [A, B]: C goes under B through the
        // entry A, and the break keeps the entry B from filing it there again.
        if (is_subclass(parent, allowed)) {
          fresh[parent].attr("append")(kind);
          break;
        }
      }
    }
  }
  by_parent = fresh;
}

int KindRegistry::traverse(visitproc visit, void* arg) const {
  if (int error = visit_ref(core, visit, arg)) return error;
  if (int error = visit_ref(kinds, visit, arg)) return error;
  return visit_ref(by_parent, visit, arg);
}

void KindRegistry::clear_references() {
  core = py::none();
  kinds = py::list();
  by_parent = py::none();
}

void reload_running_registry() {
  if (auto* core = support::core_accessor::running_if_ready()) core->kind_registry().reload();
}

void init(py::module_& m) {
  state().defaultdict = keep_import("collections", "defaultdict");
  state().list_type = keep_import("builtins", "list");
  state().object_model = keep(py::module_::import("tovarin.vessik.objects"));
  m.def(
      "is_kind", [](py::object cls) { return is_kind(cls); }, py::arg("cls"),
      "Whether the class is a node kind: derived from WrappedObject, not declared abstract.");
  m.def("reload_running_registry", &reload_running_registry,
        "Fills the running core's kind registry again (after a plug-in became active).");
  if (already_bound<KindRegistry>(m, "KindRegistry")) return;
  auto cls = record_class<KindRegistry>(m, "KindRegistry",
                                        {{"core"}, {"kinds", false}, {"by_parent", false}},
                                        /*abstract=*/false, record_gc_support());
  cls.def_property(
      "core", [](const KindRegistry& self) { return self.core; },
      [](KindRegistry& self, py::object value) { self.core = std::move(value); });
  cls.def_property(
      "kinds", [](const KindRegistry& self) { return self.kinds; },
      [](KindRegistry& self, py::list value) { self.kinds = std::move(value); });
  cls.def_property(
      "by_parent", [](const KindRegistry& self) { return self.by_parent; },
      [](KindRegistry& self, py::object value) { self.by_parent = std::move(value); });
  cls.def("__post_init__", &KindRegistry::reload)
      .def("reload", &KindRegistry::reload)
      .def("collect_kinds", &KindRegistry::collect_kinds, py::arg("unit"))
      .def("index", &KindRegistry::index);
  cls.release();
}

}  // namespace vessik::objects::kind_registry
