// The parts of the binding code of tovarin.vessik.source_model.symbols that its three binding
// files share: symbols_bind.cpp (the module's initialisation, the spans of every node) calls the
// binding of the definitions' spans in symbols_definitions_bind.cpp and of the symbols and keys
// in symbols_keys_bind.cpp. Private to those files.
#pragma once

#include <optional>
#include <string>

#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"

namespace vessik::source_model::detail {

// The file's lines from an iterable of texts.
inline LinesPtr lines_from(py::handle items) {
  auto lines = std::make_shared<Lines>();
  for (auto item : py::iter(items)) lines->push_back(utf8_text(item));
  return lines;
}

// The list of texts of the file's lines.
inline py::list lines_to_list(const Lines& lines) {
  py::list result;
  for (const auto& line : lines) result.append(text_of_utf8(line));
  return result;
}

// None for no value.
template <typename T>
std::optional<T> optional_from(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<T>();
}

// A property of an optional text field: none when unset, and none sets it unset.
template <typename Class, typename Owner>
void def_optional_text(Class& cls, const char* name, std::optional<std::string> Owner::*field) {
  cls.def_property(
      name,
      [field](const Owner& s) {
        const auto& value = s.*field;
        return value ? py::object(text_of_utf8(*value)) : py::none();
      },
      [field](Owner& s, py::handle v) { s.*field = optional_from<std::string>(v); });
}

// The classes of the definitions' spans and of lambdas' (each recorded as a bound class and kept
// in the module's state).
void bind_definition_spans(py::module_& m);

// The classes of symbols and keys, recorded as bound classes in their order, their places kept
// in the module's state.
void bind_symbol_classes(py::module_& m);

}  // namespace vessik::source_model::detail
