#include "vessik/support/colors.h"

#include <cstdlib>

#include "vessik/pyutil.h"

namespace vessik::support::colors {

namespace {

std::string frame(std::string_view red, std::string_view green, std::string_view blue,
                  std::string_view text) {
  std::string out;
  out.reserve(text.size() + 24);
  out.append("\x1b[38;2;").append(red).append(";").append(green).append(";").append(blue);
  out.append("m").append(text).append("\x1b[0m");
  return out;
}

// A value in its standard text form, as an f-string writes it: format(value, ""). Kept as a
// Python text, so that any text passes, lone surrogates of undecodable file names included.
py::str text_form(py::handle value) {
  PyObject* text = PyObject_Format(value.ptr(), nullptr);
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace

std::string colorize(std::string_view text, Rgb rgb) {
  return frame(std::to_string(rgb.red), std::to_string(rgb.green), std::to_string(rgb.blue), text);
}

bool colour_wanted(py::handle stream) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  if (!stream || stream.is_none()) return false;
  // A stream without isatty, or whose isatty fails (a closed file), is no terminal.
  py::object isatty = probe_attr(stream, "isatty");
  if (!isatty) return false;
  try {
    return truthy(isatty());
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;
  }
}

std::string paint(std::string_view text, Rgb rgb, py::handle stream) {
  return colour_wanted(stream) ? colorize(text, rgb) : std::string(text);
}

void init(py::module_& m) {
  m.def(
      "colorize",
      [](py::object text, py::object rgb) {
        // Components 0, 1 and 2, then the text; a missing component fails as indexing does.
        py::list pieces;
        pieces.append(py::str("\x1b[38;2;"));
        pieces.append(text_form(rgb[py::int_(0)]));
        pieces.append(py::str(";"));
        pieces.append(text_form(rgb[py::int_(1)]));
        pieces.append(py::str(";"));
        pieces.append(text_form(rgb[py::int_(2)]));
        pieces.append(py::str("m"));
        pieces.append(text_form(text));
        pieces.append(py::str("\x1b[0m"));
        return py::str("").attr("join")(pieces);
      },
      py::arg("text"), py::arg("rgb"),
      "The text wrapped in the escape sequences that show it in a 24-bit foreground colour.");
}

}  // namespace vessik::support::colors
