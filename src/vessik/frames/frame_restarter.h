// tovarin.vessik.frames.frame_restarter: what makes loaded user code restartable.
//
// The core builds one `FrameRestarter`, and only when the program runs under the IDE's debugger.
// Its construction hides the engine's file from the debugger, binds the header calls, the memento
// factories and `__qm_sys__` into the builtins, and opens the injected-bytecode store in the
// per-user directory. Module records then compile every loaded module through
// `compile_injected_module`: the headers injected, the code compiled, frame metadata embedded,
// the result kept in the store. `jump_to_reload_handler` sends a suspended frame back to its
// header in restart mode.
//
// A header's enter call runs at the start of every injected function, class body and module
// body: with no active plug-in, or for a function only plug-ins that take mementos at breakpoints
// and no breakpoint in it, it answers at once; otherwise the plug-ins' mementos go into a side
// table by frame, and the header's `finally` cleans them up when the frame ends. A plug-in whose
// memento hook fails is reported once; that frame then gets no mementos (those already taken are
// cleaned up) and the user's code runs on.
#pragma once

#include <pybind11/pybind11.h>

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vessik/objects/record_base.h"
#include "vessik/support/core_contract.h"

namespace vessik::frames::frame_restarter {

namespace py = pybind11;

// Which frames a memento factory serves: the plug-in hook it asks and the builtins name.
enum class MementoKind { Function = 0, Module = 1, Class = 2 };

class FrameRestarter : public objects::PyRecord, public support::core_accessor::FrameRestarter {
 public:
  // Fields.
  py::object core = py::none();
  py::object debugger = py::none();
  py::object cache = py::none();

  void post_init();
  void mark_dont_trace();
  // The mementos of the plug-ins for a frame that starts.
  py::list create_mementos(MementoKind kind);
  // Whether a plug-in may take mementos for a frame of this kind that starts: any plug-in is
  // active, and for a function one that takes its mementos whatever the function, or the
  // function of `code` holds a breakpoint (asked at the start of every injected frame).
  bool may_take_mementos(MementoKind kind, PyCodeObject* code);
  // A generator or coroutine function starts: it gets no mementos (a clean-up at its end cannot
  // be relied on); when a database plug-in would have taken one (the function holds a
  // breakpoint), the console says so once per function.
  void refuse_mementos(PyCodeObject* code);
  // The debugger of the restarter's core; null without one (or for a core the contract does not
  // know).
  support::core_accessor::Debugger* core_debugger();
  // The core changed: its contract is looked up again.
  void forget_contract() {
    contract_ = nullptr;
    contract_known_ = false;
  }
  void cleanup_mementos(py::handle mementos);
  // The clean-up at a frame's end: every memento's, a failing one reported (the rest still run).
  void end_mementos(py::handle mementos);
  py::object compile_injected_module(py::handle symbol_table) override;
  py::object compile_injected_statements(py::handle symbol_table, py::handle tree) override;
  void jump_to_reload_handler(py::handle record);
  // Raises FrameRestartRefused (the frame marked stale, "Couldn't jump" logged) when the record's
  // frame cannot go back to its header now.
  void ensure_restartable(py::handle record);

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  // The core's list of active plug-ins; null when the registry has none.
  py::object active_plugins();
  // Reports a failed memento hook, once per plug-in and hook.
  void report_hook_failure(py::handle plugin, MementoKind kind, py::error_already_set& error);
  [[noreturn]] void refuse(py::handle record, const std::string& reason);
  void report_cleanup_failure(py::error_already_set& error);

  py::object plugin_registry_;
  // The engine's own registry (or the stand-in's) as the core contract sees it; held by
  // plugin_registry_.
  support::core_accessor::PluginHooks* registry_ = nullptr;
  std::set<std::pair<PyObject*, int>> reported_;
  support::core_accessor::CoreContract* contract_ = nullptr;  // the core's, once looked up
  bool contract_known_ = false;
  std::unordered_set<PyObject*> told_;  // the generator code objects named on the console (kept)
};

// A new FrameRestarter for the core and its debugger bridge (the core's construction).
py::object make_frame_restarter(py::handle core, py::handle debugger);
// The frame restarter behind its Python object, as the core contract hands it out; null for
// anything else.
support::core_accessor::FrameRestarter* restarter_of(py::handle restarter);

namespace detail {
// The module's class and the objects it uses, set by its initialisation (frame_restarter_bind.cpp).
struct State {
  py::handle restarter_class;
  py::handle builtins;
  py::handle sys;
  py::handle compile;
  py::handle only_ast;  // ast.PyCF_ONLY_AST
  py::handle path_class;
  py::handle active_plugins;  // the interned attribute names
  py::handle plugin_registry;
  py::handle mode_local;
  py::handle function_mementos;  // the interned attribute name
  // The mementos of the running injected frames, by frame: a side table, so that no header
  // state is among the frame's locals. An entry is made when the header takes mementos and taken
  // out by the header's exit call, which runs however the frame ends.
  std::unordered_map<const void*, PyObject*> frame_mementos;
};
State& state();

// The three memento factories as methods of the class (create_function_mementos, ...): plain C
// functions, so that their call costs no more than a built-in's.
extern PyMethodDef method_factories[3];
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::frames::frame_restarter
