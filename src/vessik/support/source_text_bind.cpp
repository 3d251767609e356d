// The Python classes of source_text and the module's initialisation; the logic is in
// source_text.cpp.
#include "vessik/support/source_text.h"

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::support::source_text {

namespace {

template <typename Record>
Record& record_of(py::handle obj) {
  return obj.cast<Record&>();
}

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

bool same_class(py::handle a, py::handle b) { return Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()); }

std::string repr_of(py::handle value) { return py::repr(value).cast<std::string>(); }

std::vector<std::string> texts_of(py::handle sequence) {
  std::vector<std::string> texts;
  for (auto item : py::iter(sequence)) texts.push_back(utf8_text(item));
  return texts;
}

}  // namespace

void init(py::module_& m) {
  if (!already_bound<BracketCounter>(m, "BracketCounter"))
  py::class_<BracketCounter>(m, "BracketCounter",
                             "The nesting depth of one kind of bracket in a stream of token texts.")
      .def(py::init([](py::object opener, py::object closer) {
             return BracketCounter{utf8_text(opener), utf8_text(closer)};
           }),
           py::arg("opener"), py::arg("closer"))
      .def_property(
          "opener", [](const BracketCounter& c) { return text_of_utf8(c.opener); },
          [](BracketCounter& c, py::object text) { c.opener = utf8_text(text); })
      .def_property(
          "closer", [](const BracketCounter& c) { return text_of_utf8(c.closer); },
          [](BracketCounter& c, py::object text) { c.closer = utf8_text(text); })
      .def_readwrite("depth", &BracketCounter::depth)
      .def(
          "feed", [](BracketCounter& c, py::object text) { c.feed(utf8_text(text)); },
          py::arg("text"), "Counts one token text.")
      .def_property_readonly("is_closed", &BracketCounter::is_closed)
      .def("__eq__",
           [](py::object self, py::object other) -> py::object {
             if (!same_class(self, other)) return not_implemented();
             const auto& a = record_of<BracketCounter>(self);
             const auto& b = record_of<BracketCounter>(other);
             return py::bool_(a.opener == b.opener && a.closer == b.closer && a.depth == b.depth);
           })
      // The depth takes no part, so that a counter can serve as a key while it counts.
      .def("__hash__",
           [](const BracketCounter& c) {
             return py::hash(py::make_tuple(text_of_utf8(c.opener), text_of_utf8(c.closer)));
           })
      .def("__repr__", [](const BracketCounter& c) {
        return "BracketCounter(opener=" + repr_of(text_of_utf8(c.opener)) +
               ", closer=" + repr_of(text_of_utf8(c.closer)) +
               ", depth=" + std::to_string(c.depth) + ")";
      });

  if (!already_bound<StringState>(m, "StringState"))
  py::class_<StringState>(m, "StringState",
                          "Follows the strings of one triple-quote delimiter over lines.")
      .def(py::init([](py::object delimiter) {
             std::string text = utf8_text(delimiter);
             if (text.empty())
              raise_error(PyExc_ValueError, "StringState needs a non-empty delimiter");
             return StringState{std::move(text)};
           }),
           py::arg("delimiter"))
      .def_property_readonly("delimiter",
                             [](const StringState& s) { return text_of_utf8(s.delimiter); })
      .def_readwrite("inline_open", &StringState::inline_open)
      .def_readwrite("block_open", &StringState::block_open)
      .def(
          "update", [](StringState& s, py::object line) { s.update(utf8_text(line)); },
          py::arg("line"), "Advances the state over one line of text.")
      .def("__eq__",
           [](py::object self, py::object other) -> py::object {
             if (!same_class(self, other)) return not_implemented();
             const auto& a = record_of<StringState>(self);
             const auto& b = record_of<StringState>(other);
             return py::bool_(a.delimiter == b.delimiter && a.inline_open == b.inline_open &&
                              a.block_open == b.block_open);
           })
      .def("__repr__", [](const StringState& s) {
        return "StringState(delimiter=" + repr_of(text_of_utf8(s.delimiter)) +
               ", inline_open=" + (s.inline_open ? "True" : "False") +
               ", block_open=" + (s.block_open ? "True" : "False") + ")";
      });
  // Records that change as they count cannot be keys.
  m.attr("StringState").attr("__hash__") = py::none();

  m.def(
      "first_indent",
      [](py::object text) { return text_of_utf8(first_indent(utf8_text(text))); },
      py::arg("text"), "The leading white space of the first line that is not blank.");
  m.def(
      "indent_text",
      [](py::object text, py::object prefix) {
        return text_of_utf8(indent_text(utf8_text(text), utf8_text(prefix)));
      },
      py::arg("text"), py::arg("prefix"),
      "The text with `prefix` in front of every line that does not continue a string.");
  m.def(
      "indent_lines",
      [](py::object lines, py::object prefix) {
        py::list out;
        for (const auto& line : indent_lines(texts_of(lines), utf8_text(prefix))) {
          out.append(text_of_utf8(line));
        }
        return out;
      },
      py::arg("lines"), py::arg("prefix"),
      "A new list of the lines with `prefix` in front of those that do not continue a string.");
  m.def(
      "flatten_multiline_strings",
      [](py::object lines) {
        // Every line is read before any is replaced, so a bad element changes nothing.
        const std::vector<std::string> original = texts_of(lines);
        std::vector<std::string> flat = original;
        flatten_multiline_strings(flat);
        for (std::size_t i = 0; i < flat.size(); ++i) {
          if (flat[i] == original[i]) continue;
          py::str text = text_of_utf8(flat[i]);
          if (PySequence_SetItem(lines.ptr(), static_cast<Py_ssize_t>(i), text.ptr()) < 0) {
            throw py::error_already_set();
          }
        }
      },
      py::arg("lines"),
      "Rewrites, in place, each string that opens in the middle of a line and runs over several "
      "lines into one-line pieces, one per line.");
}

}  // namespace vessik::support::source_text
