// The run-target data classes and the module's initialisation; the logic is in run_targets.cpp.
#include "vessik/command_line/run_targets.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::command_line::run_targets {

using detail::state;

// Fills the state in dependency order: the imported objects come first because the classes take
// some of them as annotations, and each base class must be in the state before a derived class
// names it in its bases tuple.
void init(py::module_& m) {
  state().path_type = keep_import("pathlib", "Path");
  state().abspath = keep_import("os.path", "abspath");
  state().dirname = keep_import("os.path", "dirname");
  state().spec_from_file = keep_import("importlib.util", "spec_from_file_location");
  state().module_from_spec = keep_import("importlib.util", "module_from_spec");
  state().import_module = keep_import("importlib", "import_module");
  state().path_finder = keep_import("importlib.machinery", "PathFinder");
  state().builtin_importer = keep_import("importlib.machinery", "BuiltinImporter");
  state().frozen_importer = keep_import("importlib.machinery", "FrozenImporter");
  state().open = keep_import("builtins", "open");
  // The module itself is kept, not its path or argv, so a list that is later rebound on sys is
  // still found at the time of use.
  state().sys = keep(py::module_::import("sys"));

  py::object list_type = py::module_::import("builtins").attr("list");
  py::object str_type = py::module_::import("builtins").attr("str");
  py::object path_type = borrow(state().path_type);
  py::object text_list = py::module_::import("typing").attr("List")[str_type];

  // The annotations set the order of the dataclass fields: args, file, module, argv. A subclass
  // has to supply both __post_init__, which the generated __init__ calls at its end and which here
  // leaves argv alone, and run, which here raises NotImplementedError. release() hands the class's
  // reference to the state, whose bare handle holds none of its own.
  state().run_target =
      PyClass(m, "RunTarget")
          .doc(
              "The program that the engine runs as the main module: the words that name it and "
              "its arguments (`args`), its source file, the name of its module and the argument "
              "vector it sees.")
          .annotate("args", text_list)
          .annotate("file", path_type)
          .annotate("module", str_type)
          .annotate("argv", text_list)
          .attr("argv", unset_field_from(list_type))
          .method("__post_init__", [](py::handle) {})
          .method("log_data", &detail::log_data)
          .method("run", [](py::handle) { objects::raise_bare(PyExc_NotImplementedError); })
          .build_dataclass()
          .release();

  // Annotating module again gives the inherited field a default without moving it, so args
  // ["app.py", "-v"] with only a file gives module "__main__" and argv ["app.py", "-v"].
  state().file_target =
      PyClass(m, "FileTarget", py::make_tuple(state().run_target))
          .doc("A Python source file run as \"__main__\".")
          .annotate("module", str_type)
          .attr("module", py::str(kMainName))
          .method("__post_init__",
                  [](py::handle self) { self.attr("argv") = py::list(self.attr("args")); })
          .method("run", &detail::run_file)
          .build_dataclass()
          .release();

  // Derives from RunTarget directly, so module has no default here and the caller must give it.
  state().module_target = PyClass(m, "ModuleTarget", py::make_tuple(state().run_target))
                              .doc("A module or package given with -m, run under its dotted name.")
                              .method("__post_init__", &detail::argv_from_file)
                              .method("run", &detail::run_module)
                              .build_dataclass()
                              .release();

  // Inherits run and the default module from FileTarget. Its __post_init__ replaces the inherited
  // one rather than adding to it.
  state().script_target =
      PyClass(m, "ScriptTarget", py::make_tuple(state().file_target))
          .doc("A Python script found on the executable search path, run as \"__main__\".")
          .method("__post_init__", &detail::argv_from_file)
          .build_dataclass()
          .release();
}

}  // namespace vessik::command_line::run_targets
