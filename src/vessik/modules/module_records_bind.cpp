// The Python classes of the module records (ModuleName, ModuleObject, ModuleUpdate,
// AttributeWrite, ModuleRegistry) and the module's initialisation; their logic is in
// module_records.cpp.
#include "vessik/diagnostics/log.h"
#include "vessik/modules/module_records.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::modules::module_records {

using detail::state;

namespace {

using diagnostics::Level;
using objects::Field;
using objects::object_tree::ActionBase;

// ModuleName equality tests the other text against this before it looks at its own.
constexpr const char* kMainName = "__main__";

// A borrowed handle on the interpreter's static str type, so there is no reference count to
// manage.
py::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

}  // namespace

namespace {

// Exposes a py::object member as a read-write Python attribute. A null member reads as
// AttributeError carrying the field's name, while a member holding none reads as None. The setter
// stores whatever object it is given, without a type check.
template <typename Class, typename T>
void def_field(Class& cls, const char* name, py::object T::*member) {
  cls.def_property(
      name,
      [member, name](const T& self) -> py::object {
        if (!(self.*member)) raise_error(PyExc_AttributeError, name);
        return self.*member;
      },
      [member](T& self, py::object value) { self.*member = std::move(value); });
}

// ModuleName equality: the plain text comparison with another text, except that it never
// equals "__main__" (so the hash, that of its text, agrees with it).
py::object module_name_equals(py::handle self, py::handle other) {
  // For a non-text operand, NotImplemented lets Python try the other side's comparison before it
  // falls back to identity.
  if (!PyUnicode_Check(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  const std::string other_text = text_of(other);
  // Decided before the own text is read, so ModuleName("__main__") == "__main__" is false, and so
  // is comparing two ModuleNames that both hold that text. With "pkg.a" on both sides the result
  // is true. Written the other way round, "__main__" == name also lands here, because Python asks
  // the operand of the subclass first.
  if (other_text == kMainName) return py::bool_(false);
  return py::bool_(text_of(self) == other_text);
}

// Names the tree's fields together with the record's own. The members body_symbol, body_bindings,
// normal_path and only_members are absent here and get no def_field either, so they stay on the
// C++ side.
std::vector<Field> record_fields() {
  return {{"module", false}, {"py_obj"},         {"name", false},
          {"key"},           {"parent", false},  {"children", false},
          {"symbol", false}, {"path"},           {"source", false},
          {"module_name", false}, {"source_registry", false}, {"code", false},
          {"lock", false}};
}

void bind_module_object(py::module_& m) {
  using objects::object_tree::SymbolicContainer;
  auto cls = objects::record_class<ModuleObject, SymbolicContainer>(
      m, "ModuleObject", record_fields(), false, py::multiple_inheritance());
  def_field(cls, "path", &ModuleObject::path);
  def_field(cls, "source", &ModuleObject::source);
  def_field(cls, "module_name", &ModuleObject::module_name);
  def_field(cls, "source_registry", &ModuleObject::source_registry);
  def_field(cls, "code", &ModuleObject::code);
  def_field(cls, "lock", &ModuleObject::lock);
  cls.attr("kind_name") = py::str(ModuleObject::kKindName);
  // Python gets the do_ functions, not the wrappers that honour an override: an override that
  // calls its base method thus reaches the C++ logic instead of being dispatched back to itself.
  // The virtual ones still select the C++ subclass's version.
  cls.def("set_symbol", &ModuleObject::do_set_symbol, py::arg("symbol"))
      .def("new_source", &ModuleObject::do_new_source)
      .def("preprocess", &ModuleObject::do_preprocess)
      .def("run", &ModuleObject::do_run)
      .def("get_code", &ModuleObject::do_get_code)
      .def("execute", &ModuleObject::do_execute)
      .def("__hash__", [](ModuleObject& self) { return py::hash(self.full_name()); });
  // Equality by full name fits the hash above, which is also taken from the full name: equal
  // records hash alike in sets and dicts.
  cls.attr("__eq__") = node_equality();
  // A module is the root of its tree, so it claims no key or object as a member, and parent_kinds
  // below names no kind that could hold it.
  objects::def_classmethod(
      cls, "matches", [](py::handle, py::handle, py::handle, py::handle) { return false; },
      py::arg("key"), py::arg("py_obj"), py::arg("parent") = py::none());
  objects::def_classmethod(cls, "parent_kinds", [](py::handle) { return py::list(); });
  // release() gives up the reference without dropping it, so the stored handle stays valid; cls is
  // empty afterwards, which is why this comes last.
  state().module_object_class = cls.release();
}

void bind_module_update(py::module_& m) {
  auto cls = objects::record_class<ModuleUpdate, ActionBase>(
      m, "ModuleUpdate", {{"obj"}, {"records"}, {"full_name"}, {"old_symbol", false}}, false);
  def_field(cls, "records", &ModuleUpdate::records);
  def_field(cls, "full_name", &ModuleUpdate::full_name);
  // Unlike the two fields above, which start as none, this one starts null: reading it before
  // execute has saved a table raises AttributeError.
  def_field(cls, "old_symbol", &ModuleUpdate::old_symbol);
  cls.attr("order") = py::int_(ModuleUpdate::kOrder);
  cls.attr("action_name") = py::str(ModuleUpdate::kActionName);
  cls.def_property_readonly("module", &ModuleUpdate::module)
      .def("describe", &ModuleUpdate::describe_update)
      .def("__repr__", &ModuleUpdate::describe_update)
      .def("log", [](ModuleUpdate& self) {
        // The level is tested first so that the description is not built when nothing would be
        // logged.
        if (diagnostics::log_enabled(Level::Info)) {
          diagnostics::log(Level::Info, text_of(self.describe_update()));
        }
      });
  // Read from the base's own __dict__, where a missing entry raises KeyError; plain attribute
  // access would quietly find object's identity comparison instead.
  cls.attr("__eq__") = objects::object_tree::action_base_class().attr("__dict__")["__eq__"];
  // Passes only the path, so updates made from Python have skip_unchanged off and carry no saved
  // snapshot. The class argument is ignored: calling it on a subclass gives the same updates.
  objects::def_classmethod(
      cls, "create", [](py::handle, py::handle path) { return create_updates(path); },
      py::arg("path"));
  state().module_update_class = cls.release();
}

// The value to store has no Python attribute here; only obj and name are declared as fields.
void bind_attribute_write(py::module_& m) {
  auto cls = objects::record_class<AttributeWrite, ActionBase>(m, "AttributeWrite",
                                                               {{"obj"}, {"name"}}, false);
  def_field(cls, "name", &AttributeWrite::name);
  cls.attr("action_name") = py::str(AttributeWrite::kActionName);
  cls.def("describe", &AttributeWrite::describe_write)
      .def("__repr__", &AttributeWrite::describe_write);
  state().attribute_write_class = cls.release();
}

}  // namespace

void init(py::module_& m) {
  state().builtins_dict = keep(py::module_::import("builtins").attr("__dict__"));
  state().compile = keep_import("builtins", "compile");
  state().exec = keep_import("builtins", "exec");
  // importlib trims its own frames from the traceback of a failing import where they lead to a
  // call of this function.
  state().call_with_frames_removed =
      keep_import("importlib._bootstrap", "_call_with_frames_removed");
  state().allocate_lock = keep_import("_thread", "allocate_lock");

  py::handle property = py::module_::import("builtins").attr("property");
  // Makes instance.__class__ report str, while type(instance) is still ModuleName.
  py::object reports_str = property(py::cpp_function([](py::handle) { return str_type(); },
                                                     py::name("__class__"), py::is_method(m)));
  state().module_name_class =
      PyClass(m, "ModuleName", py::make_tuple(str_type()))
          .doc("A module's __name__ that never equals \"__main__\".")
          .static_method("__new__",
                         [](py::handle cls, py::handle value) {
                           // The value goes through str() first, so a non-text argument is
                           // accepted, and cls is passed on so that a subclass gets its own
                           // instances.
                           return str_type().attr("__new__")(cls, py::str(value));
                         })
          .attr("__class__", reports_str)
          .method("__hash__", [](py::handle self) { return py::hash(py::str(self)); })
          .method("__eq__", &module_name_equals)
          .build()
          .release();

  // pybind11 refuses to register a C++ type twice, so a repeated initialisation reuses the classes
  // kept in the state. ModuleObject stands for all three, which are bound together below.
  if (already_bound<ModuleObject>(m, "ModuleObject")) {
    m.attr("ModuleUpdate") = state().module_update_class;
    m.attr("AttributeWrite") = state().attribute_write_class;
  } else {
    bind_module_object(m);
    bind_module_update(m);
    bind_attribute_write(m);
  }

  if (!already_bound<ModuleRegistry>(m, "ModuleRegistry")) {
    py::class_<ModuleRegistry>(m, "ModuleRegistry",
                               "The records of the loaded user modules, by file and name.")
        .def(py::init<py::object>(), py::arg("root"))
        .def_readonly("root", &ModuleRegistry::root)
        .def_readonly("records_by_path", &ModuleRegistry::records_by_path)
        // Frame reloading reads the same mapping under this name.
        .def_readonly("modules", &ModuleRegistry::records_by_path)
        .def("__getitem__", &ModuleRegistry::entry, py::arg("path"))
        .def("add", &ModuleRegistry::add, py::arg("record"))
        .def(
            "create",
            [](ModuleRegistry& registry, py::handle py_obj, py::handle path) {
              // normal_path keeps its empty default; only C++ callers can supply it.
              return registry.create(py_obj, path);
            },
            py::arg("py_obj"), py::arg("path"))
        .def("remove", &ModuleRegistry::remove, py::arg("record"));
  }

  // Has to follow the binding above, which fills both class handles on the first initialisation.
  // The create handed over is already bound to the ModuleUpdate class, so it is called with the
  // path alone.
  objects::object_tree::register_module_records(state().module_object_class,
                                                py::getattr(state().module_update_class, "create"));

  // The runtime utilities offer the check under both its names; it needs the module update, so
  // the module records put it there.
  py::object check = py::cpp_function(
      [](py::handle record, py::handle items) {
        return find_by_path(record.attr("path"), items);
      },
      py::name("find_by_path"), py::arg("module"), py::arg("items"),
      "Whether one of the items updates a module whose file is the record's.");
  py::module_ runtime_module = py::module_::import("tovarin.vessik.support.runtime_utils");
  runtime_module.attr("find_by_path") = check;
  runtime_module.attr("has_module_update") = check;
}

}  // namespace vessik::modules::module_records
