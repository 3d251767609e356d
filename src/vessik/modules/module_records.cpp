#include "vessik/modules/module_records.h"

#include <string>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/runtime_utils.h"

namespace vessik::modules::module_records {

namespace {

constexpr const char* kMainName = "__main__";

py::handle g_module_name_class;
py::handle g_module_object_class;

py::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

// ModuleName equality: the plain text comparison with another text, except that it never
// equals "__main__" (so the hash, that of its text, agrees with it).
py::object module_name_equals(py::handle self, py::handle other) {
  if (!PyUnicode_Check(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  const std::string other_text = utf8_text(py::str(other));
  if (other_text == kMainName) return py::bool_(false);
  return py::bool_(utf8_text(py::str(self)) == other_text);
}

}  // namespace

ModuleRegistry::ModuleRegistry(py::object root_path)
    : root(std::move(root_path)),
      records_by_path(py::module_::import("collections").attr("defaultdict")(
          py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type)))) {}

py::dict ModuleRegistry::entry(py::handle path) { return records_by_path[path]; }

void ModuleRegistry::add(py::handle record) {
  entry(record.attr("path"))[record.attr("full_name")] = record;
}

py::object ModuleRegistry::create(py::handle py_obj, py::handle path) {
  std::string name = utf8_text(py::str(py_obj.attr("__name__")));
  py::str key = text_of_utf8(support::runtime_utils::split_dotted(name).back());
  if (!g_module_object_class) throw py::type_error("the module kind is not available");
  py::object record = py::reinterpret_borrow<py::object>(g_module_object_class)(
      py::arg("py_obj") = py_obj, py::arg("key") = key, py::arg("path") = path);
  add(record);
  return record;
}

py::handle module_name_class() { return g_module_name_class; }

void init(py::module_& m) {
  py::handle property = py::module_::import("builtins").attr("property");
  py::object reports_str = property(py::cpp_function([](py::handle) { return str_type(); },
                                                     py::name("__class__"), py::is_method(m)));
  g_module_name_class =
      PyClass(m, "ModuleName", py::make_tuple(str_type()))
          .doc("A module's __name__ that never equals \"__main__\".")
          .static_method("__new__",
                         [](py::handle cls, py::handle value) {
                           return str_type().attr("__new__")(cls, py::str(value));
                         })
          .attr("__class__", reports_str)
          .method("__hash__", [](py::handle self) { return py::hash(py::str(self)); })
          .method("__eq__", &module_name_equals)
          .build()
          .release();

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
        .def("create", &ModuleRegistry::create, py::arg("py_obj"), py::arg("path"));
  }
}

}  // namespace vessik::modules::module_records
