// The Python class and functions of the standard-error filter, part of
// tovarin.vessik.support.runtime_utils.
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::support::runtime_utils {

namespace {

constexpr const char* kPatchMarker = "__qm__patched__";

py::object build_filter_class(py::module_& m) {
  auto none_method = [](PyClass& cls, const char* name) {
    cls.method(name, [](py::object, py::args, py::kwargs) { return py::none(); });
  };
  PyClass cls(m, "StderrFilter", py::make_tuple(py::module_::import("typing").attr("TextIO")));
  cls.doc(
         "Stands in for sys.stderr: drops the engine's own text and passes the rest to the "
         "real standard error.")
      .method(
          "write", [](py::object, py::object text) { return filter_write(text); },
          py::arg("text"))
      // Lines go through the same test as write, so the same text passes or is dropped.
      .method(
          "writelines",
          [](py::object, py::iterable lines) {
            for (py::handle line : lines) filter_write(line);
          },
          py::arg("lines"))
      .property("buffer", [](py::object) { return real_stream().attr("buffer"); })
      .property("encoding", [](py::object) { return real_stream().attr("encoding"); })
      .property("line_buffering",
                [](py::object) { return truthy(real_stream().attr("line_buffering")); })
      .property("newlines", [](py::object) { return real_stream().attr("newlines"); })
      .property("errors", [](py::object) { return py::none(); })
      .property("mode", [](py::object) { return py::str(""); })
      .property("name", [](py::object) { return py::str("std"); })
      .property("closed", [](py::object) { return false; })
      .method("fileno", [](py::object) { return real_stream().attr("fileno")(); })
      .method("flush", [](py::object) { return real_stream().attr("flush")(); })
      .method("isatty", [](py::object) { return false; })
      .method("writable", [](py::object) { return true; });
  for (const char* name : {"close", "read", "readable", "readline", "readlines", "seek", "seekable",
                           "tell", "truncate", "__enter__", "__exit__", "__iter__", "__next__"}) {
    none_method(cls, name);
  }
  return cls.build();
}

}  // namespace

void bind_stderr_filter(py::module_& m) {
  detail::StderrFilterState& s = detail::stderr_filter_state();
  s.exec = keep_import("builtins", "exec");
  s.compile = keep_import("builtins", "compile");
  s.patch_marker = keep(py::str(kPatchMarker));
  s.filter_class = build_filter_class(m).release();
  m.def("stderr_filtered", [] { return as_context_manager(stderr_filtered()); });
  m.def("real_stderr", [] { return as_context_manager(real_stderr()); });
  m.def(
      "run",
      [](py::object code, py::object globals, py::object locals) { run(code, globals, locals); },
      py::arg("code"), py::arg("globals"), py::arg("locals"),
      "exec with the standard error filtered and tracing off.");
  m.def(
      "compile_filtered",
      [](py::object source, py::object filename, py::object mode) {
        return compile_filtered(source, filename, mode);
      },
      py::arg("source"), py::arg("filename"), py::arg("mode"),
      "compile with the standard error filtered.");
  m.def(
      "print_stderr", [](const std::string& text) { print_stderr(text); }, py::arg("text"),
      "Writes the text in red on the real standard error.");
  m.def(
      "patch",
      [](py::object owner, py::object name, py::object function) { patch(owner, name, function); },
      py::arg("owner"), py::arg("name"), py::arg("function"));
  m.def(
      "is_patched_frame", [](py::object frame) { return is_patched_frame(frame); },
      py::arg("frame"));
}

}  // namespace vessik::support::runtime_utils
