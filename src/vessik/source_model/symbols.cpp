#include "vessik/source_model/symbols.h"

#include "vessik/source_model/quick_model.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/key_tree_format.h"
#include "vessik/support/display_names.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/source_text.h"

namespace vessik::source_model {

namespace {

// The module's Python objects, resolved when it initialises (kept for the life of the process).
struct State {
  py::handle span_classes[9];
  py::handle symbol_classes[8];
  py::handle iter_child_nodes;  // ast.iter_child_nodes
};
State state;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Spans

namespace {

const Lines& empty_lines() {
  static const Lines* const lines = new Lines();
  return *lines;
}

Lines slice(const Lines& lines, std::int64_t first, std::int64_t last) {
  Lines result;
  const auto count = static_cast<std::int64_t>(lines.size());
  for (std::int64_t n = std::max<std::int64_t>(first, 1); n <= last && n <= count; ++n) {
    result.push_back(lines[static_cast<std::size_t>(n - 1)]);
  }
  return result;
}

std::int64_t need(const std::optional<std::int64_t>& value, const char* field) {
  if (!value) throw std::logic_error(std::string("span field ") + field + " is not set");
  return *value;
}

}  // namespace

std::int64_t SourceSpanBase::first() const { return need(first_line, "first_line"); }

const Lines& SourceSpanBase::line_list() const { return lines ? *lines : empty_lines(); }

Lines ScopeSpan::body_lines() const {
  return slice(line_list(), need(body_start, "body_start"), need(end_line, "end_line"));
}

std::string ScopeSpan::body_source() const {
  return std::string(support::source_text::rstrip(support::source_text::join_lines(line_list(), need(body_start, "body_start"),
                                                   need(end_line, "end_line"))));
}

Lines ScopeSpan::header_lines() const {
  auto header = need(header_line, "header_line");
  if (one_line) return slice(line_list(), header, header);
  return slice(line_list(), header, need(body_start, "body_start") - 1);
}

std::string ScopeSpan::header_source() const {
  std::string joined;
  for (const auto& line : header_lines()) joined += line;
  return std::string(support::source_text::rstrip(joined));
}

std::string ScopeSpan::source() const {
  return std::string(support::source_text::rstrip(support::source_text::join_lines(line_list(), first(), need(end_line, "end_line"))));
}

Lines ScopeSpan::source_lines() const {
  std::string whole = source();
  Lines result;
  std::size_t start = 0;
  while (start < whole.size()) {
    std::size_t end = whole.find('\n', start);
    end = end == std::string::npos ? whole.size() : end + 1;
    result.push_back(whole.substr(start, end - start));
    start = end;
  }
  return result;
}

std::vector<std::int64_t> ScopeSpan::select_lines(std::int64_t start_offset,
                                                  std::int64_t end_offset) const {
  std::vector<std::int64_t> result;
  if (!line_ranges) return result;
  for (const auto& range : *line_ranges) {
    auto middle = static_cast<std::int64_t>(std::floor((range.start + range.end) / 2.0));
    if (start_offset < middle && middle <= end_offset) result.push_back(range.line);
  }
  return result;
}

void ScopeSpan::build_line_ranges() {
  std::vector<LineRange> ranges;
  std::int64_t offset = 0;
  std::int64_t line = need(body_start, "body_start");
  for (const auto& text_line : body_lines()) {
    auto length = static_cast<std::int64_t>(support::source_text::code_points(text_line));
    ranges.push_back({offset, offset + length, line++});
    offset += length;
  }
  line_ranges = std::move(ranges);
}

Lines DefinitionSpan::decorator_lines() const {
  if (line_list().empty()) return {};
  return slice(line_list(), first(), need(header_line, "header_line") - 1);
}

std::string DefinitionSpan::decorators() const {
  std::string joined;
  for (const auto& line : decorator_lines()) joined += line;
  return std::string(support::source_text::rstrip(joined));
}

std::string ModuleSpan::source() const {
  std::string joined;
  for (const auto& line : line_list()) joined += line;
  return support::source_text::dedent(joined);
}

Lines ModuleSpan::source_lines() const { return line_list(); }

// ---------------------------------------------------------------------------------------------
// Symbols

SourceSymbol::SourceSymbol(std::string name, std::string full_name, SpanPtr span,
                           std::string owner)
    : name(std::move(name)),
      full_name(std::move(full_name)),
      span(std::move(span)),
      original_full_name(this->full_name),
      owner(std::move(owner)) {}

SymbolPtr SourceSymbol::child(std::string_view child_name) const {
  auto it = index_.find(child_name);
  return it == index_.end() ? nullptr : children_[it->second].second;
}

void SourceSymbol::reindex() {
  index_.clear();
  full_names_.clear();
  for (std::size_t i = 0; i < children_.size(); ++i) {
    index_[children_[i].first] = i;
    full_names_.insert(children_[i].second->full_name);
  }
}

void SourceSymbol::add_child(const SymbolPtr& new_child, bool at_start) {
  if (full_names_.count(new_child->full_name)) return;
  auto it = index_.find(new_child->name);
  if (at_start) {
    if (it != index_.end()) {
      // The existing child keeps its place in front of the others.
      auto existing = children_[it->second];
      children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(it->second));
      children_.insert(children_.begin(), existing);
    } else {
      children_.insert(children_.begin(), {new_child->name, new_child});
    }
    reindex();
  } else if (it != index_.end()) {
    full_names_.erase(children_[it->second].second->full_name);
    children_[it->second].second = new_child;
    full_names_.insert(new_child->full_name);
  } else {
    index_[new_child->name] = children_.size();
    children_.emplace_back(new_child->name, new_child);
    full_names_.insert(new_child->full_name);
  }
  new_child->parent_ = weak_from_this();
}

void SourceSymbol::reserve_children(std::size_t count) {
  children_.reserve(count);
  index_.reserve(count);
  full_names_.reserve(count);
}

void SourceSymbol::sort_children() {
  if (children_.empty()) return;
  auto earlier = [](const auto& a, const auto& b) {
    return a.second->span->first() < b.second->span->first();
  };
  // Children made in source order are in it already.
  if (!std::is_sorted(children_.begin(), children_.end(), earlier)) {
    std::stable_sort(children_.begin(), children_.end(), earlier);
    reindex();
  }
  for (auto& [child_name, child] : children_) child->sort_children();
}

SymbolPtr SourceSymbol::lookup(std::string_view path) const {
  SymbolPtr current;
  const SourceSymbol* at = this;
  // Each dotted part in turn (an empty part names no child).
  while (true) {
    std::size_t dot = path.find('.');
    current = at->child(path.substr(0, dot));
    if (!current || dot == std::string_view::npos) return current;
    at = current.get();
    path.remove_prefix(dot + 1);
  }
}

void SourceSymbol::set_lines(const LinesPtr& lines) {
  if (span) span->lines = lines;
  for (auto& [child_name, child] : children_) child->set_lines(lines);
}

SymbolPtr SourceSymbol::root() {
  SymbolPtr current = shared_from_this();
  while (auto up = current->parent()) current = up;
  return current;
}

std::string SourceSymbol::relative_name() {
  auto top = root();
  std::size_t drop = top->full_name.size() + 1;
  return drop >= full_name.size() ? std::string() : full_name.substr(drop);
}

std::vector<std::pair<std::string, SymbolPtr>> SourceSymbol::collect_all(
    const std::string& path) const {
  const std::string& prefix = path.empty() ? full_name : path;
  std::vector<std::pair<std::string, SymbolPtr>> result;
  for (const auto& [child_name, child] : children_) {
    std::string child_path = prefix + "." + child->name;
    result.emplace_back(child_path, child);
    auto below = child->collect_all(child_path);
    result.insert(result.end(), below.begin(), below.end());
  }
  return result;
}

std::vector<std::pair<std::string, SymbolPtr>> SourceSymbol::relative_symbols() const {
  auto all = collect_all();
  std::size_t drop = full_name.size() + 1;
  for (auto& [path, symbol] : all) path = drop >= path.size() ? std::string() : path.substr(drop);
  return all;
}

SymbolPtr SourceSymbol::copy_into(const SymbolPtr& new_parent, std::int64_t line,
                                  std::string new_owner) const {
  auto new_span = std::make_shared<SourceSpanBase>(span ? span->lines : nullptr);
  new_span->first_line = line;
  auto copy = std::make_shared<SourceSymbol>(name, new_parent->full_name + "." + name, new_span,
                                             std::move(new_owner));
  copy->set_parent(new_parent);
  copy->original_full_name = original_full_name;
  return copy;
}

py::dict FunctionKey::describe() {
  auto& names = support::display_names::registry();
  py::dict result;
  result["fullname"] = text_of_utf8(names.dotted_name(full_name));
  auto top = std::dynamic_pointer_cast<ModuleKey>(root());
  result["file"] = top ? py::object(text_of_utf8(names.shorten_name(top->path))) : py::none();
  return result;
}

std::string md5_hex(std::string_view bytes) {
  py::object digest = md5_hash();
  feed_in_pieces(digest, bytes);
  return digest.attr("hexdigest")().cast<std::string>();
}

bool ModuleKey::file_changed() const {
  namespace dc = support::disk_cache;
  // A file that can no longer be examined has changed.
  std::optional<dc::FileStamp> current = dc::current_stamp(path);
  if (!current) return true;
  switch (dc::compare_stamps(stamp, racy, *current)) {
    case dc::Freshness::kUnchanged:
      return false;
    case dc::Freshness::kChanged:
      return true;
    case dc::Freshness::kHashNeeded:
      break;
  }
  try {
    return md5_hex(dc::read_snapshot(path).data) != content_hash;
  } catch (const dc::FileError&) {
    return true;
  }
}

void ModuleKey::set_stamp(const support::disk_cache::FileSnapshot& snapshot) {
  stamp = snapshot.stamp;
  racy = support::disk_cache::is_racy(snapshot.stamp.mtime_ns, snapshot.taken_ns);
}

void ModuleKey::add_import(const std::string& name) {
  if (import_set.insert(name).second) imports.push_back(name);
}

// ---------------------------------------------------------------------------------------------
// Python views

namespace {


py::list lines_to_list(const Lines& lines) {
  py::list result;
  for (const auto& line : lines) result.append(text_of_utf8(line));
  return result;
}

LinesPtr lines_from(py::handle items) {
  auto lines = std::make_shared<Lines>();
  for (auto item : py::iter(items)) lines->push_back(utf8_text(item));
  return lines;
}

py::object opt_int(const std::optional<std::int64_t>& value) {
  return value ? py::object(py::int_(*value)) : py::none();
}

py::object opt_text(const std::optional<std::string>& value) {
  return value ? py::object(text_of_utf8(*value)) : py::none();
}

py::list texts(const std::vector<std::string>& items) {
  py::list result;
  for (const auto& item : items) result.append(text_of_utf8(item));
  return result;
}

py::dict symbol_map(const std::vector<std::pair<std::string, SymbolPtr>>& items) {
  py::dict result;
  for (const auto& [name, symbol] : items) result[text_of_utf8(name)] = py::cast(symbol);
  return result;
}

template <typename T>
std::optional<T> optional_from(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<T>();
}

// An unset first line reads as a missing attribute, as on a record whose field was never set.
py::object first_line_of(const SourceSpanBase& span) {
  if (!span.first_line) raise_error(PyExc_AttributeError, "first_line");
  return py::int_(*span.first_line);
}

py::object span_eq(const SourceSpanBase& a, py::handle other) {
  if (!is_instance_of(other, state.span_classes[static_cast<int>(SpanType::Base)]) ||
      other.cast<const SourceSpanBase&>().type() != a.type()) {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
  const auto& b = other.cast<const SourceSpanBase&>();
  return py::bool_(a.line_list() == b.line_list() && same_fields(a, b));
}

py::object symbol_eq(const SourceSymbol& a, py::handle other) {
  if (!is_instance_of(other, state.symbol_classes[static_cast<int>(SymbolType::Symbol)])) {
    return py::bool_(false);
  }
  return py::bool_(a == other.cast<const SourceSymbol&>());
}

// Walks a syntax tree depth first, giving each node the attribute `par` (its parent) before it
// is yielded.
class WalkWithParents {
 public:
  explicit WalkWithParents(py::object node) {
    stack_.push_back({node, py::iter(state.iter_child_nodes(node))});
  }
  py::object next() {
    while (!stack_.empty()) {
      auto& top = stack_.back();
      if (top.children == py::iterator::sentinel()) {
        stack_.pop_back();
        continue;
      }
      py::object child = py::reinterpret_borrow<py::object>(*top.children);
      ++top.children;
      child.attr("par") = top.node;
      stack_.push_back({child, py::iter(state.iter_child_nodes(child))});
      return child;
    }
    raise_error(PyExc_StopIteration);
  }

 private:
  struct Frame {
    py::object node;
    py::iterator children;
  };
  std::vector<Frame> stack_;
};

}  // namespace

SymbolPtr symbol_ptr(py::handle key) {
  if (key.is_none()) return nullptr;
  py::detail::make_caster<SymbolPtr> caster;
  if (!caster.load(key, /*convert=*/false)) {
    raise_error(PyExc_TypeError,
                std::string("expected a source symbol, not ") + Py_TYPE(key.ptr())->tp_name);
  }
  return py::detail::cast_op<SymbolPtr>(caster);
}

py::object symbol_object(const SymbolPtr& symbol) {
  if (!symbol) return py::none();
  return py::cast(symbol);
}

py::handle span_class(SpanType type) { return state.span_classes[static_cast<int>(type)]; }
py::handle symbol_class(SymbolType type) { return state.symbol_classes[static_cast<int>(type)]; }

void symbols::init(py::module_& m) {
  state.iter_child_nodes = keep_import("ast", "iter_child_nodes");
  m.attr("FOREIGNER") = py::str(kForeigner.data(), kForeigner.size());
  m.def("walk_with_parents", [](py::object node) { return WalkWithParents(std::move(node)); },
        py::arg("node"));
  // A second initialisation puts the classes bound the first time into the new module.
  if (restore_bound_classes(m)) return;

  // Spans.
  py::class_<SourceSpanBase, std::shared_ptr<SourceSpanBase>> base(m, "SourceSpanBase");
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
#define VESSIK_OPT_INT(field)                                                             \
  def_property(                                                                           \
      #field, [](const ScopeSpan& s) { return opt_int(s.field); },                       \
      [](ScopeSpan& s, py::handle v) { s.field = optional_from<std::int64_t>(v); })
#define VESSIK_OPT_TEXT(cls, field)                                                       \
  def_property(                                                                           \
      #field, [](const cls& s) { return opt_text(s.field); },                             \
      [](cls& s, py::handle v) { s.field = optional_from<std::string>(v); })
  scope.VESSIK_OPT_INT(body_start)
      .VESSIK_OPT_INT(header_line)
      .VESSIK_OPT_INT(end_line)
      .VESSIK_OPT_TEXT(ScopeSpan, header_indent)
      .VESSIK_OPT_TEXT(ScopeSpan, body_indent)
      .def_readwrite("one_line", &ScopeSpan::one_line)
      .def_property(
          "line_ranges",
          [](const ScopeSpan& s) -> py::object {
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

  py::class_<DefinitionSpan, ScopeSpan, std::shared_ptr<DefinitionSpan>> definition(m, "DefinitionSpan");
  definition
      .def(py::init([](py::handle lines) { return std::make_shared<DefinitionSpan>(lines_from(lines)); }),
           py::arg("lines"))
      .def_property_readonly("decorator_lines",
                             [](const DefinitionSpan& s) { return lines_to_list(s.decorator_lines()); })
      .def_property_readonly("decorators",
                             [](const DefinitionSpan& s) { return text_of_utf8(s.decorators()); });

  py::class_<FunctionSpan, DefinitionSpan, std::shared_ptr<FunctionSpan>> function(m, "FunctionSpan");
  function
      .def(py::init([](py::handle lines) { return std::make_shared<FunctionSpan>(lines_from(lines)); }),
           py::arg("lines"))
      .def_property(
          "args", [](const FunctionSpan& s) { return texts(s.args); },
          [](FunctionSpan& s, std::vector<std::string> v) { s.args = std::move(v); })
      .def_property(
          "kwonly_args", [](const FunctionSpan& s) { return texts(s.kwonly_args); },
          [](FunctionSpan& s, std::vector<std::string> v) { s.kwonly_args = std::move(v); })
      .VESSIK_OPT_TEXT(FunctionSpan, kwarg);

  py::class_<ClassSpan, DefinitionSpan, std::shared_ptr<ClassSpan>> class_span(m, "ClassSpan");
  class_span.def(
      py::init([](py::handle lines) { return std::make_shared<ClassSpan>(lines_from(lines)); }),
      py::arg("lines"));
  py::class_<ModuleSpan, ScopeSpan, std::shared_ptr<ModuleSpan>> module_span(m, "ModuleSpan");
  module_span.def(
      py::init([](py::handle lines) { return std::make_shared<ModuleSpan>(lines_from(lines)); }),
      py::arg("lines"));

  py::class_<LambdaSpan, NodeSpan, std::shared_ptr<LambdaSpan>> lambda(m, "LambdaSpan");
  lambda
      .def(py::init([](py::handle lines) { return std::make_shared<LambdaSpan>(lines_from(lines)); }),
           py::arg("lines"))
      .VESSIK_OPT_TEXT(LambdaSpan, source)
      .VESSIK_OPT_TEXT(LambdaSpan, body_source);
#undef VESSIK_OPT_INT
#undef VESSIK_OPT_TEXT

  state.span_classes[static_cast<int>(SpanType::Base)] = base;
  state.span_classes[static_cast<int>(SpanType::Node)] = node;
  state.span_classes[static_cast<int>(SpanType::Scope)] = scope;
  state.span_classes[static_cast<int>(SpanType::Definition)] = definition;
  state.span_classes[static_cast<int>(SpanType::Function)] = function;
  state.span_classes[static_cast<int>(SpanType::Class)] = class_span;
  state.span_classes[static_cast<int>(SpanType::Module)] = module_span;
  state.span_classes[static_cast<int>(SpanType::Lambda)] = lambda;

  // Symbols.
  py::class_<SourceSymbol, std::shared_ptr<SourceSymbol>> symbol(m, "SourceSymbol");
  symbol
      .def(py::init([](std::string name, std::string full_name, SpanPtr span, std::string owner) {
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

  py::class_<NodeKey, SourceSymbol, std::shared_ptr<NodeKey>> node_key(m, "NodeKey");
  py::class_<ScopeKey, NodeKey, std::shared_ptr<ScopeKey>> scope_key(m, "ScopeKey");
  py::class_<DefinitionKey, ScopeKey, std::shared_ptr<DefinitionKey>> definition_key(m, "DefinitionKey");
  py::class_<FunctionKey, DefinitionKey, std::shared_ptr<FunctionKey>> function_key(m, "FunctionKey");
  function_key.def("describe", &FunctionKey::describe);
  py::class_<ClassKey, DefinitionKey, std::shared_ptr<ClassKey>> class_key(m, "ClassKey");
  py::class_<ModuleKey, ScopeKey, std::shared_ptr<ModuleKey>> module_key(m, "ModuleKey");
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
        py::set result;
        for (const auto& name : k.imports) result.add(text_of_utf8(name));
        return result;
      })
      .def_property_readonly("used_names", [](const ModuleKey& k) {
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
    cls.attr("__hash__") = symbol.attr("__hash__");
  }
  state.symbol_classes[static_cast<int>(SymbolType::Symbol)] = symbol;
  state.symbol_classes[static_cast<int>(SymbolType::NodeKey)] = node_key;
  state.symbol_classes[static_cast<int>(SymbolType::ScopeKey)] = scope_key;
  state.symbol_classes[static_cast<int>(SymbolType::DefinitionKey)] = definition_key;
  state.symbol_classes[static_cast<int>(SymbolType::FunctionKey)] = function_key;
  state.symbol_classes[static_cast<int>(SymbolType::ClassKey)] = class_key;
  state.symbol_classes[static_cast<int>(SymbolType::ModuleKey)] = module_key;

  py::class_<WalkWithParents> walk(m, "_WalkWithParents");
  walk.def("__iter__", [](py::object self) { return self; })
      .def("__next__", &WalkWithParents::next);
  for (py::handle cls : {py::handle(base), py::handle(node), py::handle(scope),
                         py::handle(definition), py::handle(function), py::handle(class_span),
                         py::handle(module_span), py::handle(lambda), py::handle(symbol),
                         py::handle(node_key), py::handle(scope_key), py::handle(definition_key),
                         py::handle(function_key), py::handle(class_key), py::handle(module_key),
                         py::handle(walk)}) {
    record_bound_class(cls);
  }
}

}  // namespace vessik::source_model
