// The Python class of the display names and the module's initialisation; the logic is in
// display_names.cpp.
#include "vessik/support/display_names.h"

#include <iterator>
#include <string>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::support::display_names {

using detail::state;

namespace {
void bind_display_names(py::module_& m);
}  // namespace

void init(py::module_& m) {
  state().os_getcwd = keep_import("os", "getcwd");
  state().os_path_expanduser = keep_import("os.path", "expanduser");

  // The package directory: where tovarin's __init__.py lies, which is also where this
  // extension lies.
  py::object tovarin = py::module_::import("sys").attr("modules").attr("get")("tovarin");
  py::object file = attr_or_none(tovarin, "__file__");
  if (file.is_none()) file = attr_or_none(m, "__file__");
  if (!file.is_none()) {
    state().package_directory = utf8_text(py::module_::import("os.path").attr("dirname")(file));
  }

  if (!already_bound<DisplayNames>(m, "DisplayNames")) bind_display_names(m);
  m.attr("display_names") = py::cast(&registry(), py::return_value_policy::reference);
}

namespace {

void bind_display_names(py::module_& m) {
  py::class_<DisplayNames> cls(m, "DisplayNames",
                               "Display forms of the user's identifiers and paths for log texts.");
  cls.def(py::init<>())
      .def_property_readonly(
          "cache",
          [](const DisplayNames& names) {
            py::dict cache;
            for (const auto& [name, word] : names.entries()) {
              cache[text_of_utf8(name)] = text_of_utf8(word);
            }
            return cache;
          },
          "A copy of the map from identifiers to their pseudonyms, in the order of their numbers.")
      .def(
          "pseudonym",
          [](DisplayNames& names, py::object name) -> py::object {
            if (names.plain_names()) return name;
            return text_of_utf8(names.pseudonym(utf8_text(name)));
          },
          py::arg("name"), "The display word of one identifier.")
      .def(
          "dotted_name",
          [](DisplayNames& names, py::object name) { return detail::dotted_display(names, name); },
          py::arg("name"), "The dotted name with every segment replaced by its display word.")
      .def(
          "shorten_name",
          [](DisplayNames& names, py::object path) -> py::object {
            if (names.plain_names()) return py::str(path);
            PyObject* fs_path = PyOS_FSPath(path.ptr());
            if (!fs_path) throw py::error_already_set();
            py::object text = py::reinterpret_steal<py::object>(fs_path);
            if (!PyUnicode_Check(text.ptr())) {
              raise_error(PyExc_TypeError, "shorten_name expects a text or a path object, not " +
                                               std::string(Py_TYPE(text.ptr())->tp_name));
            }
            return text_of_utf8(names.shorten_name(utf8_text(text)));
          },
          py::arg("path"),
          "The path's components after the first, each with its stem as a display word.")
      .def(
          "shorten_path",
          [](DisplayNames& names, py::object text) -> py::object {
            if (names.plain_names()) return text;
            return text_of_utf8(names.shorten_path(utf8_text(text)));
          },
          py::arg("text"),
          "The text with the package, working and home directories replaced by placeholders.")
      .def(
          "format_pairs",
          [](DisplayNames& names, py::object mapping) { return format_pairs(names, mapping); },
          py::arg("mapping"), "One text per entry of a map from names to object-tree nodes.")
      .def(
          "describe", [](DisplayNames&, py::object items) { return describe(items); },
          py::arg("items"), "The display line of every node or action.")
      .def("clear", &DisplayNames::clear, "Forgets every pseudonym.");
  py::tuple patterns(std::size(kKeepPatterns));
  for (std::size_t i = 0; i < std::size(kKeepPatterns); ++i) {
    patterns[i] = py::str(kKeepPatterns[i].data(), kKeepPatterns[i].size());
  }
  cls.attr("keep_patterns") = patterns;
}

}  // namespace

}  // namespace vessik::support::display_names
