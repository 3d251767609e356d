// vessik_testing: the test extension, built with the tests only and never installed with the
// product. It holds what only the engine's own tests and benchmarks use: the stand-in core, and
// the source watcher's glob translation and matcher, which the tests hold against wcmatch's and
// the `re` module's own. That code is plain C++ without state, so its source is compiled here too.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "stand_in_core.h"
#include "vessik/core/glob_translation.h"

namespace glob_translation = vessik::core::glob_translation;

PYBIND11_MODULE(vessik_testing, m) {
  m.doc() = "The engine's test extension: what only the engine's own tests use.";
  bind_stand_in_core(m);
  m.def("translate_glob", [](const std::string& glob) { return glob_translation::translate(glob); },
        py::arg("glob"),
        "The source watcher's expression for the glob, or None where it leaves it to wcmatch.");
  m.def("escape_glob", [](const std::string& text) { return glob_translation::escape(text); },
        py::arg("text"), "The source watcher's escape of a text for a glob.");
  m.def(
      "match_glob",
      [](const std::string& glob, const std::string& path) -> std::optional<bool> {
        auto expression = glob_translation::parse(glob);
        if (!expression) return std::nullopt;
        return glob_translation::full_match(*expression, path);
      },
      py::arg("glob"), py::arg("path"),
      "Whether the source watcher's own matcher takes the path for the glob, or None where it "
      "leaves the glob to wcmatch.");
}
