// tovarin.vessik.objects.kind_support: what the function, value, class and member kinds share.
//
// - Matching helpers: the source symbol of a member, the decorator text of a definition, whether
//   a function is a decorator's wrapper, the user's own function behind wrappers and descriptors,
//   cached (lru) functions and test doubles. Probes use has_static_attr, so that looking at a
//   user object never runs its __getattr__ or properties.
// - Patching a function in place: a snapshot of everything a code swap changes, the swap itself
//   (the function keeps its identity, globals and closure, so every holder sees the new code) and
//   the comparison that decides whether a swap is needed.
// - Re-homing: the new code of a module runs in a sandbox module, so the functions it defines
//   read the sandbox's globals, their `__class__` cells hold the sandbox's classes, and new
//   classes derive from the sandbox's classes. Before the engine stores such an object in the
//   running program it is re-homed: functions are copied with the live globals, cells and
//   descriptors are rebuilt around re-homed objects, new classes get their methods re-homed and
//   their bases set to the live classes, and other new objects of the new tree's classes move to
//   the live classes. An object that the new tree holds under the name of a live definition (a
//   function, method, class or property that is patched in place) becomes that live object. One
//   memo per reload (held by the reload context) keeps shared objects shared.
//
// Everything here needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vessik/objects/value_rule.h"
#include "vessik/source_model/symbol_ptr.h"

namespace vessik::objects::kind_support {

namespace py = pybind11;

// ---- Matching helpers

// The exact function type (a def or lambda), not a builtin or a subclass.
bool is_plain_function(py::handle obj);
// The source symbol of the member under `key` of a scope container; null when the parent is none,
// no scope container or has no symbol, or its symbol has no such member.
source_model::SymbolPtr symbol_of(py::handle key, py::handle parent);
// The decorator lines of the symbol's span ("" for none, or for a span without decorators).
std::string decorators_of(const source_model::SymbolPtr& symbol);
// The source text of the symbol's span (a definition's or a lambda's); none without one.
std::optional<std::string> source_of(const source_model::SymbolPtr& symbol);
// Whether the decorator text holds a decorator other than `builtin_name` ("classmethod").
bool has_other_decorators(std::string_view decorators, std::string_view builtin_name);
// The source file of the node's module (its `__file__`), or none.
py::object module_file_of(py::handle node);
// Whether a function found under `key` is a decorator's wrapper: it has `__wrapped__`, its code
// is named otherwise, or it comes from another file than `file` (none: any file will do).
bool is_wrapper(py::handle fn, py::handle key, py::handle file);
// The user's function for `key` in `file` behind `obj`: `obj` itself when it is that function,
// else the first found along `__wrapped__`, `__func__`, `func` and closure cells, at most four
// steps away. None when there is none.
py::object unwrap(py::handle obj, py::handle key, py::handle file);
// An lru-cached function: `cache_clear`, `cache_info` and `__wrapped__`.
bool is_lru(py::handle obj);
// A test double of unittest.mock (only looked for when that module is loaded): a mock, or a
// function whose `mock` is one.
bool is_mock(py::handle obj);

// The object that an active patch of unittest.mock (`mock.patch`, `patch.object`) will put back
// under `name` of `holder` when it ends; null when no patch holds one.
py::object patched_original(py::handle holder, py::handle name);

// ---- Patching a function in place

// What a code swap changes on a function: the very objects it holds (null where it holds none).
struct FunctionState {
  py::object code;
  py::object defaults;
  py::object kwdefaults;
  py::object annotations;
  py::object doc;
  py::object attributes;  // its __dict__
};

FunctionState snapshot(py::handle fn);
// Puts the function back as the snapshot saw it: the original objects, not copies.
void restore(py::handle fn, const FunctionState& state);
// Whether `g`'s code can run inside `f`: both have the same free variables.
bool code_fits(py::handle f, py::handle g);

class Rehoming;

// Whether the live function `f` and the new function `g` differ: code (line numbers included),
// defaults, keyword defaults, annotations (by their text) or documentation. The new side's
// values are translated first when `rehoming` is given.
bool functions_differ(py::handle f, py::handle g, Rehoming* rehoming);
// Whether a live callable and a new one do the same, for callables that a value holds: two
// functions by their code (line numbers and free variables included), defaults, annotations
// and documentation; two partials of the same type by their function, arguments and keywords.
// None for other objects, which compare as values.
std::optional<bool> callables_same(py::handle live, py::handle fresh, Rehoming* rehoming);

// Whether a live value and a new one are equal: lists, tuples and dictionaries item by item, a
// pair of values met again while it is being compared (a container that holds itself) counting
// as equal; callables by callables_same; anything else by identity or the interpreter's
// equality, a failing comparison counting as different (`strict`: only an AttributeError does,
// other errors propagate).
bool values_equal(py::handle live, py::handle fresh, Rehoming* rehoming = nullptr,
                  bool strict = false);

// Whether two property accessors differ: functions as functions_differ; any other callable (an
// `operator.attrgetter`, the text that `property(f, f.__doc__)` puts into `fset`) by equality,
// or, for two objects of one type that define no equality, by what they reduce to.
bool accessors_differ(py::handle f, py::handle g, Rehoming* rehoming);
// A property of `model`'s type with the given accessors and documentation. A subclass with a
// constructor of its own (werkzeug's cached_property) is made past that constructor: the
// property part is initialised directly and the model's instance attributes are copied (each
// value through `rehoming` when given).
py::object rebuild_property(py::handle model, py::handle cls, py::handle fget, py::handle fset,
                            py::handle fdel, py::handle doc, Rehoming* rehoming);
// Gives `f` `g`'s code, defaults, keyword defaults, annotations, documentation and attributes
// (values translated through `rehoming`; `f`'s own attributes kept beside `g`'s, in a new
// __dict__); the caller checked code_fits.
void swap_in(py::handle f, py::handle g, Rehoming& rehoming);

// The code swaps (and their undoing) of one reload take effect together: while a batch is open
// on the thread, swap_in and restore only prepare the new state of each function, and the
// batch's `apply` installs all of them at once, writing the function objects' fields directly,
// so that no Python code runs in between and every call sees all old or all new functions. A
// batch that closes unapplied (its reload failed) drops what it prepared.
class SwapBatch {
 public:
  SwapBatch();
  ~SwapBatch();
  SwapBatch(const SwapBatch&) = delete;
  SwapBatch& operator=(const SwapBatch&) = delete;

  // Installs what the batch prepared, then runs the steps that wait for the swaps.
  void apply();
  // Hands what the batch prepared to the batch it is nested in (which applies it with its
  // own); applies it when there is none.
  void hand_to_outer();
  // The batch open on this thread, or null.
  static SwapBatch* current();
  void add(py::handle fn, FunctionState state);
  // A step that must follow the swaps (emptying a cache).
  void after(std::function<void()> step);

 private:
  SwapBatch* outer_;
  std::vector<std::pair<py::object, FunctionState>> pending_;
  std::vector<std::function<void()>> followers_;
};

// Runs `step` once the code swaps of the open batch are installed (at once without one).
void after_swaps(std::function<void()> step);

// ---- Re-homing

class Rehoming {
 public:
  // The re-homing of objects of `new_root`'s tree (complete) into the program of `old_root`'s.
  Rehoming(py::handle old_root, py::handle new_root);

  // The object to store in the running program for the new tree's `obj`: its memo entry, else
  // the live object of the same name when the new tree holds `obj` as a patched-in-place
  // definition (a function, method or class of the same type), else its re-homed form.
  py::object translate(py::handle obj);
  // The re-homed form of `obj` (memoised), never a live counterpart: for the objects that an add
  // or a deep update puts in place of a live one.
  py::object rehome(py::handle obj);
  // Enters `stored` as what the new tree's `obj` became.
  void remember(py::handle obj, py::handle stored);
  // Item by item translations of a tuple and of a mapping's values; none stays none, and the
  // original comes back when nothing changed.
  py::object translate_tuple(py::handle items);
  py::object translate_dict(py::handle mapping);

  // Whether this is the re-homing of that new tree.
  bool belongs_to(py::handle new_root) const;
  // The rule for values of the reload: a value it keeps stands for the new tree's value.
  void set_rule(value_rule::EditRule* rule) { rule_ = rule; }

 private:
  py::object counterpart(py::handle obj);
  py::object rehome_uncached(py::handle obj);
  py::object rehome_function(py::handle fn);
  py::object rehome_class(py::handle cls);
  py::object translate_cell(py::handle cell);
  void index_new_tree(py::handle new_root);

  py::object old_root_;
  py::object new_root_ref_;       // weak reference to the new root's live object (its module)
  py::object new_root_held_;      // that object itself, when it takes no weak references
  py::object sandbox_globals_;    // the new module's namespace
  py::object live_globals_;       // the running module's namespace
  py::dict memo_;                 // id -> (object, result)
  py::dict cells_;                // id(cell) -> (cell, new cell)
  py::dict pending_;              // id(object being re-homed) -> list of cells to fill with it
  py::object names_;              // id(new object) -> relative name, for patched definitions
  py::object value_names_;        // id(new object) -> (scope, name), for module and class values
  value_rule::EditRule* rule_ = nullptr;
};

// ---- The reload context

// What one module update shares while it compares its file's two trees and executes the
// actions: the re-homing of the new tree's objects (one memo per pair of trees, dropped with the
// context) and the reload's policy. The module update opens one for the length of its execution
// (the nested updates of other files open their own); the innermost one open on the calling
// thread is current.
class ReloadContext {
 public:
  ReloadContext();
  ~ReloadContext();
  ReloadContext(const ReloadContext&) = delete;
  ReloadContext& operator=(const ReloadContext&) = delete;

  // The context of the reload running on this thread; null outside one.
  static ReloadContext* current();

  // The re-homing of `new_root`'s tree into the program of `old_root`'s, made on first use.
  Rehoming& rehoming(py::handle old_root, py::handle new_root);

  // The reload's policy: a kind that fails while a tree is built fails the update (outside a
  // reload the failure is logged and the build goes on).
  bool tree_errors_fail = true;

  // The rule for the values of the module whose live tree is `edit_root` (objects/value_rule.h);
  // without one every value is compared.
  std::unique_ptr<value_rule::EditRule> edit;
  py::object edit_root;

  // The functions that got new code in place, by full name, with the code they had.
  std::vector<std::pair<std::string, py::object>> swapped_code;

 private:
  ReloadContext* outer_;
  std::vector<std::unique_ptr<Rehoming>> rehomings_;
};

// The current reload's re-homing from `new_root`'s tree into `old_root`'s; RuntimeError outside
// a reload context.
Rehoming& rehoming_for(py::handle old_root, py::handle new_root);
// The same, or null outside a reload context or for two nodes of one tree.
Rehoming* rehoming_if_any(py::handle old_root, py::handle new_root);

void init(py::module_& m);

}  // namespace vessik::objects::kind_support
