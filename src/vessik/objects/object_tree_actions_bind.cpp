// The Python classes of the actions of tovarin.vessik.objects.object_tree (object_tree_bind.cpp
// binds the nodes and initialises the module).
#include <string>
#include <utility>

#include "vessik/objects/object_tree.h"
#include "vessik/objects/object_tree_bind.h"
#include "vessik/objects/object_tree_state.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::objects::object_tree::detail {

namespace {

using UpdateFrameRecord = BaseObject::DeepUpdateAction::UpdateFrameRecord;
using objects::plain_record_class;
using objects::record_class;

py::object own_action_equality(py::handle self, py::handle other) {
  if (!is_node_of(other, tree_state().action_base)) return py::bool_(false);
  return py::bool_(equal(as<ActionBase>(self).describe(), as<ActionBase>(other).describe()));
}

py::object not_implemented_classmethod(py::handle, py::args, py::kwargs) { raise_not_implemented(); }

}  // namespace

void bind_actions(py::module_& m) {
  auto cls = record_class<ActionBase>(m, "ActionBase", {{"obj"}}, /*abstract=*/true,
                                      objects::record_gc_support());
  bind_object_field(cls, "obj", &ActionBase::obj);
  cls.attr("order") = py::int_(ActionBase::kOrder);
  cls.attr("action_name") = py::str(ActionBase::kActionName);
  cls.def("__post_init__", [](ActionBase& self) { self.post_init(); })
      .def("log", &ActionBase::log)
      .def("prepare_rollback", &ActionBase::do_prepare_rollback)
      .def("rollback", &ActionBase::do_rollback)
      .def("is_equal", [](ActionBase&, py::object) -> py::object { raise_not_implemented(); },
           py::arg("other"))
      .def("execute", &ActionBase::do_execute, py::arg("executed"))
      .def("mark_executed", &ActionBase::mark_executed, py::arg("executed"))
      .def("post_execute", &ActionBase::do_post_execute)
      .def("__repr__", &ActionBase::describe)
      .def("describe", &ActionBase::describe)
      .def("describe_display", &ActionBase::describe_display)
      .def("to_public", &ActionBase::to_public, py::arg("public_kind"))
      .def("public_view", &ActionBase::do_public_view);
  register_native_post_init(cls, [](PyRecord& record) {
    dynamic_cast<ActionBase&>(record).post_init();
  });
  def_classmethod(cls, "is_needed", &not_implemented_classmethod);
  bind_own_equality(cls, &own_action_equality);
  // `name` is another name of the class-level `action_name`, read through the class or an
  // instance alike (a descriptor that answers the owner's value). The descriptor's class is
  // bound in the module under its private name, where its __qualname__ finds it.
  py::object alias = PyClass(m, "_ActionNameAlias")
                         .doc("The class-level action_name under the name `name`.")
                         .method("__get__",
                                 [](py::handle, py::handle, py::handle owner) {
                                   return owner.attr("action_name");
                                 },
                                 py::arg("obj"), py::arg("owner") = py::none())
                         .build();
  cls.attr("name") = alias();
  tree_state().action_base = cls.release();
}

void bind_base_actions(py::handle base) {
  using B = BaseObject;
  auto add = record_class<B::AddAction, ActionBase>(base, "AddAction", {{"obj"}}, false);
  add.attr("action_name") = py::str(B::AddAction::kActionName);

  auto update = record_class<B::UpdateAction, ActionBase>(base, "UpdateAction",
                                                          {{"obj"}, {"new"}}, false);
  update.attr("action_name") = py::str(B::UpdateAction::kActionName);
  bind_object_field(update, "new", &B::UpdateAction::new_node);

  auto remove = record_class<B::DeleteAction, ActionBase>(base, "DeleteAction", {{"obj"}}, false);
  remove.attr("action_name") = py::str(B::DeleteAction::kActionName);

  auto deep = record_class<B::DeepUpdateAction, ActionBase>(
      base, "DeepUpdateAction", {{"obj"}, {"new"}, {"undo_records", false}}, false);
  deep.attr("action_name") = py::str(B::DeepUpdateAction::kActionName);
  bind_object_field(deep, "new", &B::DeepUpdateAction::new_node);
  deep.def_property(
      "undo_records", [](const B::DeepUpdateAction& self) { return self.undo_records; },
      [](B::DeepUpdateAction& self, py::list value) { self.undo_records = std::move(value); });
  deep.def("find_referrers", &B::DeepUpdateAction::find_referrers, py::arg("obj"))
      .def("replace_references", &B::DeepUpdateAction::replace_references, py::arg("old"),
           py::arg("new"))
      .def_static("same_object_or_equal", &B::DeepUpdateAction::same_object_or_equal,
                  py::arg("old"), py::arg("new"),
                  "Whether a replacement would change nothing: the same object, or an equal one.")
      .def_static("is_shared_constant", &B::DeepUpdateAction::is_shared_constant,
                  py::arg("obj"),
                  "Whether the object is shared by unrelated code (the empty tuple), so that its "
                  "holders are never rewritten.");

  auto record = plain_record_class<UpdateFrameRecord>(
      deep, "UpdateFrameRecord",
      {{"py_obj"}, {"mapping"}, {"key"}, {"value"}, {"action"}, {"new_value", true, false}},
      objects::record_gc_support());
  bind_object_field(record, "py_obj", &UpdateFrameRecord::py_obj);
  bind_object_field(record, "mapping", &UpdateFrameRecord::mapping);
  bind_object_field(record, "key", &UpdateFrameRecord::key);
  bind_object_field(record, "value", &UpdateFrameRecord::value);
  bind_object_field(record, "action", &UpdateFrameRecord::action);
  bind_object_field(record, "new_value", &UpdateFrameRecord::new_value);
  record.def("execute", &UpdateFrameRecord::execute);
  record.def("__repr__", [](py::handle self) {
    py::tuple names = py::type::of(self).attr("__record_fields__");
    std::string text = std::string(py::str(py::type::of(self).attr("__qualname__"))) + "(";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ", ";
      text += std::string(py::str(names[i])) + "=" +
              utf8_text(py::repr(py::getattr(self, names[i])));
    }
    return text_of_utf8(text + ")");
  });
  tree_state().update_frame_record = record.release();
}

void bind_wrapped_actions(py::handle wrapped) {
  using B = BaseObject;
  using W = WrappedObject;
  auto add = record_class<W::AddAction, B::AddAction>(wrapped, "AddAction", {{"obj"}, {"parent"}},
                                                      false);
  add.attr("action_name") = py::str(B::AddAction::kActionName);
  bind_object_field(add, "parent", &W::AddAction::parent);

  auto update = record_class<W::UpdateAction, B::UpdateAction>(wrapped, "UpdateAction",
                                                               {{"obj"}, {"new"}}, false);
  update.attr("action_name") = py::str(B::UpdateAction::kActionName);

  auto remove = record_class<W::DeleteAction, B::DeleteAction>(wrapped, "DeleteAction",
                                                               {{"obj"}, {"parent"}}, false);
  remove.attr("action_name") = py::str(B::DeleteAction::kActionName);
  bind_object_field(remove, "parent", &W::DeleteAction::parent);

  auto deep = record_class<W::DeepUpdateAction, B::DeepUpdateAction>(
      wrapped, "DeepUpdateAction", {{"obj"}, {"new"}, {"undo_records", false}}, false);
  deep.attr("action_name") = py::str(B::DeepUpdateAction::kActionName);
}

}  // namespace vessik::objects::object_tree::detail
