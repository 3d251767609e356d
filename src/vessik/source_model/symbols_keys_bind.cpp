// The Python classes of symbols and keys (bound by symbols_bind.cpp as the module initialises);
// the logic is in symbols.cpp.
#include "vessik/source_model/symbols.h"

#include <pybind11/stl.h>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/quick_model.h"
#include "vessik/source_model/symbols_bind.h"

namespace vessik::source_model {

using detail::state;

namespace {

// Exposes symbols and the key types derived from them to Python. Plain symbols can be built and
// edited from Python, while keys have no constructor there and add read-only data to what they
// inherit. Collections of named symbols are copied into a new dict on each access, in the order of
// the C++ list, with the later symbol winning where a name repeats. Equality relies on the class
// table in the shared state, which is filled at the end of the binding.
py::dict symbol_map(const std::vector<std::pair<std::string, SymbolPtr>>& items) {
  py::dict result;
  for (const auto& [name, symbol] : items) result[text_of_utf8(name)] = py::cast(symbol);
  return result;
}

// Anything that is not a symbol gives a plain False rather than NotImplemented, so `__ne__` can
// simply negate the result. The check is against the base symbol class, so a key and a plain
// symbol can be compared with each other.
py::object symbol_eq(const SourceSymbol& a, py::handle other) {
  if (!is_instance_of(other, state().symbol_classes[static_cast<int>(SymbolType::Symbol)])) {
    return py::bool_(false);
  }
  return py::bool_(a == other.cast<const SourceSymbol&>());
}

}  // namespace

// Needs the shared state and the span classes in place; it binds the symbol first, then the keys
// from base to derived, and stores and records them last.
void detail::bind_symbol_classes(py::module_& m) {
  py::class_<SourceSymbol, std::shared_ptr<SourceSymbol>> symbol(m, "SourceSymbol");
  // The hash is that of the full name as a Python string, so a symbol named "a.b" hashes like the
  // text "a.b" yet does not equal it. As `full_name` can be assigned, do not change it while the
  // symbol is in a set or is a dict key, or lookups will miss it. The dicts from `children` and
  // the other maps are copies: use add_child to change the tree.
  symbol
      .def(py::init([](std::string name, std::string full_name, SpanPtr span, std::string owner) {
             // The arguments are keyword-only because three of the four are strings and could be
             // swapped unnoticed if passed by position.
             return std::make_shared<SourceSymbol>(std::move(name), std::move(full_name),
                                                   std::move(span), std::move(owner));
           }),
           py::kw_only(), py::arg("name"), py::arg("full_name"), py::arg("span"), py::arg("owner"))
      .def_readwrite("name", &SourceSymbol::name)
      .def_readwrite("full_name", &SourceSymbol::full_name)
      .def_readwrite("span", &SourceSymbol::span)
      .def_readwrite("original_full_name", &SourceSymbol::original_full_name)
      .def_readwrite("owner", &SourceSymbol::owner)
      .def_readwrite("in_main_guard", &SourceSymbol::in_main_guard)
      .def_property_readonly("children", [](const SourceSymbol& s) { return symbol_map(s.children()); })
      .def_property("parent", &SourceSymbol::parent, &SourceSymbol::set_parent)
      .def("add_child", &SourceSymbol::add_child, py::arg("child"), py::arg("at_start") = false)
      .def("sort_children", &SourceSymbol::sort_children)
      .def("lookup", &SourceSymbol::lookup, py::arg("path"))
      .def("set_lines", [](SourceSymbol& s, py::handle lines) { s.set_lines(lines_from(lines)); },
           py::arg("lines"))
      .def_property_readonly("root", &SourceSymbol::root)
      .def_property_readonly("relative_name", &SourceSymbol::relative_name)
      .def_property_readonly("all_symbols", [](const SourceSymbol& s) { return symbol_map(s.collect_all()); })
      .def_property_readonly("relative_symbol_map",
                             [](const SourceSymbol& s) { return symbol_map(s.relative_symbols()); })
      .def("is_foreign", &SourceSymbol::is_foreign)
      .def("collect_all", [](const SourceSymbol& s, const std::string& path) { return symbol_map(s.collect_all(path)); },
           py::arg("path") = "")
      .def("relative_symbols", [](const SourceSymbol& s) { return symbol_map(s.relative_symbols()); })
      .def("copy_into", &SourceSymbol::copy_into, py::arg("parent"), py::arg("line"), py::arg("owner"))
      .def("__eq__", &symbol_eq)
      .def("__ne__", [](const SourceSymbol& a, py::handle b) { return !truthy(symbol_eq(a, b)); })
      .def("__hash__", [](const SourceSymbol& s) { return py::hash(py::str(s.full_name)); })
      .def("__str__", [](const SourceSymbol& s) { return s.full_name; })
      .def("__repr__", [](const SourceSymbol& s) { return s.full_name; });

  // None of the key classes has a py::init, so calling one from Python raises TypeError; instances
  // come from C++. Each base is bound before the classes that name it.
  py::class_<NodeKey, SourceSymbol, std::shared_ptr<NodeKey>> node_key(m, "NodeKey");
  py::class_<ScopeKey, NodeKey, std::shared_ptr<ScopeKey>> scope_key(m, "ScopeKey");
  py::class_<DefinitionKey, ScopeKey, std::shared_ptr<DefinitionKey>> definition_key(m, "DefinitionKey");
  py::class_<FunctionKey, DefinitionKey, std::shared_ptr<FunctionKey>> function_key(m, "FunctionKey");
  function_key.def("describe", &FunctionKey::describe);
  py::class_<ClassKey, DefinitionKey, std::shared_ptr<ClassKey>> class_key(m, "ClassKey");
  py::class_<ModuleKey, ScopeKey, std::shared_ptr<ModuleKey>> module_key(m, "ModuleKey");
  // The properties added here cannot be assigned, but the inherited ones such as `name` and `span`
  // still can. `mtime_ns` and `size` are both read from the key's stored stamp, whereas
  // `file_changed` calls a method at each access.
  module_key
      .def_property_readonly("path", [](const ModuleKey& k) { return path_object(k.path); })
      .def_readonly("from_cache", &ModuleKey::from_cache)
      .def_readonly("file_key", &ModuleKey::file_key)
      .def_readonly("content_hash", &ModuleKey::content_hash)
      .def_property_readonly("mtime_ns", [](const ModuleKey& k) { return k.stamp.mtime_ns; })
      .def_property_readonly("size", [](const ModuleKey& k) { return k.stamp.size; })
      .def_property_readonly("file_changed", &ModuleKey::file_changed)
      .def_property_readonly("exports", [](const ModuleKey& k) { return symbol_map(k.exports); })
      .def_property_readonly("imports", [](const ModuleKey& k) {
        // A new set on each read, so adding to it does not alter the key.
        py::set result;
        for (const auto& name : k.imports) result.add(text_of_utf8(name));
        return result;
      })
      .def_property_readonly("used_names", [](const ModuleKey& k) {
        // Copied in the same way as the imports; repeated names would collapse into one.
        py::set result;
        for (const auto& name : k.used_names) result.add(text_of_utf8(name));
        return result;
      })
      .def_readonly("built_on_live", &ModuleKey::built_on_live)
      .def("model_summary",
           [](const ModuleKey& k) { return text_of_utf8(quick_model::describe_model(k)); });
  // Every key type keeps the symbol's equality and hash, by full name.
  for (py::handle cls : {py::handle(node_key), py::handle(scope_key), py::handle(definition_key),
                         py::handle(function_key), py::handle(class_key), py::handle(module_key)}) {
    // Runs after the methods are defined. If a key class gained an `__eq__` of its own, pybind11
    // would set its `__hash__` to None, and this assignment would put the symbol's hash back.
    cls.attr("__hash__") = symbol.attr("__hash__");
  }
  // symbol_eq reads this slot at each comparison, and symbol_class reads any of them by type, so
  // every symbol type bound above has its place here.
  state().symbol_classes[static_cast<int>(SymbolType::Symbol)] = symbol;
  state().symbol_classes[static_cast<int>(SymbolType::NodeKey)] = node_key;
  state().symbol_classes[static_cast<int>(SymbolType::ScopeKey)] = scope_key;
  state().symbol_classes[static_cast<int>(SymbolType::DefinitionKey)] = definition_key;
  state().symbol_classes[static_cast<int>(SymbolType::FunctionKey)] = function_key;
  state().symbol_classes[static_cast<int>(SymbolType::ClassKey)] = class_key;
  state().symbol_classes[static_cast<int>(SymbolType::ModuleKey)] = module_key;
  // The plain symbol is included here, unlike in the hash loop above, because it too has to be
  // found again by a second initialisation.
  for (py::handle cls : {py::handle(symbol), py::handle(node_key), py::handle(scope_key),
                         py::handle(definition_key), py::handle(function_key),
                         py::handle(class_key), py::handle(module_key)}) {
    record_bound_class(cls);
  }
}

}  // namespace vessik::source_model
