// The frame-reload headers and the passes that place them in a module's syntax tree (the
// frame restarter's injection operations).
//
// Every function (`def`), class body and module body of a watched module gets a header in front
// of its own statements. On a normal entry the header collects the frame's mementos; when the
// jump to the reload handler has written "Restart" into the frame's mode local, the header hands
// the frame to its reload handler, and with "Drop" it leaves the frame at once. A header goes
// after a leading docstring (and, in a module, after the `from __future__` imports), so
// definitions keep their docstrings and future imports stay first. A function header passes the
// handler every parameter (positional-only, `*args`, keyword-only and `**kwargs`), so a restarted
// call gets exactly its arguments.
//
// Which nodes get a header: the module; every class statement that no class statement encloses;
// the plain `def`s reached from such a class through class bodies and blocks with no `def` in
// between (methods, methods of nested classes); and every other `def` that no `def` encloses.
// Methods also get a never-executed `super()` statement, so the compiler gives each of them the
// implicit `__class__` cell (except in a typing.NamedTuple class, which cannot fill one). `async
// def`, lambdas and comprehensions get nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::frames::injection {

namespace py = pybind11;

// ---- Texts, without the interpreter

// The revision of the header texts; cached injected bytecode made with other headers is a miss.
inline constexpr std::string_view kHeaderRevision = "3";

// The names under which a header calls the built-ins `locals` and `globals`. A module that binds
// either name itself (a local variable `locals`, say) would turn the header's call into a call of
// its own object; its headers call the same built-ins under the engine's names instead.
struct BuiltinNames {
  std::string_view locals = "locals";
  std::string_view globals = "globals";
};
inline constexpr BuiltinNames kPlainNames{};
inline constexpr BuiltinNames kEngineNames{"__qm_locals__", "__qm_globals__"};

struct Parameters {
  std::vector<std::string> positional;  // positional-only, then ordinary
  std::optional<std::string> var_positional;
  std::vector<std::string> keyword_only;
  std::optional<std::string> var_keyword;
};

// ARGS: the positional parameters as bare names, then `*` and the variadic name.
std::string args_text(const Parameters& parameters);
// KWONLY: each keyword-only parameter as `"name": name`, then `**` and the keyword variadic name.
std::string kwonly_text(const Parameters& parameters);

std::string function_header_text(const Parameters& parameters,
                                 const BuiltinNames& names = kPlainNames);
std::string module_header_text(const BuiltinNames& names = kPlainNames);
std::string class_header_text(const BuiltinNames& names = kPlainNames);
// The statement that gives a method its class cell, dedented.
std::string cell_statement_text();

// ---- Syntax-tree operations (with the GIL)

// True when the tree binds the name `locals` or `globals` anywhere (an assignment, a parameter,
// an import, a definition, a global declaration, ...).
bool binds_builtin_names(py::handle tree);

// The header in front of a function's body (after its docstring), on the line of the `def`.
void inject_function_header(py::handle node, const BuiltinNames& names = kPlainNames);
// The header in front of the module's body (after its docstring and future imports), on line 1.
void inject_module_header(py::handle node, const BuiltinNames& names = kPlainNames);
// The class body becomes one `if` statement (after the docstring) on the line of the `class`:
// the header, and in its `else` branch the memento line followed by the former body. Returns
// that `if` statement.
py::object inject_class_header(py::handle node, const BuiltinNames& names = kPlainNames);

// The cell statement at the head of every method (after its docstring), except in the classes
// of typing.NamedTuple.
py::object keep_class_cell_pass(py::object tree);
// The pre-pass of inject_tree: keep_class_cell_pass.
py::object prepare_tree(py::object tree);
// Every header of a module's tree (with the engine's names for the built-ins where the tree
// binds `locals` or `globals`).
py::object inject_tree(py::object tree);

// Resolves the syntax-tree classes; called by the frame restarter's module at init.
void init();

}  // namespace vessik::frames::injection
