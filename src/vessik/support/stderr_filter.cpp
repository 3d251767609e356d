#include "vessik/support/stderr_filter.h"

#include <string>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/colors.h"
#include "vessik/support/frames.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/trace_control.h"

namespace vessik::support::runtime_utils {

namespace {

constexpr const char* kPatchMarker = "__qm__patched__";

// The Python objects of this part, resolved when the module initialises.
struct State {
  py::handle filter_class;
  py::handle exec;
  py::handle compile;
  py::handle patch_marker;  // kPatchMarker as a text
};
State state;

struct QuietState {
  int depth = 0;  // quiet sections open on this thread
  int floor = 0;  // the depth when the innermost patched replacement started
};
thread_local QuietState quiet_state;

py::object real_stream() {
  py::object stream = sys_attr("__stderr__");
  return stream ? stream : py::none();
}

// True when a frame of the calling thread's stack runs code of the product package's own files
// in a namespace that `patch` has not marked.
bool package_frame_on_stack() {
  const std::string& package = product_package_dir();
  if (package.empty()) return false;
  PyFrameObject* current = PyEval_GetFrame();
  if (!current) return false;
  for (py::object frame = borrow(reinterpret_cast<PyObject*>(current)); !frame.is_none();
       frame = caller_of(frame)) {
    auto* raw = reinterpret_cast<PyFrameObject*>(frame.ptr());
    auto code =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(raw)));
    PyObject* filename = reinterpret_cast<PyCodeObject*>(code.ptr())->co_filename;
    Py_ssize_t size = 0;
    const char* text =
        PyUnicode_Check(filename) ? PyUnicode_AsUTF8AndSize(filename, &size) : nullptr;
    if (!text) PyErr_Clear();
    if (text && is_inside(std::string_view(text, size), package)) {
      auto globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(raw));
      if (!PyDict_Check(globals.ptr()) || !dict_contains(globals, state.patch_marker)) return true;
    }
  }
  return false;
}

py::object filter_write(py::object /*self*/, py::object text) {
  if (in_quiet_section() || package_frame_on_stack()) return py::int_(0);
  return real_stream().attr("write")(text);
}

void build_filter_class(py::module_& m) {
  auto none_method = [](PyClass& cls, const char* name) {
    cls.method(name, [](py::object, py::args, py::kwargs) { return py::none(); });
  };
  PyClass cls(m, "StderrFilter", py::make_tuple(py::module_::import("typing").attr("TextIO")));
  cls.doc(
         "Stands in for sys.stderr: drops the engine's own text and passes the rest to the "
         "real standard error.")
      .method("write", &filter_write, py::arg("text"))
      // Lines go through write, so the same text passes or is dropped.
      .method(
          "writelines",
          [](py::object self, py::iterable lines) {
            for (py::handle line : lines) self.attr("write")(line);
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
  state.filter_class = cls.build().release();
}


}  // namespace

QuietSection::QuietSection() { ++quiet_state.depth; }
QuietSection::~QuietSection() { --quiet_state.depth; }

PatchedCall::PatchedCall() : saved_floor_(quiet_state.floor) {
  quiet_state.floor = quiet_state.depth;
}
PatchedCall::~PatchedCall() { quiet_state.floor = saved_floor_; }

bool in_quiet_section() { return quiet_state.depth > quiet_state.floor; }

Bracket stderr_filtered() {
  return swap_sys_attr("stderr",
                       [] { return py::reinterpret_borrow<py::object>(state.filter_class)(); });
}

Bracket real_stderr() {
  return swap_sys_attr("stderr", [] { return real_stream(); });
}

void run(py::handle code, py::handle globals, py::handle locals) {
  QuietSection quiet;
  Scoped filtered(stderr_filtered());
  Scoped untraced(tracing_disabled());
  state.exec(code, globals, locals);
}

py::object compile_filtered(py::handle source, py::handle filename, py::handle mode) {
  QuietSection quiet;
  Scoped filtered(stderr_filtered());
  return state.compile(source, filename, mode);
}

void print_stderr(std::string_view text) {
  // The real standard error: sys.stderr may be the engine's own filter just now.
  py::object stream = real_stream();
  // Red on a terminal only: a log file or a pipe gets the plain text.
  stream.attr("write")(text_of_utf8(colors::paint(text, colors::kRed, stream) + "\n"));
  stream.attr("flush")();
}

void patch(py::handle owner, py::handle name, py::handle function) {
  py::setattr(owner, name, function);
  // A C++ replacement has no namespace (and no frames); it opens a PatchedCall instead.
  py::object globals = attr_or_none(function, "__globals__");
  if (!globals.is_none()) globals[state.patch_marker] = true;
}

bool is_patched_frame(py::handle frame) {
  return frame.attr("f_globals").contains(state.patch_marker);
}

void bind_stderr_filter(py::module_& m) {
  state.exec = keep_import("builtins", "exec");
  state.compile = keep_import("builtins", "compile");
  state.patch_marker = keep(py::str(kPatchMarker));
  build_filter_class(m);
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
