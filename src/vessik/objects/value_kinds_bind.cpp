// The Python classes of the value kinds and the module's initialisation; the collection kinds and
// the kinds bound after them are in value_kinds_collections_bind.cpp. The kinds' logic is in
// value_kinds.cpp; the binding files hold the pybind11 class templates, so that a change of the
// logic does not compile them again.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vessik/objects/value_kinds.h"
#include "vessik/objects/value_kinds_bind.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::objects::value_kinds {

using detail::state;

namespace detail {

// Binds the Python kind classes up to ImportNode and gives them class-level values from one static
// table. init either restores classes bound earlier or runs bind_kinds, where record_class creates
// a class, def_kind_values fills it from the row of the same name, and keep_class records it, some
// also in a state slot. Table order is export order, while binding order puts bases first:
// VariableNode stands after DictionaryItemNode here but is bound before it.
const std::vector<KindRow>& rows() {
  static const std::vector<KindRow> table = {
      {"ReferenceNode", "Reference", 10000, nullptr},
      {"FunctionNode", "Function", 10, "Function"},
      {"CachedFunctionNode", "CachedFunction", 40, "CachedFunction"},
      {"LambdaNode", "Lambda", 20, "Lambda"},
      {"DictionaryNode", "Dictionary", 30, "Dictionary"},
      {"DictionaryItemNode", "DictionaryItem", 20, nullptr},
      {"VariableNode", "Variable", 5, "Variable"},
      {"AllNode", "All", 80, "All"},
      {"ImportNode", "Import", 20000, "Import"},
      {"CollectionBase", nullptr, 100, nullptr},
      {"IterableNode", "Iterable", 100, "Iterable"},
      {"ListNode", "List", 100, "List"},
      {"TupleNode", "Tuple", 100, "Tuple"},
      {"DecoratedFunctionNode", "DecoratedFunction", 30, "DecoratedFunction"},
      {"MockedFunctionNode", "MockedFunction", 11, "MockedFunction"},
      {"DecoratedFunctionObjectNode", "DecoratedFunctionObject", 30, "DecoratedFunctionObject"},
  };
  return table;
}

}  // namespace detail

using detail::function_kind;
using detail::keep_class;
using detail::rows;

// The views point at the characters behind each row's name, not into the vector, so they stay
// valid as long as those strings do; for string literals that is the whole process.
std::vector<std::string_view> export_names(const std::vector<KindRow>& rows) {
  std::vector<std::string_view> names;
  for (const auto& row : rows) {
    if (row.exported) names.emplace_back(row.name);
  }
  return names;
}

std::vector<std::string_view> exports() { return export_names(rows()); }

void def_kind_values(py::handle cls, const std::vector<KindRow>& rows,
                     py::object (*parent_kinds)(),
                     bool (*matches)(py::handle, py::handle, py::handle)) {
  const std::string name = text_of(cls.attr("__name__"));
  // The row is found by the Python class name, so the name given at binding and the one in the
  // table must be changed together. A mismatch throws here, while the module initialises, instead
  // of leaving a kind without its values.
  auto row = std::find_if(rows.begin(), rows.end(), [&](const KindRow& r) { return r.name == name; });
  if (row == rows.end()) throw std::logic_error("no kind row for " + name);
  if (row->kind_name) cls.attr("kind_name") = py::str(row->kind_name);
  // Zero defines nothing, so the base's classmethod stays visible. Otherwise the number is copied
  // into the lambda and also registered for native callers, so both routes agree: LambdaNode
  // answers 20 although its base FunctionNode answers 10.
  if (int priority = row->priority) {
    def_classmethod(cls, "priority", [priority](py::handle) { return priority; });
    object_tree::register_native_priority(cls, priority);
  }
  if (row->public_view) object_tree::set_public_view(cls, row->public_view);
  // The function pointer is kept and called on each query, not here, so a parent list may depend
  // on state that is filled after binding.
  if (parent_kinds) {
    def_classmethod(cls, "parent_kinds", [parent_kinds](py::handle) { return parent_kinds(); });
  }
  if (matches) {
    // The class argument is dropped: a Python subclass that inherits this classmethod runs the
    // same native check as the kind itself.
    def_classmethod(
        cls, "matches",
        [matches](py::handle, py::handle key, py::handle obj, py::handle parent) {
          return matches(key, obj, parent);
        },
        py::arg("key"), py::arg("py_obj"), py::arg("parent") = py::none());
    object_tree::register_native_matches(cls, matches);
  }
}

namespace {

void bind_function_actions(py::handle function_cls) {
  using F = FunctionNode;
  // The action is created in the scope of the function class, so Python finds it as
  // FunctionNode.UpdateAction, and derived function kinds inherit it by attribute lookup.
  auto update = record_class<F::UpdateAction, WrappedObject::UpdateAction>(
      function_cls, "UpdateAction", {{"obj"}, {"new"}}, false);
  def_classmethod(
      update, "is_needed",
      [](py::handle, py::handle old_node, py::handle new_node) {
        return F::UpdateAction::is_needed(old_node, new_node);
      },
      py::arg("old"), py::arg("new"));
  // The same static function stands behind the classmethod and the native route, so the two cannot
  // answer differently.
  register_native_is_needed(update, &F::UpdateAction::is_needed);
  // release() gives up ownership without lowering the reference count, so the class object stays
  // alive for the rest of the process.
  update.release();

  auto deep = record_class<F::DeepUpdateAction, WrappedObject::DeepUpdateAction>(
      function_cls, "DeepUpdateAction", {{"obj"}, {"new"}, {"undo_records", false}}, false);
  def_classmethod(
      deep, "is_needed",
      [](py::handle, py::handle old_node, py::handle new_node) {
        return F::DeepUpdateAction::is_needed(old_node, new_node);
      },
      py::arg("old"), py::arg("new"));
  register_native_is_needed(deep, &F::DeepUpdateAction::is_needed);
  deep.release();
}

void bind_kinds(py::module_& m) {
  // ReferenceNode
  {
    auto fields = wrapped_fields();
    // Appended last, so the fields shared with the other wrapped kinds keep their positions.
    fields.push_back({"target", false});
    auto cls = record_class<ReferenceNode, WrappedObject>(m, "ReferenceNode", fields, false,
                                                         py::multiple_inheritance());
    def_kind_values(cls, rows(), &container_parents, &ReferenceNode::matches);
    cls.def_property(
        "target", [](const ReferenceNode& self) { return self.target; },
        [](ReferenceNode& self, py::object value) { self.target = std::move(value); });
    keep_class(cls, &state().reference_type);
  }
  // FunctionNode
  {
    auto cls = function_kind<FunctionNode, ScopeContainer>(m, "FunctionNode",
                                                          &FunctionNode::matches);
    // Bound to the virtual do_get_function, so cached and decorated kinds answer with their own
    // lookup without binding the method again.
    cls.def("get_function", [](FunctionNode& self) { return self.do_get_function(); })
        .def("get_code", &FunctionNode::get_code);
    bind_function_actions(cls);
    keep_class(cls, &state().function_type);
  }
  {
    auto cls = function_kind<CachedFunctionNode, FunctionNode>(m, "CachedFunctionNode",
                                                              &CachedFunctionNode::matches);
    keep_class(cls);
  }
  {
    auto cls = function_kind<LambdaNode, FunctionNode>(m, "LambdaNode", &LambdaNode::matches);
    keep_class(cls);
  }
  // DictionaryNode
  {
    auto cls = record_class<DictionaryNode, ContainerObject>(m, "DictionaryNode",
                                                            container_fields(), false,
                                                            py::multiple_inheritance());
    def_kind_values(cls, rows(), &container_parents, &DictionaryNode::matches);
    keep_class(cls, &state().dictionary_type);
  }
  // VariableNode (bound ahead of DictionaryItemNode, which derives from it), DictionaryItemNode,
  // AllNode
  {
    auto cls = record_class<VariableNode, WrappedObject>(m, "VariableNode", wrapped_fields(),
                                                        false, py::multiple_inheritance());
    // Accepts every object without looking at it. The row's priority, 5, is the lowest in the
    // table; FunctionNode, the next one up, has 10.
    def_kind_values(cls, rows(), &container_parents,
                    [](py::handle, py::handle, py::handle) { return true; });
    keep_class(cls, &state().variable_type);
  }
  {
    auto cls = record_class<DictionaryItemNode, VariableNode>(
        m, "DictionaryItemNode", wrapped_fields(), false, py::multiple_inheritance());
    // Dictionary items name only the dictionary kind as parent, not the general container parents.
    // The slot is read when parent_kinds is called, and the DictionaryNode block above has filled
    // it by then.
    def_kind_values(cls, rows(),
                    [] {
                      py::list kinds;
                      kinds.append(state().dictionary_type);
                      return py::object(kinds);
                    },
                    &DictionaryItemNode::matches);
    keep_class(cls);
  }
  {
    auto cls = record_class<AllNode, VariableNode>(m, "AllNode", wrapped_fields(), false,
                                                  py::multiple_inheritance());
    // Takes the module parents, unlike VariableNode, its base, which takes the container parents.
    def_kind_values(cls, rows(), &module_parents, &AllNode::matches);
    keep_class(cls);
  }
  {
    auto cls = record_class<ImportNode, WrappedObject>(m, "ImportNode", wrapped_fields(), false,
                                                      py::multiple_inheritance());
    def_kind_values(cls, rows(), &container_parents, &ImportNode::matches);
    keep_class(cls);
  }
  // Has to follow the FunctionNode block: the decorated kinds bound there derive from it, and
  // pybind11 needs a base registered before its derived class.
  detail::bind_collection_kinds(m);
}

}  // namespace

// bind_kinds must run only once per process, because pybind11 refuses to register the same C++
// type a second time.
void init(py::module_& m) {
  // A second initialisation puts the classes bound the first time into the new module.
  if (!restore_bound_classes(m)) bind_kinds(m);
}

}  // namespace vessik::objects::value_kinds
