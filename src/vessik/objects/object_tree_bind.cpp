// The Python classes of tovarin.vessik.objects.object_tree: the nodes and the module's
// initialisation. The actions' classes are bound in object_tree_actions_bind.cpp, the logic is in
// object_tree.cpp and deep_update.cpp; neither file holds pybind11 class templates, so that a
// change of the logic does not compile them again.
#include "vessik/objects/object_tree_bind.h"

#include <string>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/objects/object_tree.h"
#include "vessik/objects/object_tree_state.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::objects::object_tree {

namespace {

TreeState& state() { return base::engine_state<TreeState>(); }

py::object own_node_equality(py::handle self, py::handle other) {
  if (!is_node_of(other, state().base_object)) return py::bool_(false);
  return py::bool_(equal(as<BaseObject>(self).full_name(), as<BaseObject>(other).full_name()));
}

}  // namespace

TreeState& tree_state() { return state(); }

py::handle action_base_class() { return state().action_base; }
py::handle base_object_class() { return state().base_object; }
py::handle wrapped_object_class() { return state().wrapped_object; }
py::handle foreigner_object_class() { return state().foreigner_object; }
py::handle container_object_class() { return state().container_object; }
py::handle scope_container_class() { return state().scope_container; }
py::handle symbolic_container_class() { return state().symbolic_container; }
py::handle update_frame_record_class() { return state().update_frame_record; }

namespace detail {

void bind_own_equality(py::handle cls, py::object (*equality)(py::handle, py::handle)) {
  cls.attr("__eq__") = py::cpp_function(equality, py::name("__eq__"), py::is_method(cls));
}

void raise_not_implemented() { raise_bare(PyExc_NotImplementedError); }

}  // namespace detail

namespace {

using detail::bind_own_equality;
using detail::raise_not_implemented;
using objects::record_class;

std::vector<Field> node_fields() { return {{"module"}, {"py_obj"}, {"name", false}}; }

void bind_nodes(py::module_& m) {
  // BaseObject
  auto base = record_class<BaseObject>(m, "BaseObject", node_fields(), /*abstract=*/true,
                                       objects::record_gc_support());
  state().base_object = base.ptr();
  detail::bind_base_actions(base);
  bind_object_field(base, "module", &BaseObject::module);
  bind_object_field(base, "py_obj", &BaseObject::py_obj);
  base.def_property(
      "name", [](const BaseObject& self) { return self.get_name(); },
      [](BaseObject& self, py::object value) { self.name = std::move(value); });
  base.attr("kind_name") = py::str(BaseObject::kKindName);
  base.attr("namespace") = py::str("");
  base.def("__post_init__", [](BaseObject& self) { self.post_init(); })
      .def("label", &BaseObject::label, py::arg("text"))
      .def("refers_to", &BaseObject::do_refers_to, py::arg("key"), py::arg("py_obj"))
      .def_property_readonly("full_name", &BaseObject::do_full_name)
      .def("describe", &BaseObject::describe)
      .def("describe_display", &BaseObject::describe_display)
      .def(
          "to_public",
          [](BaseObject& self, py::object kind, py::kwargs extra) {
            return self.to_public(kind, py::dict(extra));
          },
          py::arg("public_kind"))
      .def("public_view", &BaseObject::own_public_view)
      .def_property_readonly("relative_name", &BaseObject::relative_name)
      .def("__repr__", &BaseObject::describe);
  register_native_post_init(base, [](PyRecord& record) {
    dynamic_cast<BaseObject&>(record).post_init();
  });
  def_classmethod(base, "create",
                  [](py::handle cls, py::args args, py::kwargs kwargs) { return cls(*args, **kwargs); });
  def_classmethod(
      base, "is_simple_value",
      [](py::handle, py::handle obj) { return BaseObject::is_simple_value(obj); }, py::arg("obj"));
  def_classmethod(
      base, "matches",
      [](py::handle, py::handle, py::handle, py::handle) -> py::object { raise_not_implemented(); },
      py::arg("key"), py::arg("py_obj"), py::arg("parent") = py::none());
  def_classmethod(base, "parent_kinds", [](py::handle) -> py::object { raise_not_implemented(); });
  bind_own_equality(base, &own_node_equality);
  base.release();

  // WrappedObject
  std::vector<Field> wrapped_fields = fields_of(state().base_object);
  wrapped_fields.push_back({"key"});
  wrapped_fields.push_back({"parent"});
  auto wrapped = record_class<WrappedObject, BaseObject>(m, "WrappedObject", wrapped_fields, true);
  state().wrapped_object = wrapped.ptr();
  detail::bind_wrapped_actions(wrapped);
  bind_object_field(wrapped, "key", &WrappedObject::key);
  bind_object_field(wrapped, "parent", &WrappedObject::parent);
  wrapped.attr("kind_name") = py::str(WrappedObject::kKindName);
  def_classmethod(
      wrapped, "from_object",
      [](py::handle cls, py::handle key, py::handle obj, py::handle parent) {
        return WrappedObject::from_object(cls, key, obj, parent);
      },
      py::arg("key"), py::arg("py_obj"), py::arg("parent"));
  def_classmethod(wrapped, "priority", [](py::handle) { return WrappedObject::kPriority; });
  register_native_priority(wrapped, WrappedObject::kPriority);
  def_classmethod(wrapped, "parent_kinds", [](py::handle) {
    py::list kinds;
    kinds.append(state().container_object);
    return kinds;
  });
  py::object same_value = py::cpp_function(
      [](WrappedObject& self, py::handle new_node) { return self.do_same_value(new_node); },
      py::name("same_value"), py::is_method(wrapped), py::arg("new"));
  wrapped.attr("same_value") = same_value;
  wrapped.attr("value_changed") = same_value;
  wrapped.def("rebind", &WrappedObject::do_rebind, py::arg("parent"))
      .def("update_actions", &WrappedObject::do_update_actions, py::arg("new"))
      .def("compare", &WrappedObject::do_compare, py::arg("new"))
      .def("add_actions", &WrappedObject::do_add_actions, py::arg("parent"))
      .def("is_exported", &WrappedObject::do_is_exported)
      .def("delete_actions", &WrappedObject::do_delete_actions)
      .def("qualified_name", &WrappedObject::qualified_name)
      .def("find_users", &WrappedObject::do_find_users)
      .def("is_equal", &WrappedObject::do_is_equal, py::arg("other"))
      .def("is_different", &WrappedObject::do_is_different, py::arg("other"))
      .def("user_module_actions", &WrappedObject::do_user_module_actions);
  bind_own_equality(wrapped, &own_node_equality);
  wrapped.release();

  // ForeignerObject
  auto foreigner = record_class<ForeignerObject, WrappedObject>(
      m, "ForeignerObject", fields_of(state().wrapped_object), false, py::multiple_inheritance());
  state().foreigner_object = foreigner.ptr();
  foreigner.attr("kind_name") = py::str(ForeignerObject::kKindName);
  def_classmethod(
      foreigner, "matches",
      [](py::handle, py::handle key, py::handle obj, py::handle parent) {
        return ForeignerObject::matches(key, obj, parent);
      },
      py::arg("key"), py::arg("py_obj"), py::arg("parent") = py::none());
  register_native_matches(foreigner, [](py::handle key, py::handle obj, py::handle parent) {
    return ForeignerObject::matches(key, obj, parent);
  });
  def_classmethod(foreigner, "parent_kinds", [](py::handle) {
    py::list kinds;
    py::object kind = module_kind();
    if (!kind.is_none()) kinds.append(kind);
    return kinds;
  });
  def_classmethod(foreigner, "priority", [](py::handle) { return ForeignerObject::kPriority; });
  register_native_priority(foreigner, ForeignerObject::kPriority);
  foreigner.release();

  // ContainerObject
  std::vector<Field> container_fields = fields_of(state().wrapped_object);
  container_fields.push_back({"children", false});
  auto container = record_class<ContainerObject, WrappedObject>(
      m, "ContainerObject", container_fields, true, py::multiple_inheritance());
  state().container_object = container.ptr();
  container.def_property(
      "children", [](const ContainerObject& self) { return self.children; },
      [](ContainerObject& self, py::dict value) { self.children = std::move(value); });
  container.attr("kind_name") = py::str(ContainerObject::kKindName);
  container.def("classify_child", &ContainerObject::classify_child, py::arg("key"), py::arg("py_obj"))
      .def("process", &ContainerObject::do_process)
      .def("add_child", &ContainerObject::add_child, py::arg("child"))
      .def("__getitem__", &ContainerObject::get_item, py::arg("name"))
      .def("lookup", &ContainerObject::lookup, py::arg("full_name"))
      .def("describe_tree", &ContainerObject::describe_tree)
      .def("collect_all", &ContainerObject::collect_all)
      .def("resolve", &ContainerObject::resolve, py::arg("name"))
      .def("lookup_object", &ContainerObject::lookup_object, py::arg("py_obj"))
      .def("find_member", &ContainerObject::find_member, py::arg("key"), py::arg("py_obj"))
      .def("members", &ContainerObject::do_members)
      .def("set_child_value", &ContainerObject::do_set_child_value, py::arg("child"))
      .def("delete_child_value", &ContainerObject::do_delete_child_value, py::arg("child"))
      .def("holds_child_value", &ContainerObject::do_holds_child_value, py::arg("child"))
      .def("child_relative_name", &ContainerObject::child_relative_name, py::arg("name"))
      .def_property_readonly("child_kinds", &ContainerObject::do_child_kinds)
      .def("ignores", &ContainerObject::do_ignores, py::arg("key"), py::arg("py_obj"));
  def_classmethod(container, "priority", [](py::handle) { return ContainerObject::kPriority; });
  register_native_priority(container, ContainerObject::kPriority);
  bind_own_equality(container, &own_node_equality);
  container.release();

  // ScopeContainer
  std::vector<Field> scope_fields = fields_of(state().wrapped_object);
  scope_fields.push_back({"symbol"});
  auto scope = record_class<ScopeContainer, WrappedObject>(m, "ScopeContainer", scope_fields, true,
                                                           py::multiple_inheritance());
  state().scope_container = scope.ptr();
  bind_object_field(scope, "symbol", &ScopeContainer::symbol);
  def_classmethod(
      scope, "from_object",
      [](py::handle cls, py::handle key, py::handle obj, py::handle parent) {
        return ScopeContainer::from_object(cls, key, obj, parent);
      },
      py::arg("key"), py::arg("py_obj"), py::arg("parent"));
  register_native_from_object(state().wrapped_object, scope);
  scope.release();

  // SymbolicContainer
  // The fields of both bases, each in its first place.
  std::vector<Field> symbolic_fields = fields_of(state().scope_container);
  symbolic_fields.push_back({"children", false});
  auto symbolic = record_class<SymbolicContainer, ContainerObject, ScopeContainer>(
      m, "SymbolicContainer", symbolic_fields, true);
  state().symbolic_container = symbolic.ptr();
  symbolic.attr("kind_name") = py::str(SymbolicContainer::kKindName);
  symbolic.def("is_foreign_child", &SymbolicContainer::is_foreign_child, py::arg("name"))
      .def("order_by_source", &SymbolicContainer::order_by_source, py::arg("members"));
  bind_own_equality(symbolic, &own_node_equality);
  symbolic.release();
}

}  // namespace

void init(py::module_& m) {
  state().missing = keep(py::module_::import("builtins").attr("object")());
  state().getattr_static = keep_import("inspect", "getattr_static");
  state().sorted = keep_import("builtins", "sorted");
  state().get_objects = keep_import("gc", "get_objects");
  if (already_bound<ActionBase>(m, "ActionBase")) {
    // A second initialisation: the classes exist, put them into the new module.
    m.attr("BaseObject") = state().base_object;
    m.attr("WrappedObject") = state().wrapped_object;
    m.attr("ForeignerObject") = state().foreigner_object;
    m.attr("ContainerObject") = state().container_object;
    m.attr("ScopeContainer") = state().scope_container;
    m.attr("SymbolicContainer") = state().symbolic_container;
  } else {
    detail::bind_actions(m);
    bind_nodes(m);
  }

  m.def(
      "register_module_records",
      [](py::object module_kind, py::object update_factory) {
        register_module_records(module_kind, update_factory);
      },
      py::arg("module_kind"), py::arg("update_factory"),
      "Registers the module kind and the factory of module updates (called with path=...).");
  m.def(
      "rollback_actions", [](py::list executed) { rollback_actions(executed); },
      py::arg("executed"),
      "Undoes the actions of one reload, going on past failed steps, and empties the list.");
}

}  // namespace vessik::objects::object_tree
