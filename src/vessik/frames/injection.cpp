#include "vessik/frames/injection.h"

#include <functional>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/frames/frame_names.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/ast_helper.h"
#include "vessik/support/source_text.h"

namespace vessik::frames::injection {

namespace {

namespace ast_helper = support::ast_helper;

// What the header templates need to know of a syntax-tree node type.
struct TypeInfo {
  bool positioned = false;  // carries end_lineno (statements, expressions, ...)
  bool shared = false;      // no fields and no position: expression contexts, operators
};

struct State {
  py::handle ast_type;
  py::handle name_type;
  py::handle attribute_type;
  py::handle load_type;
  py::handle arg_type;
  py::handle alias_type;
  py::handle async_function_type;
  py::handle global_type;
  py::handle nonlocal_type;
  py::handle handler_type;
  py::handle match_as_type;
  py::handle match_star_type;
  py::handle match_mapping_type;
  py::handle module_type;
  py::handle function_type;  // ast.FunctionDef (plain def only)
  py::handle class_type;
  py::handle expr_type;
  py::handle constant_type;
  py::handle import_from_type;
  py::handle starred_type;
  std::vector<py::handle> statement_fields;  // kStatementFields, as interned texts
  py::handle lineno_key;
  py::handle end_lineno_key;
  std::unordered_map<PyTypeObject*, TypeInfo> type_infos;
  std::unordered_map<std::string, py::object> header_templates;
};
State& state() { return base::engine_state<State>(); }

// The fields that hold statements: functions, classes and modules only ever stand in them, so
// the walks need not look into expressions.
constexpr const char* kStatementFields[] = {"body", "orelse", "finalbody", "handlers", "cases"};

// The node's attribute dict, where syntax-tree nodes keep their fields (borrowed; null when it
// has none).
PyObject* node_dict(py::handle node) {
  PyObject** slot = interpreter::dict_slot(node.ptr());
  return slot ? *slot : nullptr;
}

bool is_a(py::handle node, py::handle type) {
  return PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr())) != 0;
}

using Visited = std::unordered_set<PyObject*>;
// A handler answers true for a node it took (the walk then does not go below it).
using Handler = std::function<bool(py::handle)>;

// The node-transformer walk: the handler sees each node; the walk descends into the nodes it did
// not take. With a stack of its own (statements can nest deeper than the C stack allows).
void walk(py::handle root, const Handler& handler) {
  std::vector<py::object> stack{py::reinterpret_borrow<py::object>(root)};
  while (!stack.empty()) {
    py::object node = std::move(stack.back());
    stack.pop_back();
    if (handler(node)) continue;
    std::vector<py::object> children;
    PyObject* fields = node_dict(node);
    for (py::handle field : state().statement_fields) {
      PyObject* value = fields ? dict_item(fields, field) : nullptr;
      if (!value || !PyList_Check(value)) continue;
      for (py::handle item : py::handle(value)) {
        children.push_back(py::reinterpret_borrow<py::object>(item));
      }
    }
    // Reversed onto the stack, so that nodes are met in field order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

bool is_docstring(py::handle statement) {
  if (!is_a(statement, state().expr_type)) return false;
  py::object value = statement.attr("value");
  return is_a(value, state().constant_type) && PyUnicode_Check(value.attr("value").ptr());
}

bool is_future_import(py::handle statement) {
  if (!is_a(statement, state().import_from_type)) return false;
  py::object module = statement.attr("module");
  return PyUnicode_Check(module.ptr()) && utf8_text(module) == "__future__";
}

// Where the body's own statements start: after a leading docstring.
std::size_t after_docstring(const py::list& body) {
  return body.size() > 0 && is_docstring(body[0]) ? 1 : 0;
}

// ---- Header templates
//
// Each header text is parsed once (with every node put on line 1); a header placed in a tree is a
// copy of those statements moved onto its definition's line. Parsing a header per definition
// was most of the cost of compiling a module with headers. The function header's only part that
// depends on the definition, the argument list and dict of its handler call, is built in each
// copy with the columns the parser would give it.

TypeInfo& type_info(py::handle node) {
  auto* infos = &state().type_infos;
  PyTypeObject* type = Py_TYPE(node.ptr());
  auto found = infos->find(type);
  if (found != infos->end()) return found->second;
  py::handle type_object(reinterpret_cast<PyObject*>(type));
  py::object attributes = py::getattr(type_object, "_attributes", py::tuple());
  py::object fields = py::getattr(type_object, "_fields", py::tuple());
  TypeInfo info;
  info.positioned = PySequence_Contains(attributes.ptr(), py::str("end_lineno").ptr()) == 1;
  info.shared = py::len(attributes) == 0 && py::len(fields) == 0;
  return infos->emplace(type, info).first->second;
}

py::dict dict_of(py::handle node) {
  PyObject* dict = PyObject_GenericGetDict(node.ptr(), nullptr);
  if (!dict) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(dict);
}

void set_item(const py::dict& dict, const char* key, py::handle value) {
  if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::object new_node(py::handle type) {
  PyObject* node = PyObject_CallNoArgs(type.ptr());
  if (!node) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(node);
}

// The node's own attribute dict (syntax-tree nodes keep their fields there).
PyObject*& dict_slot(py::handle node) {
  PyObject** slot = interpreter::dict_slot(node.ptr());
  if (!slot) raise_error(PyExc_TypeError, "a syntax-tree node without an attribute dict");
  return *slot;
}

// A copy of a template node with every node of it on `line` (what set_line_numbers gives the
// parsed text); shared nodes stay shared, as the parser shares them. The copy is allocated
// without the node constructor and takes a copy of the template's attribute dict, its child
// nodes copied in turn.
py::object copy_on_line(py::handle node, py::handle line) {
  const TypeInfo info = type_info(node);
  if (info.shared) return py::reinterpret_borrow<py::object>(node);
  PyTypeObject* type = Py_TYPE(node.ptr());
  auto copy = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
  if (!copy) throw py::error_already_set();
  PyObject* source = dict_slot(node);
  if (!source) raise_error(PyExc_TypeError, "a template node without fields");
  auto target = py::reinterpret_steal<py::dict>(PyDict_Copy(source));
  if (!target) throw py::error_already_set();
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(source, &position, &key, &value)) {
    py::object item;
    if (PyList_Check(value)) {
      const Py_ssize_t size = PyList_GET_SIZE(value);
      auto items = py::reinterpret_steal<py::object>(PyList_New(size));
      if (!items) throw py::error_already_set();
      for (Py_ssize_t i = 0; i < size; ++i) {
        py::handle element = PyList_GET_ITEM(value, i);
        py::object copied = is_a(element, state().ast_type)
                                ? copy_on_line(element, line)
                                : py::reinterpret_borrow<py::object>(element);
        PyList_SET_ITEM(items.ptr(), i, copied.release().ptr());
      }
      item = std::move(items);
    } else if (is_a(value, state().ast_type)) {
      item = copy_on_line(value, line);
    } else {
      continue;
    }
    if (PyDict_SetItem(target.ptr(), key, item.ptr()) < 0) throw py::error_already_set();
  }
  if (PyDict_SetItem(target.ptr(), state().lineno_key.ptr(), line.ptr()) < 0 ||
      (info.positioned &&
       PyDict_SetItem(target.ptr(), state().end_lineno_key.ptr(), line.ptr()) < 0)) {
    throw py::error_already_set();
  }
  PyObject*& slot = dict_slot(copy);
  Py_XSETREF(slot, target.release().ptr());
  return copy;
}

// The parsed statements of a header text, every node on line 1; parsed once per text (the texts
// do not depend on the definition, so there are only a few).
py::list header_template(const std::string& text) {
  auto* templates = &state().header_templates;
  auto found = templates->find(text);
  if (found != templates->end()) return found->second;
  py::list statements = ast_helper::parse_source(text_of_utf8(text), py::str("<unknown>"),
                                                 py::str("exec"))
                            .attr("body");
  for (py::handle statement : statements) {
    ast_helper::set_line_numbers(py::reinterpret_borrow<py::object>(statement), py::int_(1));
  }
  return templates->emplace(text, statements).first->second;
}

// The statements of `text`, every node on `line`.
py::list parsed_on_line(const std::string& text, py::handle line) {
  // A line that is no integer is refused here, as renumbering parsed nodes refuses it.
  PyObject* index = PyNumber_Index(line.ptr());
  if (!index) throw py::error_already_set();
  auto line_number = py::reinterpret_steal<py::object>(index);
  py::list statements;
  for (py::handle statement : header_template(text)) {
    statements.append(copy_on_line(statement, line_number));
  }
  return statements;
}

long column(py::handle node, const char* name) {
  return PyLong_AsLong(dict_of(node)[name].ptr());
}

void set_columns(py::handle node, long start, long end) {
  py::dict dict = dict_of(node);
  set_item(dict, "col_offset", py::int_(start));
  set_item(dict, "end_col_offset", py::int_(end));
}

void shift_end(py::handle node, long shift) {
  set_item(dict_of(node), "end_col_offset", py::int_(column(node, "end_col_offset") + shift));
}

// A node of `type` on `line` between the columns, with its fields.
py::object positioned_node(py::handle type, py::handle line, long start, long end,
                           std::initializer_list<std::pair<const char*, py::object>> fields) {
  py::object node = new_node(type);
  py::dict dict = dict_of(node);
  for (const auto& [name, value] : fields) set_item(dict, name, value);
  set_item(dict, "lineno", line);
  set_item(dict, "end_lineno", line);
  set_columns(node, start, end);
  return node;
}

// Fills the empty list and dict of a copied handler call (`[], {}` in the template) with the
// definition's parameters, as the parser reads `[ARGS], {KWONLY}`; the nodes after them on the
// line move right by what was inserted. Columns count UTF-8 bytes, as the parser's do.
void fill_handler_call(py::handle assign, const Parameters& parameters, py::handle line) {
  py::object call = assign.attr("value");
  py::list args = call.attr("args");
  py::object list = args[0], dict = args[1], mementos = args[2];
  py::object load = list.attr("ctx");
  auto name_node = [&](const std::string& id, long at) {
    return positioned_node(state().name_type, line, at, at + static_cast<long>(id.size()),
                           {{"id", text_of_utf8(id)}, {"ctx", load}});
  };
  const long old_list_end = column(list, "end_col_offset");
  long at = column(list, "col_offset") + 1;
  bool first = true;
  auto separate = [&] {
    if (!first) at += 2;  // ", "
    first = false;
  };
  py::list elements;
  for (const auto& name : parameters.positional) {
    separate();
    elements.append(name_node(name, at));
    at += static_cast<long>(name.size());
  }
  if (parameters.var_positional) {
    separate();
    const auto& name = *parameters.var_positional;
    const long end = at + 1 + static_cast<long>(name.size());
    elements.append(positioned_node(state().starred_type, line, at, end,
                                    {{"value", name_node(name, at + 1)}, {"ctx", load}}));
    at = end;
  }
  list.attr("elts") = elements;
  set_columns(list, column(list, "col_offset"), at + 1);
  const long old_dict_end = column(dict, "end_col_offset");
  const long dict_start = column(dict, "col_offset") + (at + 1 - old_list_end);
  at = dict_start + 1;
  first = true;
  py::list keys, values;
  for (const auto& name : parameters.keyword_only) {
    separate();
    const long size = static_cast<long>(name.size());
    keys.append(positioned_node(state().constant_type, line, at, at + size + 2,
                                {{"value", text_of_utf8(name)}, {"kind", py::none()}}));
    values.append(name_node(name, at + size + 4));  // `"name": name`
    at += 2 * size + 4;
  }
  if (parameters.var_keyword) {
    separate();
    keys.append(py::none());
    values.append(name_node(*parameters.var_keyword, at + 2));  // `**name`
    at += 2 + static_cast<long>(parameters.var_keyword->size());
  }
  dict.attr("keys") = keys;
  dict.attr("values") = values;
  set_columns(dict, dict_start, at + 1);
  const long shift = at + 1 - old_dict_end;
  // The mementos argument: a call of a name.
  for (py::handle node : {py::handle(mementos), py::handle(mementos.attr("func"))}) {
    set_columns(node, column(node, "col_offset") + shift, column(node, "end_col_offset") + shift);
  }
  shift_end(call, shift);
  shift_end(assign, shift);
}

// body[:at] + inserted + body[at:]
py::list spliced(const py::list& body, std::size_t at, const py::list& inserted) {
  py::list result;
  for (std::size_t i = 0; i < at; ++i) result.append(body[i]);
  for (py::handle statement : inserted) result.append(statement);
  for (std::size_t i = at; i < body.size(); ++i) result.append(body[i]);
  return result;
}

// A class statement of a typing.NamedTuple: its metaclass makes a new class and cannot fill a
// class cell, so its methods must not get one (a method using `super()` fails there as well).
bool is_named_tuple_class(py::handle node) {
  if (!is_a(node, state().class_type)) return false;
  for (py::handle base : node.attr("bases")) {
    py::object name = py::none();
    if (is_a(base, state().name_type)) name = base.attr("id");
    if (is_a(base, state().attribute_type)) name = base.attr("attr");
    if (PyUnicode_Check(name.ptr()) && utf8_text(name) == "NamedTuple") return true;
  }
  return false;
}

std::string name_of(py::handle arg) { return utf8_text(arg.attr("arg")); }

Parameters parameters_of(py::handle function) {
  py::object arguments = function.attr("args");
  Parameters parameters;
  for (const char* field : {"posonlyargs", "args"}) {
    for (py::handle arg : arguments.attr(field)) parameters.positional.push_back(name_of(arg));
  }
  py::object vararg = arguments.attr("vararg");
  if (!vararg.is_none()) parameters.var_positional = name_of(vararg);
  for (py::handle arg : arguments.attr("kwonlyargs")) {
    parameters.keyword_only.push_back(name_of(arg));
  }
  py::object kwarg = arguments.attr("kwarg");
  if (!kwarg.is_none()) parameters.var_keyword = name_of(kwarg);
  return parameters;
}

void join_into(std::string& out, const std::string& item) {
  if (!out.empty()) out += ", ";
  out += item;
}

// The header's first test: the enter function of the frame's kind answers true when the jump
// to the reload handler wrote a mode into the frame's locals mapping; otherwise it takes the
// frame's mementos and answers false.
std::string mode_test(std::string_view enter) {
  return "    if " + std::string(enter) + "('" + std::string(names::kModeLocal) + "'):\n";
}

std::string mode_is(std::string_view indent, std::string_view keyword, std::string_view mode,
                    const BuiltinNames& builtins) {
  return std::string(indent) + std::string(keyword) + " " + std::string(builtins.locals) +
         "()['" + std::string(names::kModeLocal) + "'] == '" + std::string(mode) + "':\n";
}

// Whether a text names one of the two built-ins.
bool is_builtin_name(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return false;
  std::string name = utf8_text(text);
  return name == kPlainNames.locals || name == kPlainNames.globals;
}

// The names that a node binds in its scope.
bool binds_builtin_name(py::handle node) {
  if (is_a(node, state().name_type)) {
    return !is_a(node.attr("ctx"), state().load_type) && is_builtin_name(node.attr("id"));
  }
  if (is_a(node, state().arg_type)) return is_builtin_name(node.attr("arg"));
  if (is_a(node, state().alias_type)) {
    py::object bound = node.attr("asname");
    if (bound.is_none()) bound = node.attr("name").attr("split")(".")[py::int_(0)];
    return is_builtin_name(bound);
  }
  if (is_a(node, state().global_type) || is_a(node, state().nonlocal_type)) {
    for (py::handle name : node.attr("names")) {
      if (is_builtin_name(name)) return true;
    }
    return false;
  }
  for (py::handle type : {state().function_type, state().async_function_type, state().class_type,
                          state().handler_type, state().match_as_type, state().match_star_type}) {
    if (is_a(node, type)) return is_builtin_name(node.attr("name"));
  }
  if (is_a(node, state().match_mapping_type)) return is_builtin_name(node.attr("rest"));
  return false;
}

// The lines that park a frame whose new code failed (in the header's restart branch).
constexpr const char* kParked =
    "            if __qm_result__.error:\n"
    "                while True:\n"
    "                    __qm_sleep__()\n";

// Every header ends the frame through its `finally`: the frame's mementos are cleaned up
// however the frame ends.
constexpr const char* kExit =
    "finally:\n"
    "    __qm_exit__()\n";

}  // namespace

std::string args_text(const Parameters& parameters) {
  std::string text;
  for (const auto& name : parameters.positional) join_into(text, name);
  if (parameters.var_positional) join_into(text, "*" + *parameters.var_positional);
  return text;
}

std::string kwonly_text(const Parameters& parameters) {
  std::string text;
  for (const auto& name : parameters.keyword_only) join_into(text, "\"" + name + "\": " + name);
  if (parameters.var_keyword) join_into(text, "**" + *parameters.var_keyword);
  return text;
}

std::string function_header_text(const Parameters& parameters, const BuiltinNames& builtins) {
  return "try:\n" + mode_test("__create_function_mementos__") +
         mode_is("        ", "if", names::frame_mode::kRestart, builtins) +
         "            __qm_result__ = __method_frame_reload_handler__([" + args_text(parameters) +
         "], {" + kwonly_text(parameters) + "}, __qm_frame_mementos__())\n" + kParked +
         "            else:\n"
         "                return __qm_result__.ret\n" +
         mode_is("        ", "elif", names::frame_mode::kDrop, builtins) +
         "            return None;\n" + kExit;
}

std::string module_header_text(const BuiltinNames& builtins) {
  return "try:\n" + mode_test("__create_module_mementos__") +
         mode_is("        ", "if", names::frame_mode::kRestart, builtins) +
         "            __qm_result__ = __module_frame_reload_handler__(__qm_frame_mementos__())\n" +
         kParked +
         "            else:\n"
         "                if __qm_result__.ret is not None: " + std::string(builtins.globals) +
         "().update(__qm_result__.ret.__dict__)\n"
         "                raise __ReturnFromModule__\n" +
         mode_is("        ", "elif", names::frame_mode::kDrop, builtins) +
         "            raise __ReturnFromModule__\n" + kExit;
}

std::string class_header_text(const BuiltinNames& builtins) {
  return "try:\n" + mode_test("__create_class_mementos__") +
         mode_is("        ", "if", names::frame_mode::kRestart, builtins) +
         "            __qm_result__ = __class_frame_reload_handler__(__qm_frame_mementos__())\n" +
         kParked + "            else: __qm_return__ = " + std::string(builtins.locals) +
         "().update(__qm_result__.ret)\n" +
         mode_is("        ", "elif", names::frame_mode::kDrop, builtins) +
         "            __qm_pass__ = True\n"
         "    else:\n"
         "        pass\n" + kExit;
}

std::string cell_statement_text() {
  return support::source_text::dedent(
      "\n                        if False:\n                            super()\n"
      "                        ");
}

bool binds_builtin_names(py::handle tree) {
  std::vector<py::object> stack{py::reinterpret_borrow<py::object>(tree)};
  while (!stack.empty()) {
    py::object node = std::move(stack.back());
    stack.pop_back();
    if (binds_builtin_name(node)) return true;
    // Every field's value (the position attributes beside them are integers).
    PyObject* fields = node_dict(node);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (fields && PyDict_Next(fields, &position, &key, &value)) {
      if (PyList_Check(value)) {
        for (py::handle item : py::handle(value)) {
          if (is_a(item, state().ast_type))
            stack.push_back(py::reinterpret_borrow<py::object>(item));
        }
      } else if (is_a(value, state().ast_type)) {
        stack.push_back(py::reinterpret_borrow<py::object>(value));
      }
    }
  }
  return false;
}

namespace {

// The parts of a placed header: try: if <enter>: if <Restart>: <handler call>;
// if <error>: <parked loop> ... finally: <exit>.
py::object enter_test(py::handle header) { return py::list(header.attr("body"))[0]; }
py::object restart_branch(py::handle header) {
  return py::list(enter_test(header).attr("body"))[0];
}
py::object parked_loop(py::handle header) {
  py::list branch = restart_branch(header).attr("body");
  return py::list(branch[1].attr("body"))[0];
}

// A header placed on the line that its code never shows, with its parked loop on `line` (where
// the error breakpoint of a parked frame stops) and its exit call on the exit line.
py::object placed_header(const std::string& text, py::handle header_line, py::handle line) {
  py::object header = parsed_on_line(text, header_line)[0];
  ast_helper::set_line_numbers(parked_loop(header), line);
  for (py::handle statement : header.attr("finalbody")) {
    ast_helper::set_line_numbers(py::reinterpret_borrow<py::object>(statement),
                                 py::int_(names::kExitLine));
  }
  return header;
}

}  // namespace

void inject_function_header(py::handle node, const BuiltinNames& builtins) {
  py::list body = node.attr("body");
  py::object line = node.attr("lineno");
  py::object header =
      placed_header(function_header_text(Parameters{}, builtins), py::int_(names::kHeaderLine), line);
  fill_handler_call(py::list(restart_branch(header).attr("body"))[0], parameters_of(node),
                    py::int_(names::kHeaderLine));
  const std::size_t at = after_docstring(body);
  py::list guarded = header.attr("body");
  for (std::size_t i = at; i < body.size(); ++i) guarded.append(body[i]);
  if (at == body.size()) {
    // Nothing but a docstring: the function returns on the line of its `def`, as without the
    // header.
    guarded.append(parsed_on_line("pass\n", line)[0]);
  }
  py::list new_body;
  for (std::size_t i = 0; i < at; ++i) new_body.append(body[i]);
  new_body.append(header);
  node.attr("body") = new_body;
}

void inject_module_header(py::handle node, const BuiltinNames& builtins) {
  py::list body = node.attr("body");
  std::size_t at = after_docstring(body);
  while (at < body.size() && is_future_import(body[at])) ++at;
  // Line 1: a jump cannot reach line 0, which comes before the module's code.
  py::object header = placed_header(module_header_text(builtins), py::int_(1), py::int_(1));
  py::list guarded = header.attr("body");
  for (std::size_t i = at; i < body.size(); ++i) guarded.append(body[i]);
  py::list new_body;
  for (std::size_t i = 0; i < at; ++i) new_body.append(body[i]);
  new_body.append(header);
  node.attr("body") = new_body;
}

py::object inject_class_header(py::handle node, const BuiltinNames& builtins) {
  py::list body = node.attr("body");
  py::object header =
      placed_header(class_header_text(builtins), py::int_(names::kHeaderLine), node.attr("lineno"));
  const std::size_t at = after_docstring(body);
  py::list orelse;
  for (std::size_t i = at; i < body.size(); ++i) orelse.append(body[i]);
  enter_test(header).attr("orelse") = orelse;
  py::list new_body;
  if (at > 0) new_body.append(body[0]);
  new_body.append(header);
  node.attr("body") = new_body;
  return header;
}

py::object keep_class_cell_pass(py::object tree) {
  Visited visited;
  Handler method = [&](py::handle node) {
    if (is_named_tuple_class(node)) return true;
    if (!is_a(node, state().function_type)) return false;
    if (!visited.insert(node.ptr()).second) return true;
    py::list body = node.attr("body");
    py::list cell = parsed_on_line(cell_statement_text(), py::int_(names::kHeaderLine));
    node.attr("body") = spliced(body, after_docstring(body), cell);
    return true;
  };
  walk(tree, [&](py::handle node) {
    if (!is_a(node, state().class_type)) return false;
    if (visited.insert(node.ptr()).second && !is_named_tuple_class(node)) walk(node, method);
    return true;
  });
  return tree;
}

py::object prepare_tree(py::object tree) { return keep_class_cell_pass(std::move(tree)); }

py::object inject_tree(py::object tree) {
  // The headers are thousands of new nodes that hold no cycles: collections that their
  // allocations would start walk the young objects in vain.
  PausedCollector paused;
  tree = prepare_tree(std::move(tree));
  const BuiltinNames& names = binds_builtin_names(tree) ? kEngineNames : kPlainNames;
  Visited visited;
  auto first_visit = [&](py::handle node) { return visited.insert(node.ptr()).second; };
  Handler function = [&](py::handle node) {
    if (!is_a(node, state().function_type)) return false;
    if (first_visit(node)) inject_function_header(node, names);
    return true;
  };
  walk(tree, [&](py::handle node) {
    if (!is_a(node, state().module_type)) return false;
    if (first_visit(node)) inject_module_header(node, names);
    return true;
  });
  Handler klass = [&](py::handle node) {
    if (!is_a(node, state().class_type)) return false;
    if (first_visit(node)) walk(inject_class_header(node, names), function);
    return true;
  };
  walk(tree, klass);
  walk(tree, function);
  return tree;
}

void init() {
  py::module_ ast = py::module_::import("ast");
  state().ast_type = keep(ast.attr("AST"));
  state().name_type = keep(ast.attr("Name"));
  state().attribute_type = keep(ast.attr("Attribute"));
  state().load_type = keep(ast.attr("Load"));
  state().arg_type = keep(ast.attr("arg"));
  state().alias_type = keep(ast.attr("alias"));
  state().async_function_type = keep(ast.attr("AsyncFunctionDef"));
  state().global_type = keep(ast.attr("Global"));
  state().nonlocal_type = keep(ast.attr("Nonlocal"));
  state().handler_type = keep(ast.attr("ExceptHandler"));
  state().match_as_type = keep(ast.attr("MatchAs"));
  state().match_star_type = keep(ast.attr("MatchStar"));
  state().match_mapping_type = keep(ast.attr("MatchMapping"));
  state().module_type = keep(ast.attr("Module"));
  state().function_type = keep(ast.attr("FunctionDef"));
  state().class_type = keep(ast.attr("ClassDef"));
  state().expr_type = keep(ast.attr("Expr"));
  state().constant_type = keep(ast.attr("Constant"));
  state().import_from_type = keep(ast.attr("ImportFrom"));
  state().starred_type = keep(ast.attr("Starred"));
  state().statement_fields.clear();
  for (const char* field : kStatementFields) {
    state().statement_fields.push_back(
        keep(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(field))));
  }
  state().lineno_key =
      keep(py::reinterpret_steal<py::object>(PyUnicode_InternFromString("lineno")));
  state().end_lineno_key =
      keep(py::reinterpret_steal<py::object>(PyUnicode_InternFromString("end_lineno")));
}

}  // namespace vessik::frames::injection
