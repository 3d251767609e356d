// The module's initialisation and the Python classes of the spans of every node (base, node,
// scope). The definitions' spans are bound in symbols_definitions_bind.cpp, symbols and keys in
// symbols_keys_bind.cpp; the logic is in symbols.cpp.
#include "vessik/source_model/symbols_bind.h"

#include <pybind11/stl.h>

#include "vessik/base/engine_state.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/key_tree_format.h"
#include "vessik/source_model/symbols.h"

namespace vessik::source_model {

// Registers the Python classes for spans that apply to every kind of node, plus a lazy tree walk
// that links each node to its parent. Initialisation runs bases first, so that the definition
// spans and then the symbol classes can build on what is already registered. Each span class also
// goes into a table in the shared state, indexed by its type. Span equality and the class lookups
// read that table, so they depend on initialisation having run. Small converters turn C++
// optionals and null symbols into None and back.
detail::State& detail::state() { return base::engine_state<detail::State>(); }

using detail::def_optional_text;
using detail::lines_from;
using detail::lines_to_list;
using detail::optional_from;
using detail::state;

namespace {

// Tests presence, not truth: a stored 0 comes back as 0, and only an unset value becomes None.
py::object opt_int(const std::optional<std::int64_t>& value) {
  return value ? py::object(py::int_(*value)) : py::none();
}

// An unset first line reads as a missing attribute, as on a record whose field was never set.
py::object first_line_of(const SourceSpanBase& span) {
  // Assigning None through the property's setter clears the field, so the next read raises here;
  // in Python, hasattr is then False and getattr falls back to its default.
  if (!span.first_line) raise_error(PyExc_AttributeError, "first_line");
  return py::int_(*span.first_line);
}

// The instance check must come before the cast, which needs a bound span. Spans of different types
// never compare by content: a NodeSpan and a ScopeSpan over the same lines give NotImplemented, so
// Python tries the other operand and then falls back to identity.
py::object span_eq(const SourceSpanBase& a, py::handle other) {
  if (!is_instance_of(other, state().span_classes[static_cast<int>(SpanType::Base)]) ||
      other.cast<const SourceSpanBase&>().type() != a.type()) {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
  const auto& b = other.cast<const SourceSpanBase&>();
  return py::bool_(a.line_list() == b.line_list() && same_fields(a, b));
}

// Walks a syntax tree depth first, giving each node the attribute `par` (its parent) before it
// is yielded.
class WalkWithParents {
 public:
  // The root only seeds the stack: it is not yielded and gets no `par` here. For the module parsed
  // from `x = 1`, the walk yields Assign, Name, Store, Constant.
  explicit WalkWithParents(py::object node) {
    stack_.push_back({node, py::iter(state().iter_child_nodes(node))});
  }
  py::object next() {
    while (!stack_.empty()) {
      // This reference is valid only until the push below, which may reallocate the vector;
      // everything needed from the frame is used before that.
      auto& top = stack_.back();
      // The comparison fetches the first child if none has been fetched yet, so a node without
      // children is popped here on its first visit.
      if (top.children == py::iterator::sentinel()) {
        stack_.pop_back();
        continue;
      }
      // Takes a reference of its own, because the increment that follows replaces the item held by
      // the iterator.
      py::object child = py::reinterpret_borrow<py::object>(*top.children);
      // Fetches the next sibling at once, before the caller sees this child.
      ++top.children;
      child.attr("par") = top.node;
      // ast.iter_child_nodes is a generator, so the child's own fields are not read until the next
      // call; changes the caller makes to them in between are seen by the walk.
      stack_.push_back({child, py::iter(state().iter_child_nodes(child))});
      return child;
    }
    // The stack stays empty from here on, so further calls raise StopIteration again.
    raise_error(PyExc_StopIteration);
  }

 private:
  struct Frame {
    py::object node;
    py::iterator children;
  };
  // The path from the root to the last yielded node. Keeping it here rather than in recursion lets
  // the walk pause between calls and handle deep trees without using C stack.
  std::vector<Frame> stack_;
};

}  // namespace

SymbolPtr symbol_ptr(py::handle key) {
  // None has to be handled first, as a load without conversion refuses it and would end in the
  // TypeError below.
  if (key.is_none()) return nullptr;
  py::detail::make_caster<SymbolPtr> caster;
  if (!caster.load(key, /*convert=*/false)) {
    raise_error(PyExc_TypeError,
                std::string("expected a source symbol, not ") + Py_TYPE(key.ptr())->tp_name);
  }
  return py::detail::cast_op<SymbolPtr>(caster);
}

// The reverse of symbol_ptr: a null pointer becomes None, so a missing symbol survives the round
// trip.
py::object symbol_object(const SymbolPtr& symbol) {
  if (!symbol) return py::none();
  return py::cast(symbol);
}

py::handle span_class(SpanType type) { return state().span_classes[static_cast<int>(type)]; }
py::handle symbol_class(SymbolType type) { return state().symbol_classes[static_cast<int>(type)]; }

// The import, the constant and the function come before the early return, so every new module gets
// them. The classes come after it because pybind11 refuses to register the same C++ type twice.
void symbols::init(py::module_& m) {
  state().iter_child_nodes = keep_import("ast", "iter_child_nodes");
  m.attr("FOREIGNER") = py::str(kForeigner.data(), kForeigner.size());
  m.def("walk_with_parents", [](py::object node) { return WalkWithParents(std::move(node)); },
        py::arg("node"));
  // A second initialisation puts the classes bound the first time into the new module.
  if (restore_bound_classes(m)) return;

  // Spans.
  py::class_<SourceSpanBase, std::shared_ptr<SourceSpanBase>> base(m, "SourceSpanBase");
  // The `lines` getter builds a new list on each read, so appending to it leaves the span
  // unchanged; assign a whole iterable instead. Spans are unhashable, since equality rests on
  // lines and fields that can be reassigned.
  base.def(py::init([](py::handle lines) { return std::make_shared<SourceSpanBase>(lines_from(lines)); }),
           py::arg("lines"))
      .def_property(
          "lines", [](const SourceSpanBase& s) { return lines_to_list(s.line_list()); },
          [](SourceSpanBase& s, py::handle lines) { s.lines = lines_from(lines); })
      .def_property(
          "first_line", &first_line_of,
          [](SourceSpanBase& s, py::handle v) { s.first_line = optional_from<std::int64_t>(v); })
      .def("__eq__", &span_eq)
      .attr("__hash__") = py::none();
  py::class_<NodeSpan, SourceSpanBase, std::shared_ptr<NodeSpan>> node(m, "NodeSpan");
  node.def(py::init([](py::handle lines) { return std::make_shared<NodeSpan>(lines_from(lines)); }),
           py::arg("lines"));

  py::class_<ScopeSpan, NodeSpan, std::shared_ptr<ScopeSpan>> scope(m, "ScopeSpan");
  scope.def(py::init([](py::handle lines) { return std::make_shared<ScopeSpan>(lines_from(lines)); }),
            py::arg("lines"));
// Unlike `first_line`, these fields read as None when unset. The macro has no leading dot and no
// semicolon, so its uses can be chained like ordinary def_property calls.
#define VESSIK_OPT_INT(field)                                                             \
  def_property(                                                                           \
      #field, [](const ScopeSpan& s) { return opt_int(s.field); },                       \
      [](ScopeSpan& s, py::handle v) { s.field = optional_from<std::int64_t>(v); })
  scope.VESSIK_OPT_INT(body_start)
      .VESSIK_OPT_INT(header_line)
      .VESSIK_OPT_INT(end_line)
      .def_readwrite("one_line", &ScopeSpan::one_line)
      .def_property(
          "line_ranges",
          [](const ScopeSpan& s) -> py::object {
            // None means the ranges were never set, which is distinct from an empty dict for
            // ranges set to nothing.
            if (!s.line_ranges) return py::none();
            py::dict ranges;
            for (const auto& r : *s.line_ranges) ranges[py::make_tuple(r.start, r.end)] = r.line;
            return ranges;
          },
          [](ScopeSpan& s, py::handle v) {
            if (v.is_none()) {
              s.line_ranges.reset();
              return;
            }
            // Filled apart from the span, so an entry that fails to convert throws while the span
            // still has its old ranges.
            std::vector<ScopeSpan::LineRange> ranges;
            for (auto item : py::reinterpret_borrow<py::dict>(v)) {
              auto pair = item.first.cast<std::pair<std::int64_t, std::int64_t>>();
              ranges.push_back({pair.first, pair.second, item.second.cast<std::int64_t>()});
            }
            s.line_ranges = std::move(ranges);
          })
      .def_property_readonly("body_lines", [](const ScopeSpan& s) { return lines_to_list(s.body_lines()); })
      .def_property_readonly("body_source", [](const ScopeSpan& s) { return text_of_utf8(s.body_source()); })
      .def_property_readonly("header_lines", [](const ScopeSpan& s) { return lines_to_list(s.header_lines()); })
      .def_property_readonly("header_source", [](const ScopeSpan& s) { return text_of_utf8(s.header_source()); })
      .def_property_readonly("source", [](const ScopeSpan& s) { return text_of_utf8(s.source()); })
      .def_property_readonly("source_lines", [](const ScopeSpan& s) { return lines_to_list(s.source_lines()); })
      .def("select_lines", &ScopeSpan::select_lines, py::arg("start_offset"), py::arg("end_offset"));
  def_optional_text(scope, "header_indent", &ScopeSpan::header_indent);
  def_optional_text(scope, "body_indent", &ScopeSpan::body_indent);
#undef VESSIK_OPT_INT

  state().span_classes[static_cast<int>(SpanType::Base)] = base;
  state().span_classes[static_cast<int>(SpanType::Node)] = node;
  state().span_classes[static_cast<int>(SpanType::Scope)] = scope;
  for (py::handle cls : {py::handle(base), py::handle(node), py::handle(scope)}) {
    record_bound_class(cls);
  }
  // Must follow the classes above: DefinitionSpan and ModuleSpan derive from ScopeSpan and
  // LambdaSpan from NodeSpan, and pybind11 needs a base registered before its subclass.
  detail::bind_definition_spans(m);
  detail::bind_symbol_classes(m);

  // Has no constructor, so Python gets a walk only through walk_with_parents. As `__iter__`
  // returns the walk itself, a second loop over it continues where the first stopped.
  py::class_<WalkWithParents> walk(m, "_WalkWithParents");
  walk.def("__iter__", [](py::object self) { return self; })
      .def("__next__", &WalkWithParents::next);
  record_bound_class(walk);
}

}  // namespace vessik::source_model
