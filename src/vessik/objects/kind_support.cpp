/*
 * Lets a reload compare the functions and values of a new tree with the live ones, and carry new
 * state over while live functions keep their identity. Matching helpers find the user's function
 * behind wrappers and tell whether two objects differ. `swap_in()` translates a new function's
 * parts through a `Rehoming`, and `restore()` writes them at once or queues them in the innermost
 * open `SwapBatch`. A `Rehoming` maps objects of one new tree to live counterparts or to copies
 * bound to the live namespace. The thread's open `ReloadContext` owns these mappings, so comparing
 * and applying share them.
 */
#include "vessik/objects/kind_support.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/objects/object_tree.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/runtime_utils.h"

namespace vessik::objects::kind_support {

namespace {

using object_tree::as;
using object_tree::BaseObject;
using object_tree::ContainerObject;

// A module's namespace (its __dict__), or none for an object without one.
py::object namespace_of(py::handle module) {
  py::object dict = optional_attr(module, "__dict__");
  return dict ? dict : py::none();
}

py::handle type_handle(PyTypeObject& type) {
  return py::handle(reinterpret_cast<PyObject*>(&type));
}

// The module's Python objects, resolved when it initialises.
struct State {
  py::handle abspath;
  py::handle cached_property;
  py::handle lru_wrapper;  // functools._lru_cache_wrapper
  py::handle lru_cache;
  py::handle partial;  // functools.partial
  py::handle get_referrers;
};
State& state() { return base::engine_state<State>(); }

py::handle function_type() { return type_handle(PyFunction_Type); }

py::handle cell_type() { return type_handle(PyCell_Type); }

bool static_attr(py::handle obj, const char* name) {
  return support::runtime_utils::has_static_attr(obj, py::str(name));
}

py::object id_of(py::handle obj) {
  PyObject* id = PyLong_FromVoidPtr(obj.ptr());
  if (!id) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(id);
}

// The entry of `table` for `obj`, kept as (object, value): the object is held so that its id
// cannot be reused while the entry lives.
py::object entry_for(const py::dict& table, py::handle obj) {
  py::object id = id_of(obj);
  PyObject* entry = dict_item(table, id);
  if (!entry) return py::object();
  py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
  if (pair[0].ptr() != obj.ptr()) return py::object();
  // A stored None still counts as found: callers test the returned pointer, and a null object is
  // what means that there is no entry.
  return pair[1];
}

void set_entry(py::dict& table, py::handle obj, py::handle value) {
  table[id_of(obj)] = py::make_tuple(obj, value);
}

py::object absolute(py::handle path) { return state().abspath(path); }

// An unknown file on either side (none, or not a string) counts as the same file, so the decision
// is then left to the name. Otherwise both paths are made absolute: `pkg/a.py` and
// `/work/pkg/a.py` agree when the working directory is `/work`.
bool same_file(py::handle a, py::handle b) {
  if (a.is_none() || b.is_none()) return true;
  if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return true;
  return absolute(a).equal(absolute(b));
}

// The value of an attribute that a probe found; none when reading it fails.
py::object read_attr(py::handle obj, const char* name) {
  if (!static_attr(obj, name)) return py::object();
  try {
    return obj.attr(name);
  } catch (py::error_already_set& error) {
    // Ordinary exceptions count as a failed read; KeyboardInterrupt and SystemExit do not derive
    // from Exception and go on to the caller.
    if (!error.matches(PyExc_Exception)) throw;
    return py::object();
  }
}

bool is_property(py::handle obj) { return is_instance(obj, type_handle(PyProperty_Type)); }

py::handle cached_property_type() { return state().cached_property; }

py::handle lru_wrapper_type() { return state().lru_wrapper; }

py::object annotations_of(py::handle fn) { return fn.attr("__annotations__"); }

// A new dictionary with the items of a mapping (py::dict of a dict would be the same object).
py::dict copy_of(py::handle mapping) {
  // A class's `__dict__` is a mappingproxy and not a dict, so it takes the second way, through a
  // call of `dict`.
  PyObject* copy = PyDict_Check(mapping.ptr()) ? PyDict_Copy(mapping.ptr())
                                               : PyObject_CallOneArg(
                                                     reinterpret_cast<PyObject*>(&PyDict_Type),
                                                     mapping.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copy);
}

py::object copy_or_none(py::handle mapping) {
  if (mapping.is_none()) return py::none();
  return copy_of(mapping);
}

}  // namespace

// ---- Matching helpers

bool is_plain_function(py::handle obj) {
  // The exact type is compared, so builtins, bound methods and callable instances are not plain
  // functions.
  return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(function_type().ptr());
}

// The symbol table belongs to the parent: a key whose parent is no scope container, or has no
// table, yields null, which `decorators_of()` and `source_of()` accept.
source_model::SymbolPtr symbol_of(py::handle key, py::handle parent) {
  if (!object_tree::is_node_of(parent, object_tree::scope_container_class())) return nullptr;
  source_model::SymbolPtr table = as<object_tree::ScopeContainer>(parent).symbol_table();
  return table ? table->lookup(text_of(key)) : nullptr;
}

std::string decorators_of(const source_model::SymbolPtr& symbol) {
  if (!symbol) return "";
  auto* span = dynamic_cast<const source_model::DefinitionSpan*>(symbol->span.get());
  return span ? span->decorators() : "";
}

std::optional<std::string> source_of(const source_model::SymbolPtr& symbol) {
  if (!symbol || !symbol->span) return std::nullopt;
  if (auto* scope = dynamic_cast<const source_model::ScopeSpan*>(symbol->span.get())) {
    return scope->source();
  }
  if (auto* lambda = dynamic_cast<const source_model::LambdaSpan*>(symbol->span.get())) {
    return lambda->source;
  }
  // A span of another type gives no value rather than an empty text, so a caller can tell a
  // missing source from an empty one.
  return std::nullopt;
}

// Reads the text line by line and compares the name after `@`, cut at a blank, `(`, `#` or
// carriage return. With the builtin name `property`, the single line `@property` gives false; a
// second line `@cache(1)` yields the name `cache` and gives true. Lines that do not begin with
// `@`, such as the continued arguments of a decorator call, are passed over.
bool has_other_decorators(std::string_view decorators, std::string_view builtin_name) {
  std::size_t start = 0;
  while (start <= decorators.size()) {
    std::size_t end = decorators.find('\n', start);
    if (end == std::string_view::npos) end = decorators.size();
    std::string_view line = decorators.substr(start, end - start);
    std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '@') {
      std::string_view name = line.substr(first + 1);
      std::size_t stop = name.find_first_of(" \t(#\r");
      name = name.substr(0, stop);
      if (name != builtin_name) return true;
    }
    start = end + 1;
  }
  return false;
}

py::object module_file_of(py::handle node) {
  if (node.is_none()) return py::none();
  py::object module = as<BaseObject>(node).module;
  if (module.is_none()) return py::none();
  py::object file = attr_or_none(as<BaseObject>(module).py_obj, "__file__");
  // A module without a string `__file__`, such as a built-in one, gives none, which `same_file()`
  // then takes as a match.
  if (!PyUnicode_Check(file.ptr())) return py::none();
  return file;
}

// The decision rests on the code object: `functools.wraps` copies `__name__` but leaves `co_name`
// alone, so a wrapper defined as `inner` and stored under `f` is still recognised. An object that
// is not a plain function counts as a wrapper too.
bool is_wrapper(py::handle fn, py::handle key, py::handle file) {
  if (static_attr(fn, "__wrapped__")) return true;
  if (!is_plain_function(fn)) return true;
  py::object code = fn.attr("__code__");
  if (!py::object(code.attr("co_name")).equal(py::str(key))) return true;
  return !same_file(code.attr("co_filename"), file);
}

// Searches breadth first through wrapper attributes, instance fields and closure cells for a plain
// function whose code has the key's name and file. For `f` decorated by a closure `inner` without
// `__wrapped__`, step 0 rejects `inner` by its name and queues the contents of its cells, and step
// 1 finds `f` among them. None means that nothing matched.
py::object unwrap(py::handle obj, py::handle key, py::handle file) {
  constexpr int kMaxSteps = 4;
  py::str name(key);
  std::vector<py::object> level{py::reinterpret_borrow<py::object>(obj)};
  py::set seen;
  // Steps 0 to 4 run, so a function up to four links away from the start can be found. The ids
  // already seen keep objects that refer to each other from being examined again.
  for (int step = 0; step <= kMaxSteps && !level.empty(); ++step) {
    std::vector<py::object> next;
    for (const py::object& candidate : level) {
      py::object id = id_of(candidate);
      if (seen.contains(id)) continue;
      seen.add(id);
      if (is_plain_function(candidate)) {
        py::object fn_code = candidate.attr("__code__");
        bool named = py::object(fn_code.attr("co_name")).equal(name);
        bool here = same_file(fn_code.attr("co_filename"), file);
        // The object that was asked about counts only when it wraps nothing itself.
        if (named && here && (step > 0 || !static_attr(candidate, "__wrapped__"))) {
          return candidate;
        }
      }
      // `functools.wraps` leaves `__wrapped__`; bound methods, classmethods and staticmethods have
      // `__func__`; `functools.partial` and `cached_property` have `func`.
      for (const char* attr : {"__wrapped__", "__func__", "func"}) {
        if (py::object inner = read_attr(candidate, attr)) next.push_back(inner);
      }
      // A wrapper class of the program's own (a memoizing descriptor, say) keeps the function
      // in an attribute of its instance under a name of its choosing.
      if (!PyFunction_Check(candidate.ptr()) && !PyType_Check(candidate.ptr()) &&
          !PyModule_Check(candidate.ptr())) {
        // A zero offset means that instances of the type have no attribute dictionary, and
        // PyObject_GenericGetDict would raise for them.
        if (Py_TYPE(candidate.ptr())->tp_dictoffset != 0) {
          PyObject* fields = PyObject_GenericGetDict(candidate.ptr(), nullptr);
          if (!fields) throw py::error_already_set();
          py::object held = py::reinterpret_steal<py::object>(fields);
          PyObject* name_in = nullptr;
          PyObject* value = nullptr;
          Py_ssize_t position = 0;
          while (PyDict_Next(fields, &position, &name_in, &value)) {
            if (PyFunction_Check(value)) next.push_back(py::reinterpret_borrow<py::object>(value));
          }
        }
      }
      if (is_plain_function(candidate)) {
        py::object closure = candidate.attr("__closure__");
        if (!closure.is_none()) {
          for (py::handle cell : closure) {
            // A cell is empty while its variable is unassigned, and PyCell_GET then gives null.
            PyObject* contents = PyCell_GET(cell.ptr());
            if (contents) next.push_back(py::reinterpret_borrow<py::object>(contents));
          }
        }
      }
    }
    level = std::move(next);
  }
  return py::none();
}

bool is_lru(py::handle obj) {
  // A plain function's class has none of these names: only its own attribute dictionary can.
  if (PyFunction_Check(obj.ptr())) {
    // The dictionary slot can be null for a function without attributes. A function gets past this
    // test when a decorator has put `cache_clear` on it, for instance to forward to a cache
    // inside.
    PyObject* own = reinterpret_cast<PyFunctionObject*>(obj.ptr())->func_dict;
    if (!own || !PyDict_GetItemString(own, "cache_clear")) return false;
  }
  return static_attr(obj, "cache_clear") && static_attr(obj, "cache_info") &&
         static_attr(obj, "__wrapped__");
}

// Looks the mock library up in `sys.modules` and does not import it: while the program has not
// loaded `unittest.mock`, there can be no test double of it.
bool is_mock(py::handle obj) {
  py::dict modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
  if (!modules.contains("unittest.mock")) return false;
  py::object mock_module = modules["unittest.mock"];
  py::object base = attr_or_none(mock_module, "NonCallableMock");
  if (base.is_none()) return false;
  if (PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(base.ptr()))) return true;
  if (!is_plain_function(obj)) return false;
  // `create_autospec` of a function gives a real function, which keeps its double in the attribute
  // `mock`.
  py::object mock = read_attr(obj, "mock");
  return mock && PyObject_TypeCheck(mock.ptr(), reinterpret_cast<PyTypeObject*>(base.ptr()));
}

// Walks the objects that refer to `holder`, since an active patch refers to it as its target. With
// `mod.f` patched, the patch has the target `mod`, the attribute `f` and the real function as
// `temp_original`, which is returned. A null object means that no patch matched; a None result is
// an original whose value is None.
py::object patched_original(py::handle holder, py::handle name) {
  py::dict modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
  if (!modules.contains("unittest.mock")) return {};
  py::object patch_type = attr_or_none(modules["unittest.mock"], "_patch");
  if (patch_type.is_none()) return {};
  // An active patch holds its target, the name and what it will put back.
  auto found_in = [&](py::handle attributes) -> py::object {
    if (!PyDict_Check(attributes.ptr())) return {};
    py::dict fields = py::reinterpret_borrow<py::dict>(attributes);
    if (!fields.contains("target") || !fields.contains("attribute") ||
        !fields.contains("temp_original")) {
      return {};
    }
    if (!py::object(fields["target"]).is(holder) || !same_or_equal(fields["attribute"], name)) {
      return {};
    }
    return fields["temp_original"];
  };
  for (py::handle referrer : py::list(state().get_referrers(holder))) {
    py::object attributes;
    if (is_instance(referrer, patch_type)) {
      attributes = optional_attr(referrer, "__dict__");
    } else if (PyDict_Check(referrer.ptr())) {
      // The collector may report the patch's attribute dictionary as the referrer instead of the
      // patch itself, so a dictionary is tested by the same three fields.
      attributes = py::reinterpret_borrow<py::object>(referrer);
    }
    if (!attributes) continue;
    if (py::object original = found_in(attributes)) return original;
  }
  return {};
}

// ---- Patching a function in place

namespace {

// The cast is unchecked and callers read and write the fields directly, so an object of another
// type has to be refused here.
PyFunctionObject* function_object(py::handle fn) {
  if (!PyFunction_Check(fn.ptr())) raise_error(PyExc_TypeError, "a code swap needs a function");
  return reinterpret_cast<PyFunctionObject*>(fn.ptr());
}

py::object field(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

// Writes the state into the function's fields. No Python code runs: the values replaced are
// held by the caller (the snapshot of the update, or the batch) until it is done.
void install(py::handle fn, const FunctionState& state) {
  PyFunctionObject* f = function_object(fn);
  // The slot points to the new value before the old reference is dropped, so it does not hold a
  // released pointer at any moment.
  auto put = [](PyObject*& slot, const py::object& value) {
    PyObject* old = slot;
    slot = value ? value.inc_ref().ptr() : nullptr;
    Py_XDECREF(old);
  };
  put(f->func_code, state.code);
  // In the C structure absent defaults are a null slot and not None. `snapshot()` converts the
  // other way, so a state it returns can be installed again as it is.
  put(f->func_defaults, state.defaults.is_none() ? py::object() : state.defaults);
  put(f->func_kwdefaults, state.kwdefaults.is_none() ? py::object() : state.kwdefaults);
  put(f->func_annotations, state.annotations);
  put(f->func_doc, state.doc ? state.doc : py::none());
  put(f->func_dict, state.attributes);
  // Calls specialised for the old code must not run the new one as the old.
  interpreter::forget_specialisations(f);
}

// The pointer is per thread, so a batch open on one thread does not gather the swaps made on
// another.
thread_local SwapBatch* current_batch = nullptr;

}  // namespace

// Takes references to the present values and copies nothing: a dictionary that is changed in place
// afterwards shows the change in the snapshot too. Annotations and attributes stay null when their
// slots are empty, and `install()` writes that null back.
FunctionState snapshot(py::handle fn) {
  PyFunctionObject* f = function_object(fn);
  FunctionState state;
  state.code = field(f->func_code);
  state.defaults = f->func_defaults ? field(f->func_defaults) : py::none();
  state.kwdefaults = f->func_kwdefaults ? field(f->func_kwdefaults) : py::none();
  state.annotations = field(f->func_annotations);
  state.doc = f->func_doc ? field(f->func_doc) : py::none();
  state.attributes = field(f->func_dict);
  return state;
}

// While a batch is open the state is only queued, and the function still has its old code when
// this returns. Without a batch the change is immediate, and the caller must hold the replaced
// values as `install()` requires.
void restore(py::handle fn, const FunctionState& state) {
  if (SwapBatch* batch = SwapBatch::current()) {
    batch->add(fn, state);
  } else {
    install(fn, state);
  }
}

// Batches nest through `outer_`, so they must be destroyed on the same thread in the reverse order
// of their construction. Destroying one does not apply what is still queued in it.
SwapBatch::SwapBatch() : outer_(current_batch) { current_batch = this; }

SwapBatch::~SwapBatch() { current_batch = outer_; }

SwapBatch* SwapBatch::current() { return current_batch; }

void SwapBatch::add(py::handle fn, FunctionState state) {
  // Entries are installed in the order they were added, so of two states for the same function the
  // later one remains.
  pending_.emplace_back(py::reinterpret_borrow<py::object>(fn), std::move(state));
}

void SwapBatch::after(std::function<void()> step) { followers_.push_back(std::move(step)); }

void SwapBatch::apply() {
  {
    // Held until every function has its new state: releasing them could run Python code.
    std::vector<FunctionState> replaced;
    replaced.reserve(pending_.size());
    for (const auto& [fn, state] : pending_) {
      replaced.push_back(snapshot(fn));
      install(fn, state);
    }
    pending_.clear();
  }
  // Followers run once all queued functions have their new state and the replaced values are
  // released. The list is moved out first, so a follower that registers another step does not grow
  // the vector being walked.
  auto followers = std::move(followers_);
  followers_.clear();
  for (auto& step : followers) step();
}

// Puts the entries behind those of the enclosing batch in unchanged order, so that one `apply()`
// there installs them together. The outermost batch has none to pass them to and applies them
// itself.
void SwapBatch::hand_to_outer() {
  if (!outer_) {
    apply();
    return;
  }
  for (auto& entry : pending_) outer_->pending_.push_back(std::move(entry));
  for (auto& step : followers_) outer_->followers_.push_back(std::move(step));
  pending_.clear();
  followers_.clear();
}

// For work that needs the new code in place: an open batch has not installed it yet, so the step
// waits; without a batch `restore()` has already written it, and the step runs at once.
void after_swaps(std::function<void()> step) {
  if (SwapBatch* batch = SwapBatch::current()) {
    batch->after(std::move(step));
  } else {
    step();
  }
}

// A swap leaves the function's `__closure__` as it is, and code reaches its cells by position. The
// free variables must therefore agree in number and order: code with `('b', 'a')` does not fit a
// function with `('a', 'b')`.
bool code_fits(py::handle f, py::handle g) {
  py::object mine = f.attr("__code__").attr("co_freevars");
  return mine.equal(g.attr("__code__").attr("co_freevars"));
}

namespace {

// A function's attribute `name`; for a plain function read from its slot (what the attribute's
// descriptor answers: None for an empty slot).
py::object function_field(py::handle fn, PyObject* PyFunctionObject::*slot, const char* name) {
  if (!PyFunction_Check(fn.ptr())) return fn.attr(name);
  PyObject* value = reinterpret_cast<PyFunctionObject*>(fn.ptr())->*slot;
  return py::reinterpret_borrow<py::object>(value ? value : Py_None);
}

}  // namespace

// Compares the live `f` with `g` as it would look once stored. Without the translation, a default
// that is a class of the new tree would count as a change although it stands for the same live
// class. With a null `rehoming` the values are compared as they are.
bool functions_differ(py::handle f, py::handle g, Rehoming* rehoming) {
  py::object code = function_field(f, &PyFunctionObject::func_code, "__code__");
  if (!code.equal(function_field(g, &PyFunctionObject::func_code, "__code__"))) return true;
  py::object defaults = function_field(g, &PyFunctionObject::func_defaults, "__defaults__");
  py::object kwdefaults = function_field(g, &PyFunctionObject::func_kwdefaults, "__kwdefaults__");
  py::object annotations = annotations_of(g);
  if (rehoming) {
    defaults = rehoming->translate_tuple(defaults);
    kwdefaults = rehoming->translate_dict(kwdefaults);
    annotations = rehoming->translate_dict(annotations);
  }
  if (!same_or_equal(function_field(f, &PyFunctionObject::func_defaults, "__defaults__"),
                     defaults)) {
    return true;
  }
  if (!same_or_equal(function_field(f, &PyFunctionObject::func_kwdefaults, "__kwdefaults__"),
                     kwdefaults)) {
    return true;
  }
  // Annotations are compared by their printed form, so objects that print alike count as unchanged
  // even when they are not equal.
  if (!py::repr(annotations_of(f)).equal(py::repr(annotations))) return true;
  return !same_or_equal(function_field(f, &PyFunctionObject::func_doc, "__doc__"),
                        function_field(g, &PyFunctionObject::func_doc, "__doc__"));
}

// Gives no verdict unless both are plain functions or both are partials, and the caller then
// compares by value. For `partial(f, 1)` against `partial(g, 2)` with `f` and `g` alike, the
// `func` parts agree, 1 and 2 get no verdict and go to `same_or_equal()`, and the result is false.
std::optional<bool> callables_same(py::handle live, py::handle fresh, Rehoming* rehoming) {
  if (is_plain_function(live) && is_plain_function(fresh)) {
    return !functions_differ(live, fresh, rehoming);
  }
  py::handle partial = state().partial;
  if (!is_instance(live, partial) || !is_instance(fresh, partial)) return std::nullopt;
  if (Py_TYPE(live.ptr()) != Py_TYPE(fresh.ptr())) return false;
  // A part of a partial: a callable compared as such, anything else as the live form of the new
  // part.
  auto same_part = [&](py::handle mine, py::handle theirs) {
    if (auto verdict = callables_same(mine, theirs, rehoming)) return *verdict;
    py::object stored = rehoming ? rehoming->translate(theirs)
                                 : py::reinterpret_borrow<py::object>(theirs);
    return same_or_equal(mine, stored);
  };
  if (!same_part(live.attr("func"), fresh.attr("func"))) return false;
  py::tuple mine = live.attr("args"), theirs = fresh.attr("args");
  if (mine.size() != theirs.size()) return false;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (!same_part(mine[i], theirs[i])) return false;
  }
  py::dict my_keywords = live.attr("keywords"), their_keywords = fresh.attr("keywords");
  if (my_keywords.size() != their_keywords.size()) return false;
  // The sizes are equal here, so finding each live keyword in the new dictionary also shows that
  // the new one has no others; their order does not matter.
  for (auto [name, value] : my_keywords) {
    PyObject* other = dict_item(their_keywords, name);
    if (!other || !same_part(value, other)) return false;
  }
  return true;
}

namespace {

// Walks exact lists, tuples and dictionaries itself, so that functions inside them are judged by
// `callables_same()` and not by identity. Subclasses and mixed pairs, such as a list against a
// tuple, are left to ordinary equality. `values_equal()` makes a new object for each call, so no
// pair in progress carries over.
class ValueComparison {
 public:
  ValueComparison(Rehoming* rehoming, bool strict) : rehoming_(rehoming), strict_(strict) {}

  bool equal(py::handle a, py::handle b) {
    if (a.is(b)) return true;
    PyObject* x = a.ptr();
    PyObject* y = b.ptr();
    const bool lists = PyList_CheckExact(x) && PyList_CheckExact(y);
    const bool tuples = PyTuple_CheckExact(x) && PyTuple_CheckExact(y);
    const bool dicts = PyDict_CheckExact(x) && PyDict_CheckExact(y);
    if (!lists && !tuples && !dicts) {
      if (auto verdict = callables_same(a, b, rehoming_)) return *verdict;
      if (!strict_) return same_or_equal(a, b);
      // In strict mode an error raised by a comparison reaches the caller, except AttributeError,
      // which counts as unequal.
      int result = PyObject_RichCompareBool(x, y, Py_EQ);
      if (result < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
      }
      return result != 0;
    }
    auto pair = std::make_pair(x, y);
    // A pair met again inside its own comparison is taken as equal, which ends the recursion for
    // values that contain themselves. With `a = [1, a]` and `b = [1, b]`, the second elements
    // bring back the pair (a, b) and the result is true; a differing first element would already
    // have made it false.
    if (in_progress_.count(pair)) return true;
    in_progress_.insert(pair);
    // The pair leaves the set on every way out, exceptions included. If it stayed after an unequal
    // result, meeting the same two objects again would count them as equal.
    struct Done {
      std::set<std::pair<PyObject*, PyObject*>>& set;
      std::pair<PyObject*, PyObject*> pair;
      ~Done() { set.erase(pair); }
    } done{in_progress_, pair};
    if (dicts) {
      if (PyDict_Size(x) != PyDict_Size(y)) return false;
      Py_ssize_t position = 0;
      PyObject *key, *value;
      while (PyDict_Next(x, &position, &key, &value)) {
        // PyDict_Next lends its pointers, and both the key lookup and the nested comparison can
        // run Python code that drops the entry, so references are held for this step.
        py::object held_key = py::reinterpret_borrow<py::object>(key);
        py::object held_value = py::reinterpret_borrow<py::object>(value);
        PyObject* other = PyDict_GetItemWithError(y, key);
        if (!other) {
          if (PyErr_Occurred()) {
            if (strict_) throw py::error_already_set();
            PyErr_Clear();
          }
          return false;
        }
        if (!equal(held_value, py::reinterpret_borrow<py::object>(other))) return false;
      }
      return true;
    }
    py::sequence mine = py::reinterpret_borrow<py::sequence>(a);
    py::sequence theirs = py::reinterpret_borrow<py::sequence>(b);
    if (mine.size() != theirs.size()) return false;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (!equal(mine[i], theirs[i])) return false;
    }
    return true;
  }

 private:
  Rehoming* rehoming_;
  bool strict_;
  std::set<std::pair<PyObject*, PyObject*>> in_progress_;
};

}  // namespace

bool values_equal(py::handle live, py::handle fresh, Rehoming* rehoming, bool strict) {
  return ValueComparison(rehoming, strict).equal(live, fresh);
}

namespace {

// What an object reduces to for copying (`__reduce_ex__(4)`), or null when it cannot say.
py::object reduction_of(py::handle obj) {
  PyObject* result = PyObject_CallMethod(obj.ptr(), "__reduce_ex__", "i", 4);
  if (result) return py::reinterpret_steal<py::object>(result);
  // Failing to reduce is a usual answer for some objects and becomes null; what does not derive
  // from Exception, such as KeyboardInterrupt, is passed on.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return {};
}

}  // namespace

// Two instances of a callable class are often equal by identity alone, so objects of the same type
// are also compared by what `__reduce_ex__` tells of their class and state. If either cannot be
// reduced, the two count as different.
bool accessors_differ(py::handle f, py::handle g, Rehoming* rehoming) {
  if (is_plain_function(f) && is_plain_function(g)) return functions_differ(f, g, rehoming);
  if (same_or_equal(f, g)) return false;
  if (Py_TYPE(f.ptr()) != Py_TYPE(g.ptr()) || is_plain_function(f)) return true;
  py::object mine = reduction_of(f);
  py::object theirs = mine ? reduction_of(g) : py::object();
  return !(mine && theirs && same_or_equal(mine, theirs));
}

py::object rebuild_property(py::handle model, py::handle cls, py::handle fget, py::handle fset,
                            py::handle fdel, py::handle doc, Rehoming* rehoming) {
  py::tuple arguments = py::make_tuple(fget, fset, fdel, doc);
  // An exact `property` has no attribute dictionary to carry over, so an ordinary call is enough.
  if (cls.ptr() == type_handle(PyProperty_Type).ptr()) {
    return py::reinterpret_borrow<py::object>(cls)(*arguments);
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::tuple no_arguments;
  // The instance of a subclass is made with the base type's `tp_new`, passing over the subclass's
  // own `__new__` and `__init__`, whose parameters are not known here. Its state comes from the
  // model's attributes instead.
  PyObject* made = PyProperty_Type.tp_new(type, no_arguments.ptr(), nullptr);
  if (!made) throw py::error_already_set();
  py::object built = py::reinterpret_steal<py::object>(made);
  if (py::object attributes = probe_attr(model, "__dict__"); attributes && PyDict_Check(attributes.ptr())) {
    py::object target = probe_attr(built, "__dict__");
    if (target && PyDict_Check(target.ptr())) {
      for (auto [name, value] : copy_of(attributes)) {
        py::object stored = rehoming ? rehoming->translate(value)
                                     : py::reinterpret_borrow<py::object>(value);
        if (PyDict_SetItem(target.ptr(), name.ptr(), stored.ptr()) < 0) {
          throw py::error_already_set();
        }
      }
    }
  }
  // The base initialiser runs after the attributes were copied: for a subclass it stores the
  // documentation on the instance, where a copied `__doc__` would otherwise replace the one passed
  // in.
  if (PyProperty_Type.tp_init(built.ptr(), arguments.ptr(), nullptr) < 0) {
    throw py::error_already_set();
  }
  return built;
}

// Gives the live `f` the code and data of the new `g`, while `f` keeps its identity, its globals
// and its closure cells. The whole state is prepared and the closure checked before `restore()`,
// so an error up to there leaves `f` as it was.
void swap_in(py::handle f, py::handle g, Rehoming& rehoming) {
  FunctionState state;
  state.code = g.attr("__code__");
  state.defaults = rehoming.translate_tuple(g.attr("__defaults__"));
  // `translate_dict()` returns the dictionary it was given when nothing in it moved; the copy
  // keeps `f` and `g` from sharing one that can be changed through either.
  state.kwdefaults = copy_or_none(rehoming.translate_dict(g.attr("__kwdefaults__")));
  state.annotations = copy_of(rehoming.translate_dict(annotations_of(g)));
  state.doc = g.attr("__doc__");
  // Starting from the live attributes keeps those the new text does not set, while the new
  // function's values win: live `{a: 1, b: 2}` and new `{b: 3}` give `{a: 1, b: 3}`.
  py::dict attributes = copy_of(f.attr("__dict__"));
  for (auto [name, value] : copy_of(g.attr("__dict__"))) {
    attributes[name] = rehoming.translate(value);
  }
  state.attributes = attributes;
  // An installed code object must fit the function's closure.
  if (!code_fits(f, g)) raise_error(PyExc_ValueError, "the new code needs other closure cells");
  restore(f, state);
}

// ---- Re-homing

Rehoming::Rehoming(py::handle old_root, py::handle new_root)
    : old_root_(py::reinterpret_borrow<py::object>(old_root)) {
  py::object new_module = as<BaseObject>(new_root).py_obj;
  // An object that takes no weak references (a namespace standing in for a module) is held.
  PyObject* ref = PyType_SUPPORTS_WEAKREFS(Py_TYPE(new_module.ptr()))
                      ? PyWeakref_NewRef(new_module.ptr(), nullptr)
                      : nullptr;
  if (ref) {
    new_root_ref_ = py::reinterpret_steal<py::object>(ref);
  } else {
    // A null reference without an error means that the type takes no weak references; with an
    // error set, making the reference failed.
    if (PyErr_Occurred()) throw py::error_already_set();
    new_root_held_ = new_module;
  }
  sandbox_globals_ = namespace_of(new_module);
  live_globals_ = namespace_of(as<BaseObject>(old_root).py_obj);
  names_ = py::dict();
  value_names_ = py::dict();
  index_new_tree(new_root);
}

bool Rehoming::belongs_to(py::handle new_root) const {
  py::handle current = as<BaseObject>(new_root).py_obj;
  if (new_root_held_) return new_root_held_.is(current);
  // A weak reference whose module is gone yields None, so another module that later gets the same
  // address is not mistaken for it.
  return PyWeakref_GET_OBJECT(new_root_ref_.ptr()) == current.ptr();
}

void Rehoming::index_new_tree(py::handle new_root) {
  // Definitions that carry a source symbol (functions, methods, classes, properties) are the
  // ones patched in place; an alias or a plain value is no counterpart of anything. Values of
  // the module and its classes are indexed apart: their live counterparts are the live values
  // that the rule for values keeps.
  py::dict all = as<ContainerObject>(new_root).collect_all();
  // These are second references to the members' dictionaries and not copies, so the entries
  // written below land in the members. Both dictionaries must exist before this runs.
  py::dict names = names_;
  py::dict values = value_names_;
  for (auto [full_name, node] : all) {
    (void)full_name;
    auto& member = as<BaseObject>(node);
    if (BaseObject::is_simple_value(member.py_obj)) continue;
    if (object_tree::is_node_of(node, object_tree::scope_container_class())) {
      // An object that is reachable under several names keeps the first one that `collect_all()`
      // gives.
      if (entry_for(names, member.py_obj)) continue;
      set_entry(names, member.py_obj, member.relative_name());
    } else if (object_tree::is_node_of(object_tree::parent_of(node),
                                         object_tree::symbolic_container_class())) {
      if (entry_for(values, member.py_obj)) continue;
      // The scope and the name are kept apart because `counterpart()` passes them separately to
      // the reload's rule as well as joining them for the lookup.
      set_entry(values, member.py_obj,
                py::make_tuple(as<BaseObject>(object_tree::parent_of(node)).relative_name(),
                               member.get_name()));
    }
  }
}

// Finds the place of `obj` in the new tree from the indexes and looks the same place up in the
// live tree. Null means that nothing there may stand for it; the caller then goes on with `obj`
// itself.
py::object Rehoming::counterpart(py::handle obj) {
  if (py::object relative = entry_for(names_, obj)) {
    py::object live = as<ContainerObject>(old_root_).lookup(relative);
    // Only a definition of the running program is patched in place (a function, a class); a
    // member taken from elsewhere, or a plain value, is no counterpart.
    if (live.is_none() || !object_tree::is_node_of(live, object_tree::scope_container_class())) {
      return py::object();
    }
    py::object live_obj = as<BaseObject>(live).py_obj;
    // A name that was a function and is now a class, for example, has no counterpart, since
    // neither can be patched into the other.
    if (live_obj.is(obj) || Py_TYPE(live_obj.ptr()) != Py_TYPE(obj.ptr())) return py::object();
    return live_obj;
  }
  // A value of the module or a class: the live one stands for the new text's where the reload
  // leaves it as it is, and where its kind updates it in place (a list, a dictionary), so that a
  // value that holds it (itself included) holds the live one.
  py::object where = entry_for(value_names_, obj);
  if (!where) return py::object();
  py::tuple scope_and_name = where;
  const std::string scope = text_of(scope_and_name[0]);
  // A module-level value has an empty scope and is looked up as `x`, while the value `x` of a
  // class `A` is looked up as `A.x`.
  py::object live = as<ContainerObject>(old_root_).lookup(
      scope.empty() ? py::str(scope_and_name[1])
                    : py::str("{}.{}").format(scope_and_name[0], scope_and_name[1]));
  if (live.is_none() || object_tree::is_node_of(live, object_tree::scope_container_class())) {
    return py::object();
  }
  py::object live_obj = as<BaseObject>(live).py_obj;
  if (live_obj.is(obj)) return py::object();
  const bool in_place =
      object_tree::is_node_of(live, object_tree::container_object_class()) &&
      ((PyList_CheckExact(live_obj.ptr()) && PyList_CheckExact(obj.ptr())) ||
       (PyDict_CheckExact(live_obj.ptr()) && PyDict_CheckExact(obj.ptr())));
  if (in_place) return live_obj;
  // Without a rule, or in a scope that the rule does not cover, the live value does not stand in
  // and the new tree's own value is used.
  if (!rule_ || !rule_->covers(scope) || !rule_->keeps(scope, text_of(scope_and_name[1]))) {
    return py::object();
  }
  return live_obj;
}

// The order of the tests matters: an answer already given, or set by `remember()`, comes before
// the live counterpart, so that an object keeps one answer throughout the reload.
py::object Rehoming::translate(py::handle obj) {
  if (BaseObject::is_simple_value(obj)) return py::reinterpret_borrow<py::object>(obj);
  if (py::object done = entry_for(memo_, obj)) return done;
  // The copy of this function is still being made; returning the original ends the recursion.
  if (entry_for(pending_, obj)) return py::reinterpret_borrow<py::object>(obj);
  if (py::object live = counterpart(obj)) return live;
  return rehome(obj);
}

// Unlike `translate()`, this does not look for a live counterpart of `obj` itself, though the
// parts it refers to are still translated. The answer is recorded, so a second request gets the
// same copy.
py::object Rehoming::rehome(py::handle obj) {
  if (BaseObject::is_simple_value(obj)) return py::reinterpret_borrow<py::object>(obj);
  if (py::object done = entry_for(memo_, obj)) return done;
  if (entry_for(pending_, obj)) return py::reinterpret_borrow<py::object>(obj);
  py::object result = rehome_uncached(obj);
  set_entry(memo_, obj, result);
  return result;
}

// Sets the answer for `obj` from outside: later calls of `translate()` and `rehome()` give
// `stored` instead of working one out, provided `obj` is not a simple value.
void Rehoming::remember(py::handle obj, py::handle stored) { set_entry(memo_, obj, stored); }

// A wrapper is rebuilt if a function inside it moved, and otherwise returned itself. Callers
// compare by identity to learn whether anything changed, so an unneeded copy would spread as a
// change to the objects that hold it.
py::object Rehoming::rehome_uncached(py::handle obj) {
  if (is_plain_function(obj)) return rehome_function(obj);
  if (PyType_Check(obj.ptr())) return rehome_class(obj);
  py::handle classmethod = type_handle(PyClassMethod_Type);
  py::handle staticmethod = type_handle(PyStaticMethod_Type);
  if (is_instance(obj, classmethod) || is_instance(obj, staticmethod)) {
    py::object fn = obj.attr("__func__");
    py::object moved = translate(fn);
    if (moved.is(fn)) return py::reinterpret_borrow<py::object>(obj);
    return py::type::of(obj)(moved);
  }
  if (is_property(obj)) {
    py::object fget = obj.attr("fget"), fset = obj.attr("fset"), fdel = obj.attr("fdel");
    py::object new_get = fget.is_none() ? fget : translate(fget);
    py::object new_set = fset.is_none() ? fset : translate(fset);
    py::object new_del = fdel.is_none() ? fdel : translate(fdel);
    if (new_get.is(fget) && new_set.is(fset) && new_del.is(fdel)) {
      return py::reinterpret_borrow<py::object>(obj);
    }
    return rebuild_property(obj, py::type::of(obj), new_get, new_set, new_del,
                            obj.attr("__doc__"), this);
  }
  if (is_instance(obj, cached_property_type())) {
    py::object fn = obj.attr("func");
    py::object moved = translate(fn);
    if (moved.is(fn)) return py::reinterpret_borrow<py::object>(obj);
    py::object rebuilt = py::type::of(obj)(moved);
    // Python sets `attrname` through `__set_name__` while it creates a class. An object stored
    // into an existing class gets no such call and could not cache its value without the name.
    rebuilt.attr("attrname") = obj.attr("attrname");
    rebuilt.attr("__doc__") = obj.attr("__doc__");
    return rebuilt;
  }
  if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(lru_wrapper_type().ptr())) {
    py::object inner = obj.attr("__wrapped__");
    py::object moved = translate(inner);
    if (moved.is(inner)) return py::reinterpret_borrow<py::object>(obj);
    // `cache_parameters()` gives `maxsize` and `typed`, so the new cache has the same settings,
    // but it starts empty.
    py::dict parameters = obj.attr("cache_parameters")();
    return state().lru_cache(**parameters)(moved);
  }
  // Another object made by the new code: an instance of a class of the new tree that has a
  // live counterpart moves to the live class (as a store into the program would move it).
  py::object cls = py::reinterpret_borrow<py::object>(py::type::of(obj));
  if (py::object live = counterpart(cls)) {
    // The object is changed in place and not copied. Python refuses the assignment with TypeError
    // when the layouts of the classes differ; the object then keeps its class, and errors of other
    // types are passed on.
    if (PyObject_SetAttrString(obj.ptr(), "__class__", live.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
          !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
      }
      PyErr_Clear();
    }
  }
  return py::reinterpret_borrow<py::object>(obj);
}

// Functions that share a cell must go on sharing it, or a `nonlocal` assignment in one would no
// longer reach the other. `cells_` therefore gives the same replacement each time a replaced cell
// is met.
py::object Rehoming::translate_cell(py::handle cell) {
  if (py::object done = entry_for(cells_, cell)) return done;
  PyObject* contents = PyCell_GET(cell.ptr());
  if (!contents) return py::reinterpret_borrow<py::object>(cell);
  py::handle value(contents);
  if (py::object waiting = entry_for(pending_, value)) {
    // A cell of a function that is being re-homed right now (a recursive closure): it gets
    // the copy once that exists.
    py::object fresh = cell_type()();
    waiting.attr("append")(fresh);
    set_entry(cells_, cell, fresh);
    return fresh;
  }
  py::object moved = translate(value);
  // Keeping a cell whose contents did not move lets `rehome_function()` see that the closure is
  // unchanged.
  if (moved.is(value)) return py::reinterpret_borrow<py::object>(cell);
  py::object fresh = cell_type()(moved);
  set_entry(cells_, cell, fresh);
  return fresh;
}

// Returns the very tuple it was given when no element moved, which is how callers see that nothing
// changed.
py::object Rehoming::translate_tuple(py::handle items) {
  if (items.is_none()) return py::none();
  py::tuple original = py::reinterpret_borrow<py::tuple>(items);
  py::tuple moved(original.size());
  bool changed = false;
  for (std::size_t i = 0; i < original.size(); ++i) {
    moved[i] = translate(original[i]);
    changed = changed || !moved[i].is(original[i]);
  }
  return changed ? py::object(moved) : py::object(original);
}

// Translates the values and leaves the keys alone; an unchanged mapping comes back as the same
// object, so whoever needs a separate one must copy it.
py::object Rehoming::translate_dict(py::handle mapping) {
  if (mapping.is_none()) return py::none();
  py::dict moved;
  bool changed = false;
  for (auto [name, value] : py::reinterpret_borrow<py::dict>(mapping)) {
    py::object translated = translate(value);
    changed = changed || !translated.is(value);
    moved[name] = translated;
  }
  return changed ? py::object(moved) : py::reinterpret_borrow<py::object>(mapping);
}

// Python does not allow `__globals__` or `__closure__` to be reassigned, so a function bound to
// the new module's namespace is replaced by a copy bound to the live one. The parts are translated
// first, then the copy is made, and last the cells waiting for it are filled. A function with no
// changed part is returned itself.
py::object Rehoming::rehome_function(py::handle fn) {
  py::list waiting;
  // From here on, `translate_cell()` puts the replacement of a cell that holds `fn` on this list.
  // When a nested `fact` calls itself, its own cell holds `fact`: the replacement starts empty and
  // counts as a changed cell, so a copy is made even if nothing else moved.
  set_entry(pending_, fn, waiting);
  struct Done {
    py::dict& pending;
    py::handle fn;
    // Runs on errors as well; an entry left behind would make later calls return the original as
    // if its copy were still being made.
    ~Done() {
      if (PyDict_DelItem(pending.ptr(), id_of(fn).ptr()) < 0) PyErr_Clear();
    }
  } done{pending_, fn};

  py::object globals = fn.attr("__globals__");
  py::object new_globals = globals;
  // Only a function that runs in the new module's namespace is redirected; one imported from
  // elsewhere keeps its own globals.
  if (!sandbox_globals_.is_none() && globals.is(sandbox_globals_) && !live_globals_.is_none()) {
    new_globals = live_globals_;
  }
  bool changed = !new_globals.is(globals);

  py::object closure = fn.attr("__closure__");
  py::object new_closure = closure;
  if (!closure.is_none()) {
    py::tuple cells = py::reinterpret_borrow<py::tuple>(closure);
    py::tuple moved(cells.size());
    bool cell_changed = false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      moved[i] = translate_cell(cells[i]);
      cell_changed = cell_changed || !moved[i].is(cells[i]);
    }
    if (cell_changed) {
      new_closure = moved;
      changed = true;
    }
  }
  py::object defaults = fn.attr("__defaults__");
  py::object new_defaults = translate_tuple(defaults);
  py::object kwdefaults = fn.attr("__kwdefaults__");
  py::object new_kwdefaults = translate_dict(kwdefaults);
  py::object annotations = annotations_of(fn);
  py::object new_annotations = translate_dict(annotations);
  py::dict attributes = copy_of(fn.attr("__dict__"));
  bool attributes_changed = false;
  // The loop writes to `attributes`, so it walks a copy of it.
  for (auto [name, value] : copy_of(attributes)) {
    py::object moved = translate(value);
    if (!moved.is(value)) {
      attributes[name] = moved;
      attributes_changed = true;
    }
  }
  changed = changed || !new_defaults.is(defaults) || !new_kwdefaults.is(kwdefaults) ||
            !new_annotations.is(annotations) || attributes_changed;
  if (!changed) return py::reinterpret_borrow<py::object>(fn);

  py::object copy = function_type()(fn.attr("__code__"), new_globals, fn.attr("__name__"),
                                    new_defaults, new_closure);
  // These fields are not passed to the constructor and are set one by one. The dictionaries are
  // copied so that the new function shares none of them with the original.
  copy.attr("__kwdefaults__") = copy_or_none(new_kwdefaults);
  copy.attr("__annotations__") = copy_of(new_annotations);
  copy.attr("__qualname__") = fn.attr("__qualname__");
  copy.attr("__doc__") = fn.attr("__doc__");
  copy.attr("__module__") = fn.attr("__module__");
  py::dict copy_attributes = copy.attr("__dict__");
  for (auto [name, value] : attributes) copy_attributes[name] = value;
  // Fills the cells handed out empty during the translation; without this a recursive call would
  // find its variable unassigned.
  for (py::handle cell : waiting) cell.attr("cell_contents") = copy;
  return copy;
}

py::object Rehoming::rehome_class(py::handle cls) {
  // Only the new tree's own classes are moved over, in place: they keep their identity.
  if (!entry_for(names_, cls)) return py::reinterpret_borrow<py::object>(cls);
  // Recorded before the members are walked, so that a method or nested class referring back to
  // `cls` gets it at once and does not start the walk again.
  set_entry(memo_, cls, cls);
  py::dict own = copy_of(cls.attr("__dict__"));
  for (auto [name, value] : own) {
    if (!PyUnicode_Check(name.ptr())) continue;
    // Functions, classes and the wrappers that `rehome_uncached()` can rebuild are moved; other
    // class values, such as numbers, lists and instances, stay as they are.
    bool movable = is_plain_function(value) || PyType_Check(value.ptr()) ||
                   is_instance(value, type_handle(PyClassMethod_Type)) ||
                   is_instance(value, type_handle(PyStaticMethod_Type)) || is_property(value) ||
                   is_instance(value, cached_property_type()) ||
                   Py_TYPE(value.ptr()) ==
                       reinterpret_cast<PyTypeObject*>(lru_wrapper_type().ptr());
    if (!movable || value.is(cls)) continue;
    py::object moved = translate(value);
    // type.__setattr__ itself: an enumeration's own __setattr__ refuses some names.
    if (!moved.is(value)) object_tree::write_class_entry(cls, name, moved, /*past_metaclass=*/true);
  }
  py::object bases = cls.attr("__bases__");
  py::object new_bases = translate_tuple(bases);
  // A base with a live counterpart gives way to it, so that the new class derives from the live
  // class and `isinstance` tests against that one hold.
  if (!new_bases.is(bases)) cls.attr("__bases__") = new_bases;
  return py::reinterpret_borrow<py::object>(cls);
}

// ---- The reload context

namespace {

thread_local ReloadContext* current_context = nullptr;

}  // namespace

// Contexts form a stack on each thread: the newest is current, and its destructor makes the
// enclosing one current again.
ReloadContext::ReloadContext() : outer_(current_context) { current_context = this; }

ReloadContext::~ReloadContext() { current_context = outer_; }

ReloadContext* ReloadContext::current() { return current_context; }

// Finds the mapping by the new root alone, so `old_root` matters when the mapping is first made.
// The vector holds pointers, so a returned reference stays valid when later requests add more.
Rehoming& ReloadContext::rehoming(py::handle old_root, py::handle new_root) {
  for (auto& rehoming : rehomings_) {
    if (rehoming->belongs_to(new_root)) return *rehoming;
  }
  rehomings_.push_back(std::make_unique<Rehoming>(old_root, new_root));
  // The rule is handed over as the mapping is made, so `edit` and `edit_root` must be set before
  // the first request for this tree.
  if (edit && edit_root.is(old_root)) rehomings_.back()->set_rule(edit.get());
  return *rehomings_.back();
}

// Null means comparing without translation: no reload is open on this thread, a root is missing,
// or both are the same tree. The comparing functions accept it; `rehoming_for()` is for callers
// that cannot do without a mapping.
Rehoming* rehoming_if_any(py::handle old_root, py::handle new_root) {
  ReloadContext* context = ReloadContext::current();
  if (!context || old_root.is_none() || new_root.is_none() || old_root.is(new_root)) return nullptr;
  return &context->rehoming(old_root, new_root);
}

Rehoming& rehoming_for(py::handle old_root, py::handle new_root) {
  ReloadContext* context = ReloadContext::current();
  if (!context) {
    PyErr_SetString(PyExc_RuntimeError, "objects of a new tree are re-homed only in a reload");
    throw py::error_already_set();
  }
  return context->rehoming(old_root, new_root);
}

namespace {

// The Python form of a reload context, for code that compares and applies trees itself.
class ReloadScope {
 public:
  void enter() {
    if (context_) raise_error(PyExc_ValueError, "the reload context is open already");
    context_ = std::make_unique<ReloadContext>();
  }
  void exit() {
    // Leaving a scope that was not entered, or was left already, does nothing.
    if (!context_) return;
    // Destroying a context that is not the innermost would set the thread's pointer back past one
    // that is still open. The pointer is per thread, so this also refuses an exit on a thread
    // other than the one that entered.
    if (ReloadContext::current() != context_.get()) {
      raise_error(PyExc_ValueError, "reload contexts must close in the order they opened");
    }
    context_.reset();
  }

 private:
  std::unique_ptr<ReloadContext> context_;
};

}  // namespace

void init(py::module_& m) {
  state().abspath = keep_import("os.path", "abspath");
  state().cached_property = keep_import("functools", "cached_property");
  state().lru_wrapper = keep_import("functools", "_lru_cache_wrapper");
  state().lru_cache = keep_import("functools", "lru_cache");
  state().partial = keep_import("functools", "partial");
  state().get_referrers = keep_import("gc", "get_referrers");
  if (!already_bound<ReloadScope>(m, "ReloadContext")) {
    py::class_<ReloadScope>(m, "ReloadContext",
                            "One reload: what comparing two trees and executing their actions "
                            "share (a context manager).")
        .def(py::init<>())
        .def("__enter__",
             [](py::object self) {
               self.cast<ReloadScope&>().enter();
               return self;
             })
        .def("__exit__", [](ReloadScope& self, py::args) {
          self.exit();
          // A false result lets an exception raised inside the `with` block go on to the caller.
          return false;
        });
  }
  m.def(
      "is_wrapper",
      [](py::object fn, py::object key, py::object file) { return is_wrapper(fn, key, file); },
      py::arg("fn"), py::arg("key"), py::arg("file") = py::none(),
      "Whether a function found under the key is a decorator's wrapper.");
  m.def(
      "unwrap",
      [](py::object obj, py::object key, py::object file) { return unwrap(obj, key, file); },
      py::arg("obj"), py::arg("key"), py::arg("file") = py::none(),
      "The user's function for the key behind wrappers and descriptors, or None.");
  m.def(
      "is_lru", [](py::object obj) { return is_lru(obj); }, py::arg("obj"),
      "Whether the object is an lru-cached function.");
  m.def(
      "is_mock", [](py::object obj) { return is_mock(obj); }, py::arg("obj"),
      "Whether the object is a test double of unittest.mock.");
}

}  // namespace vessik::objects::kind_support
