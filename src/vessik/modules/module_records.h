// tovarin.vessik.modules.module_records: the record of every loaded user module and the registry
// that keeps them.
//
// ModuleRegistry holds one record per user module that the import hooks executed, by the
// absolute path of the module's file and, within a file, by the module's dotted name (a file
// imported under two names has two records). Records stay for the rest of the process.
//
// ModuleName is the __name__ of the fresh module in which a main module's new text is tried: a
// text that never equals "__main__", so the program's main block does not run again there.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::modules::module_records {

namespace py = pybind11;

class ModuleRegistry {
 public:
  explicit ModuleRegistry(py::object root);

  // The records of the file at `path` by full name: the registry's own live mapping, made empty
  // and kept when the file has none.
  py::dict entry(py::handle path);
  // Stores the record under its path and its full name, replacing one stored there before.
  void add(py::handle record);
  // The record of a module about to run from the file at `path` (absolute): made, added and
  // returned.
  py::object create(py::handle py_obj, py::handle path);

  py::object root;
  // path -> {full name -> record}; reading a missing path makes its empty entry.
  py::object records_by_path;
};

// The classes, valid once the module is initialised.
py::handle module_name_class();

void init(py::module_& m);

}  // namespace vessik::modules::module_records
