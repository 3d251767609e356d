/*
 * Imports the listed modules in order and copies their public names into one namespace; a name
 * found twice keeps the later module's value.
 */
#include "vessik/source_model/package.h"

#include "vessik/source_model/nodes.h"

namespace vessik::source_model::package {

void init(py::module_& m) {
  static const char* const kModules[] = {
      "tovarin.vessik.source_model.symbols",     "tovarin.vessik.source_model.nodes",
      "tovarin.vessik.source_model.statements",  "tovarin.vessik.source_model.expressions",
      "tovarin.vessik.source_model.imports",     "tovarin.vessik.source_model.assignments",
      "tovarin.vessik.source_model.source_file", "tovarin.vessik.source_model.registry",
  };
  py::handle module_type(reinterpret_cast<PyObject*>(&PyModule_Type));
  for (const char* name : kModules) {
    py::module_ module = py::module_::import(name);
    for (auto item : module.attr("__dict__").cast<py::dict>()) {
      std::string attr = py::str(item.first);
      // Module objects are left out, so what a module itself imported does not show up here.
      if (attr.starts_with("_") || py::isinstance(item.second, module_type)) continue;
      m.attr(item.first) = item.second;
    }
  }
  // Taken after the imports, since binding the kinds is what enters them in the registry.
  m.attr("syntax_node_registry") = syntax_node_registry();
}

}  // namespace vessik::source_model::package
