/*
 * Views a code object as a tree through its co_consts and rebuilds code objects with changed
 * fields. The node functions work on Python objects by attribute name, so a derived class can
 * override each step. Constructing a node runs post_init, which builds the children through the
 * class's create; each child does the same for its own constants, so the whole tree exists once
 * the outermost constructor returns. NestedCode walks the same nesting lazily, with its own stack
 * in place of recursion.
 */
#include "vessik/support/code_tree.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/pyutil.h"

namespace vessik::support::code_tree {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

bool is_code(py::handle obj) { return PyCode_Check(obj.ptr()); }

}  // namespace

py::handle code_tree_node() { return detail::state().node_class; }

py::object make_code(py::handle code, py::handle changes) {
  py::dict replacements;
  // The py::dict constructor keeps a dict as it is and converts another mapping by calling dict()
  // on it.
  py::dict mapping = py::reinterpret_borrow<py::object>(changes);
  for (auto item : mapping) {
    std::string key = py::str(item.first);
    if (std::find(kCodeFields.begin(), kCodeFields.end(), key) == kCodeFields.end()) {
      raise_error(PyExc_ValueError, "'" + key + "' is not a code object field");
    }
    replacements[item.first] = item.second;
  }
  return code.attr("replace")(**replacements);
}

// ---- lazy walks

BytePairs::BytePairs(py::object data) : data_(std::move(data)) {}

py::tuple BytePairs::next() {
  // Only the first index is checked. With three bytes the first call gives items 0 and 1, and the
  // second passes this test with index 2 and then fails with IndexError on item 3.
  if (index_ >= py::len(data_)) raise_error(PyExc_StopIteration);
  py::object first = data_[py::int_(index_)];
  py::object second = data_[py::int_(index_ + 1)];
  index_ += 2;
  return py::make_tuple(first, second);
}

NestedCode::NestedCode(py::object code) { stack_.push_back({std::move(code), py::none(), 0}); }

py::object NestedCode::next() {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    // None marks a frame whose constants have not been fetched yet; co_consts itself is a tuple.
    if (top.consts.is_none()) top.consts = top.code.attr("co_consts");
    std::size_t count = py::len(top.consts);
    bool descended = false;
    while (top.index < count) {
      py::object constant = top.consts[py::int_(top.index++)];
      if (is_code(constant)) {
        // push_back may move the frames, so `top` must not be used after this line. Its index was
        // already advanced, so the walk resumes at the following constant once the nested code is
        // finished.
        stack_.push_back({std::move(constant), py::none(), 0});
        descended = true;
        break;
      }
    }
    if (descended) continue;
    py::object done = std::move(stack_.back().code);
    stack_.pop_back();
    return done;
  }
  raise_error(PyExc_StopIteration);
}

namespace node_ops {

void post_init(py::object self) {
  // Must come before build_children, which passes this root on to every child it creates.
  if (self.attr("root").is_none()) self.attr("root") = self;
  self.attr("build_children")();
  self.attr("all_symbols") = self.attr("collect_all")();
  self.attr("initial_first_line") = self.attr("py_obj").attr("co_firstlineno");
}

py::object name(py::object self) { return self.attr("py_obj").attr("co_name"); }

py::object first_line(py::object self) { return self.attr("py_obj").attr("co_firstlineno"); }

// Joins the names from the outermost node down: the root gives "", a function f in it gives "f"
// rather than ".f", and a function g inside f gives "f.g".
py::str full_name(py::object self) {
  py::object parent = self.attr("parent");
  if (parent.is_none()) return py::str("");
  py::str parent_name = parent.attr("full_name");
  py::str own = self.attr("name");
  if (py::len(parent_name) == 0) return own;
  return py::str(parent_name + py::str(".") + own);
}

void build_children(py::object self) {
  // Looked up on the node's own type, so children of a derived node get the derived class.
  py::object create = py::type::handle_of(self).attr("create");
  py::dict children = self.attr("children");
  py::object root = self.attr("root");
  py::object consts = self.attr("py_obj").attr("co_consts");
  for (py::handle constant : consts) {
    if (!is_code(constant)) continue;
    // An equal constant met again takes the earlier entry's place.
    children[constant] = create(constant, py::arg("parent") = self, py::arg("root") = root);
  }
}

py::dict collect_all(py::object self) {
  py::dict collected;
  py::dict children = self.attr("children");
  for (auto item : children) {
    py::object child = py::reinterpret_borrow<py::object>(item.second);
    py::dict below = child.attr("collect_all")();
    // Code objects compare by value, so an equal one met again keeps its first position in the
    // dict but maps to the later node.
    for (auto entry : below) collected[entry.first] = entry.second;
    collected[child.attr("py_obj")] = child;
  }
  // By first line; the sort is stable, so on one line a node's descendants stay before the node
  // and an earlier constant's subtree before a later one's.
  std::vector<std::pair<long long, std::pair<py::object, py::object>>> entries;
  for (auto entry : collected) {
    long long line = entry.first.attr("co_firstlineno").cast<long long>();
    entries.push_back({line,
                       {py::reinterpret_borrow<py::object>(entry.first),
                        py::reinterpret_borrow<py::object>(entry.second)}});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // A dict iterates in insertion order, which carries the sorted order to the caller.
  py::dict sorted;
  for (auto& [line, entry] : entries) sorted[entry.first] = entry.second;
  return sorted;
}

py::object get_line_table(py::object self) {
  return self.attr("py_obj").attr(kLineTableField);
}

py::int_ hash(py::object self) {
  Py_hash_t hash = PyObject_Hash(self.attr("py_obj").ptr());
  // PyObject_Hash returns -1 only on failure, with the Python error already set.
  if (hash == -1) throw py::error_already_set();
  return py::int_(hash);
}

py::object create(py::object cls, py::object py_obj, py::args args, py::kwargs kwargs) {
  py::list positional;
  positional.append(py_obj);
  for (py::handle arg : args) positional.append(arg);
  // The code object goes first among the positional arguments; parent and root from build_children
  // arrive as keywords.
  return cls(*py::tuple(positional), **kwargs);
}

}  // namespace node_ops

}  // namespace vessik::support::code_tree
