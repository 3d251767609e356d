#include "vessik/modules/module_records.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/base/interpreter.h"
#include "vessik/diagnostics/crash_reporter.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/diagnostics/test_hooks.h"
#include "vessik/modules/sandbox.h"
#include "vessik/modules/statement_plan.h"
#include "vessik/objects/deep_update.h"
#include "vessik/objects/kind_support.h"
#include "vessik/objects/records.h"
#include "vessik/objects/value_kinds.h"
#include "vessik/objects/value_rule.h"
#include "vessik/public_views/public_views.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/bindings.h"
#include "vessik/source_model/quick_model.h"
#include "vessik/source_model/registry.h"
#include "vessik/source_model/source_file.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/backend_hooks.h"
#include "vessik/support/brackets.h"
#include "vessik/support/core_accessor.h"
#include "vessik/support/display_names.h"
#include "vessik/support/interpreter_frames.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/trace_control.h"

namespace vessik::modules::module_records {

detail::State& detail::state() { return base::engine_state<detail::State>(); }

namespace {

using detail::state;

namespace core_accessor = support::core_accessor;
namespace errors = diagnostics::errors;
namespace runtime = support::runtime_utils;
using diagnostics::Level;
using objects::Field;
using objects::object_tree::as;
using objects::object_tree::ActionBase;
using objects::object_tree::BaseObject;

constexpr const char* kMainName = "__main__";

using support::display_names::display_dotted;
using support::display_names::display_path;


// The text that the source model parsed for the symbol table's version of the file, exactly as
// read (no newer text on disk, no byte-compiled cache).
py::str parsed_text(py::handle symbol_table) {
  auto key = symbol_table.cast<source_model::ModuleKeyPtr>();
  if (!key || !key->span)
    raise_error(PyExc_ValueError, "the module's symbol table carries no text");
  std::string joined;
  for (const auto& line : key->span->line_list()) joined += line;
  return text_of_utf8(joined);
}


// The code of the text that the source model parsed, compiled for `path`: loaded from the store
// of compiled code where an earlier run compiled the same text (by its digest) for the same path,
// compiled and stored otherwise. A warm import skips the compiler without the program's .pyc.
// With `tree` (the syntax tree parsed from that text) the tree is compiled; a tree that does not
// compile is left to the text, whose error carries the offending line as the interpreter shows
// it.
py::object compiled_text(py::handle symbol_table, py::handle path, py::handle tree = {}) {
  auto key = symbol_table.cast<source_model::ModuleKeyPtr>();
  if (!key) raise_error(PyExc_ValueError, "the module's symbol table carries no text");
  auto* store = core_accessor::running().module_registry().code_cache();
  const std::string file = store ? fspath_text(path) : std::string();
  if (store) {
    if (py::object code = store->load(file, key->content_hash)) return code;
  }
  py::handle compile = state().compile;
  py::object code;
  if (tree) {
    try {
      code = compile(tree, py::str(path), py::str("exec"), py::arg("dont_inherit") = true);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_SyntaxError) && !error.matches(PyExc_ValueError)) throw;
    }
  }
  if (!code) {
    code = compile(parsed_text(symbol_table), py::str(path), py::str("exec"),
                   py::arg("dont_inherit") = true);
  }
  if (store) store->store(file, key->content_hash, code);
  return code;
}

// The syntax tree that the record's parsed source still holds when it is of the version of the
// file that `key` describes; null otherwise (another version, or the tree released since).
py::handle syntax_tree_of(const ModuleObject& record, const source_model::ModuleKeyPtr& key) {
  auto file = record.source_file();
  if (!key || !file || file->key != key || file->ast_node.is_none()) return {};
  return file->ast_node;
}

// The line at which a thread runs the body of the record's module (a script's loop at top
// level, a main block), if one does.
std::optional<long> running_body_line(const ModuleObject& record) {
  py::object globals = optional_attr(record.py_obj, "__dict__");
  if (!globals) return std::nullopt;
  py::dict frames = py::module_::import("sys").attr("_current_frames")();
  for (auto [ident, top] : frames) {
    (void)ident;
    for (py::object frame = py::reinterpret_borrow<py::object>(top); frame && !frame.is_none();
         frame = runtime::caller_of(frame)) {
      auto* raw = reinterpret_cast<PyFrameObject*>(frame.ptr());
      py::object frame_globals =
          py::reinterpret_steal<py::object>(PyFrame_GetGlobals(raw));
      if (!frame_globals.is(globals)) continue;
      py::object code =
          py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(raw)));
      if (utf8_text(code.attr("co_name")) == "<module>") return PyFrame_GetLineNumber(raw);
    }
  }
  return std::nullopt;
}

// Says, for each function that got new code while a thread runs a call of it, that the running
// call goes on with the old code. Under the debugger the frame manager moves the frames it can.
void note_running_calls(const std::vector<std::pair<std::string, py::object>>& swapped) {
  if (swapped.empty() || !core_accessor::running().frame_manager().is_none()) return;
  std::unordered_map<PyObject*, const std::string*> by_code;
  for (const auto& [name, code] : swapped) by_code.emplace(code.ptr(), &name);
  py::dict frames = py::module_::import("sys").attr("_current_frames")();
  std::vector<const std::string*> running;
  for (auto [ident, top] : frames) {
    (void)ident;
    for (py::object frame = py::reinterpret_borrow<py::object>(top); frame && !frame.is_none();
         frame = runtime::caller_of(frame)) {
      py::object code = py::reinterpret_steal<py::object>(
          reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
      auto found = by_code.find(code.ptr());
      if (found == by_code.end()) continue;
      if (std::find(running.begin(), running.end(), found->second) == running.end()) {
        running.push_back(found->second);
      }
    }
  }
  for (const std::string* name : running) {
    diagnostics::msg("tovarin: " + *name +
                         " is running: that call goes on with its old code, and its next call "
                         "runs the new code.",
                     py::none(), true);
  }
}

// The code with its lines, and those of the code it holds, moved by `delta`.
py::object shifted_code(py::handle code, long delta) {
  py::tuple consts = code.attr("co_consts");
  py::list moved;
  bool any = false;
  for (py::handle constant : consts) {
    if (PyCode_Check(constant.ptr())) {
      moved.append(shifted_code(constant, delta));
      any = true;
    } else {
      moved.append(constant);
    }
  }
  py::dict changes;
  changes["co_firstlineno"] = py::int_(code.attr("co_firstlineno").cast<long>() + delta);
  if (any) changes["co_consts"] = py::tuple(moved);
  return code.attr("replace")(**changes);
}

}  // namespace

// ---- ModuleObject

bool ModuleObject::own_function(py::handle obj) const {
  if (!PyFunction_Check(obj.ptr()) || path.is_none()) return false;
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(obj.ptr()));
  return utf8_text(py::handle(code->co_filename)) == fspath_text(path);
}

void ModuleObject::post_init() {
  SymbolicContainer::post_init();
  init_record();
}

void ModuleObject::init_record() {
  // The plain text: a ModuleName or a main name probe would compare differently.
  // A sandbox made without its module yet has the name its module takes.
  module_name = text_of_utf8(text_of(py_obj.is_none() ? module_name : py_obj.attr("__name__")));
  module = self_object();
  parent = py::none();
  lock = py::reinterpret_borrow<py::object>(state().allocate_lock)();
  source_registry = py::cast(core_accessor::running().source_registry().shared_from_this());
}

void ModuleObject::set_symbol(py::handle symbol_table) {
  VESSIK_PY_OVERRIDE_VOID("set_symbol", symbol_table);
  do_set_symbol(symbol_table);
}

py::object ModuleObject::new_source() {
  VESSIK_PY_OVERRIDE(py::object, "new_source");
  return do_new_source();
}

void ModuleObject::preprocess() {
  VESSIK_PY_OVERRIDE_VOID("preprocess");
  do_preprocess();
}

void ModuleObject::do_preprocess() {
  source = new_source();
  auto file = source_file();
  file->preprocess();
  // A file the import refused has no symbol table to take (the importer raises its error).
  if (file->refusal) return;
  source_registry.cast<source_model::SourceRegistry&>().register_key(file->module_key());
  set_symbol(source_model::symbol_object(file->key));
}

std::shared_ptr<source_model::SourceModule> ModuleObject::source_file() const {
  if (source.is_none()) return nullptr;
  return source.cast<std::shared_ptr<source_model::SourceModule>>();
}

void ModuleObject::run() {
  VESSIK_PY_OVERRIDE_VOID("run");
  do_run();
}

py::object ModuleObject::get_code() {
  VESSIK_PY_OVERRIDE(py::object, "get_code");
  return do_get_code();
}

py::object ModuleObject::do_get_code() {
  py::object result;
  if (auto* restarter = core_accessor::running().frame_restarter()) {
    result = restarter->compile_injected_module(symbol);
  } else {
    // The syntax tree that the source model parsed from this very text is compiled, so that the
    // text is not parsed a second time.
    result = compiled_text(symbol, path,
                           syntax_tree_of(*this, symbol.cast<source_model::ModuleKeyPtr>()));
  }
  if (!PyCode_Check(result.ptr())) objects::raise_bare(PyExc_AssertionError);
  return result;
}

void ModuleObject::execute() {
  VESSIK_PY_OVERRIDE_VOID("execute");
  do_execute();
}

void ModuleObject::do_set_symbol(py::handle symbol_table) {
  symbol = py::reinterpret_borrow<py::object>(symbol_table);
  // The version before goes once nothing else needs it (the rollback holds its own).
  refresh_symbol_table();
}

py::object ModuleObject::do_new_source() {
  auto& registry = core_accessor::running().source_registry();
  // The path resolved once at import, unless it was replaced since.
  std::string file = !normal_path.empty() && fspath_text(path) == normal_path
                         ? normal_path
                         : source_model::SourceRegistry::normalise(path);
  return py::cast(registry.add_file(file, text_of(full_name())));
}

void ModuleObject::do_run() {
  // A text that parses but does not compile (a misplaced return, say) is the user's error: an
  // import fails with the interpreter's SyntaxError, as without the engine; a reload's new text
  // is shown and refused.
  py::object refused;
  py::object obtained = errors::internal_error_guard(
      [&]() -> py::object {
        try {
          return get_code();
        } catch (py::error_already_set& error) {
          if (!error.matches(PyExc_SyntaxError)) throw;
          refused = errors::exception_of(error);
          return py::none();
        }
      },
      /*critical=*/true);
  if (refused) {
    if (runs_for_import()) raise(refused);
    errors::user_code_guard([&] { raise(refused); });
  }
  code = obtained;
  if (runs_for_import()) {
    body_symbol = symbol;
    body_bindings.reset();
  }
  execute();
}

void ModuleObject::do_execute() {
  // Under the debugger a module body runs untraced, for speed, unless its file had breakpoints
  // when the program started. The program's main module is always traced: its body is usually
  // the whole program (a script's main loop), and every call it makes would escape the
  // breakpoints the IDE sets later.
  auto* debugger = core_accessor::running().debugger();
  const bool trace =
      debugger && (equal(attr_or_none(py_obj, "__name__"), py::str(kMainName)) ||
                   debugger->had_breakpoints(path));
  runtime::Scoped tracing(runtime::tracing(trace));
  if (diagnostics::log_enabled(Level::Debug)) {
    diagnostics::log(Level::Debug, "Executing module " + text_of(display_dotted(full_name())));
  }
  try {
    py::reinterpret_borrow<py::object>(state().call_with_frames_removed)(state().exec, code,
                                                                         py_obj.attr("__dict__"));
  } catch (py::error_already_set& error) {
    if (!error.matches(errors::return_from_module())) throw;
  }
}

bool ModuleObject::do_ignores(py::handle key, py::handle obj) {
  const std::string name = text_of(key);
  if (only_members && !only_members->contains(name)) return true;
  // Dunder names are the interpreter's, but __all__ and the module's own functions (a module
  // level __getattr__ or __dir__).
  if (runtime::is_dunder(name) && name != "__all__" && !own_function(obj)) return true;
  if (support::backend_hooks::is_backend_global(name)) return true;
  // The main-guard marks of the text whose objects are live (the import's until a reload).
  source_model::SymbolPtr table = symbol_table();
  if (!table) {
    if (auto file = source_file()) table = file->key;
  }
  if (table) {
    source_model::SymbolPtr found = table->lookup(text_of(child_relative_name(key)));
    if (found && found->in_main_guard) return true;
  }
  // A builtin brought in under its own name; a module's own function of that name is kept.
  PyObject* builtin = dict_item(state().builtins_dict, key);
  return builtin && builtin == obj.ptr();
}

void ModuleObject::do_process() {
  children.clear();
  try {
    HeldLock held(lock);
    if (diagnostics::log_enabled(Level::Info)) {
      py::str shown = display_dotted(full_name());
      py::dict data;
      data["fullname"] = shown;
      data["path"] = display_path(path);
      diagnostics::log(Level::Info, "Processing module \"" + text_of(shown) + "\"", data);
    }
    SymbolicContainer::do_process();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // Within a reload a tree that could not be built fails the update.
    auto* reload = objects::kind_support::ReloadContext::current();
    if (reload && reload->tree_errors_fail) throw;
    if (diagnostics::test_hooks::raise_processing_errors()) throw;
    const std::string shown = text_of(display_dotted(full_name()));
    py::object exc = errors::exception_of(error);
    errors::HandlingException handling(exc);
    try {
      diagnostics::crash_reporter::report_exception(exc);
    } catch (py::error_already_set& report_error) {
      if (!report_error.matches(PyExc_Exception)) throw;
      diagnostics::log(Level::Debug, "The crash report failed");
    }
    diagnostics::log(Level::Error, "Error during processing module \"" + shown + "\"", py::none(),
                     /*with_traceback=*/true);
  }
}

py::object ModuleObject::do_members() {
  py::dict all = py_obj.attr("__dict__");
  // Names outside the symbol table are placed by their rank among the names, below every name
  // of the table while there are fewer than 10,000 names: among a few of them the order is the
  // order they have among all.
  constexpr Py_ssize_t kRanked = 10000;
  if (!only_members || PyDict_Size(all.ptr()) >= kRanked) return SymbolicContainer::do_members();
  py::dict chosen;
  if (only_members->empty()) return chosen;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(all.ptr(), &position, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) {
      PyErr_Clear();
      continue;
    }
    if (!only_members->contains(std::string(text, static_cast<std::size_t>(size)))) continue;
    if (PyDict_SetItem(chosen.ptr(), key, value) < 0) throw py::error_already_set();
  }
  return order_by_source(chosen);
}

py::object ModuleObject::do_full_name() { return module_name; }

py::object ModuleObject::do_public_view() {
  return public_views::kind("Module")(py::arg("py_obj") = py_obj, py::arg("name") = get_name(),
                                      py::arg("fullname") = full_name(), py::arg("path") = path,
                                      py::arg("namespace") = namespace_name());
}

int ModuleObject::traverse(visitproc visit, void* arg) const {
  if (int error = SymbolicContainer::traverse(visit, arg)) return error;
  for (const py::object* ref :
       {&path, &source, &module_name, &source_registry, &code, &lock, &body_symbol}) {
    if (int error = objects::visit_ref(*ref, visit, arg)) return error;
  }
  return 0;
}

void ModuleObject::clear_references() {
  SymbolicContainer::clear_references();
  for (py::object* ref :
       {&path, &source, &module_name, &source_registry, &code, &lock, &body_symbol}) {
    *ref = py::none();
  }
}

// ---- ModuleUpdate

py::object ModuleUpdate::module() const {
  PyObject* record = PyObject_GetItem(records.ptr(), full_name.ptr());
  if (!record) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(record);
}

void ModuleUpdate::do_execute(py::handle executed) {
  py::object record = module();
  auto& live = as<ModuleObject>(record);
  // The file is read once for the whole update: the decision below, the sandbox's source model
  // and its code all come from this read.
  // A save comes with the read the watcher judged it by; the record's path is in normal form.
  std::string path =
      saved ? fspath_text(live.path) : source_model::SourceRegistry::normalise(live.path);
  support::disk_cache::FileSnapshot snapshot =
      saved ? std::move(*saved) : sandbox::read_new_text(path);
  saved.reset();
  // One digest of the read, for the decision below and for the new text's source model.
  snapshot.digest = saved_digest.empty() ? source_model::md5_hex(snapshot.data) : saved_digest;
  if (skip_unchanged && !live.symbol.is_none()) {
    auto live_key = source_model::symbol_ptr(live.symbol);
    auto* table = dynamic_cast<source_model::ModuleKey*>(live_key.get());
    // The text whose objects are live: nothing to do, nothing to undo.
    if (table && table->content_hash == snapshot.digest) return;
  }
  mark_executed(executed);
  try {
    run_update(executed, record, path, std::move(snapshot));
  } catch (...) {
    failed = true;
    throw;
  }
}

void ModuleUpdate::run_update(py::handle executed, py::handle record, const std::string& path,
                              support::disk_cache::FileSnapshot snapshot) {
  auto& live = as<ModuleObject>(record);
  // Everything the comparison and the actions of this file share, for this update only.
  objects::kind_support::ReloadContext context;
  // A module still running its body (a script's loop) has its imports resolved only now: the
  // comparison looks for the importers of what changes.
  core_accessor::running().source_registry().process_pending();
  old_symbol = live.symbol;
  // Which values the edit changed: the bindings of the two texts, and what the updates of this
  // reload changed in other modules before this one. The live version's come first: when they
  // need a new parse of its text, that syntax tree is gone before the new text is parsed.
  auto old_bindings = bindings_of(live);
  source_model::PreparedRead prepared(path, std::move(snapshot));
  // The functions that the new text makes are found among what is made from here on.
  objects::object_tree::HeapMark made_from_here;
  py::object trial;
  {
    // The new text's model may be built on the live version's.
    source_model::ModuleKeyPtr live_key;
    if (old_bindings && !live.symbol.is_none()) {
      live_key = std::dynamic_pointer_cast<source_model::ModuleKey>(
          source_model::symbol_ptr(live.symbol));
    }
    sandbox::LiveVersion base(path, live_key, old_bindings);
    base.module_on_run = true;
    trial = py::reinterpret_borrow<py::object>(sandbox::sandbox_module_class())(
        py::arg("key") = live.get_name(), py::arg("path") = live.path,
        py::arg("module_name") = live.full_name());
  }
  auto& tried = as<sandbox::SandboxModule>(trial);
  auto new_bindings = new_text_bindings(tried);
  statement_plan::Plan plan;
  std::optional<long> running_line = running_body_line(live);
  const bool body_running = running_line.has_value();
  if (old_bindings && new_bindings) {
    std::vector<std::string> elsewhere = changed_elsewhere(executed);
    const bool others_changed = !elsewhere.empty();
    context.edit = std::make_unique<objects::value_rule::EditRule>(old_bindings, new_bindings,
                                                                   std::move(elsewhere));
    context.edit_root = py::reinterpret_borrow<py::object>(record);
    // Only what the edit changed runs, from the live module's values.
    std::shared_ptr<const source_model::bindings::Bindings> running_text;
    if (running_line) {
      running_text = live.body_bindings;
      if (!running_text && !live.body_symbol.is_none()) {
        if (auto key = live.body_symbol.cast<source_model::ModuleKeyPtr>()) {
          running_text = source_model::bindings::of(*key);
        }
      }
    }
    if (!running_text) running_line.reset();
    plan = statement_plan::plan(*old_bindings, *new_bindings, *context.edit, running_text.get(),
                                running_line, others_changed);
    if (!plan.run.empty()) {
      for (std::size_t i = 0; i < new_bindings->statements.size(); ++i) {
        if (new_bindings->statements[i].shape->future) tried.statements.push_back(i);
      }
    }
    tried.statements.insert(tried.statements.end(), plan.run.begin(), plan.run.end());
    tried.undecorated = plan.undecorated;
    if (const auto* scope = old_bindings->scope("")) {
      for (const auto& [name, binding] : scope->names) {
        (void)binding;
        if (context.edit->deletes("", name)) tried.removed_names.push_back(name);
      }
    }
  } else {
    // No syntax tree of the new text: its compilation shows the user why.
    tried.statements.clear();
    tried.whole_text = true;
  }
  // Nothing to run and no name gone (a comment-only save, statements that only moved): the new
  // code's run would bind nothing anew, so both trees would be empty and give no action.
  const bool nothing_to_do = old_bindings && new_bindings && plan.run.empty() &&
                             plan.held_back.empty() && tried.removed_names.empty();
  if (!nothing_to_do) {
    tried.live_module = live.py_obj;
    tried.run();

    // The live tree holds the names that the new code's tree holds: a name the run left bound to
    // the live object compares equal.
    struct AllMembers {
      ModuleObject& live;
      ~AllMembers() { live.only_members.reset(); }
    } all_members_after{live};
    live.only_members = tried.only_members;
    live.process();
    stand_in_undecorated(record, trial);
    py::list planned = live.compare(trial);
    // The stores into other tracked modules that the edit asks for are made again; the others
    // stay undone.
    auto& rehoming = objects::kind_support::rehoming_for(record, trial);
    for (const auto& write : as<sandbox::SandboxModule>(trial).writes) {
      std::string qualified =
          text_of(as<ModuleObject>(write.record).full_name()) + "." + text_of(write.key);
      if (context.edit && !context.edit->writes(qualified)) continue;
      py::object stored = write.after ? rehoming.translate(write.after) : py::object();
      py::object action = py::reinterpret_borrow<py::object>(state().attribute_write_class)(
          py::arg("obj") = write.record, py::arg("name") = write.key);
      as<AttributeWrite>(action).value = stored;
      planned.append(action);
    }

    // Highest order first, stable: node actions before the updates of other files.
    for (py::handle action : objects::object_tree::by_order(planned)) {
      const bool module_update = is_instance_of(action, state().module_update_class);
      // A file already updated in this reload (files that use each other) is not updated again.
      if (module_update &&
          find_by_path(as<ModuleObject>(as<ModuleUpdate>(action).module()).path, executed)) {
        continue;
      }
      // Another file's new text runs in its update: it sees every object replaced so far.
      if (module_update) objects::object_tree::DeepUpdateBatch::apply_current();
      auto& step = as<ActionBase>(action);
      step.execute(executed);
      step.post_execute();
      if (!module_update) note_changed_value(step.obj);
    }
  }
  live.set_symbol(tried.symbol);
  adopt_sandbox_functions(tried.py_obj, live.py_obj, made_from_here);
  note_running_calls(context.swapped_code);
  if (old_bindings && new_bindings) {
    shift_moved(live, *old_bindings, *new_bindings, plan.moved);
    if (!plan.held_back.empty()) {
      const auto& first = new_bindings->statements[plan.held_back.front()];
      diagnostics::msg("tovarin: " + runtime::console_path(path) + " line " +
                           std::to_string(first.first_line) +
                           " changed, but the program is still running its module code there; "
                           "the new text takes effect when the program starts again.",
                       py::none(), true);
    }
  }
  // The trial's syntax tree has served (compiled, and read for its bindings, which its symbol
  // table keeps).
  if (auto file = tried.source_file()) {
    file->release_syntax_tree();
    // The new text's parsed source stands for the file from now on, in the record and in the
    // source registry: the one before it goes once nothing needs it (the rollback puts it back).
    if (live.source_file() && file->key == source_model::symbol_ptr(tried.symbol)) {
      replaced_source = live.source;
      source_path = path;
      // The node tree of the version before has served (its keys are in its symbol table):
      // neither the rollback nor a later save reads it.
      if (auto replaced = live.source_file(); replaced && !replaced->children.empty()) {
        replaced->children.clear();
        replaced->children.shrink_to_fit();
        freed_model = true;
      }
      live.source = tried.source;
      core_accessor::running().source_registry().modules_by_path.set(path, file);
    }
    if (!file->module_key() || !file->module_key()->built_on_live) freed_model = true;
  }
  tried.release_syntax_tree();
  forget_body_text(live, body_running);
  hollow_old_version(live, path);
}

void ModuleUpdate::hollow_old_version(ModuleObject& live, const std::string& path) {
  // The version before is read again only if the rollback makes it live: until then it keeps
  // its text and what identifies it, and the rollback builds its key tree and bindings again.
  // Frame reloading reads old versions' trees after the reload; the registry may still serve
  // a key to other files; another record of the file may still have it live.
  if (!old_symbol || old_symbol.is_none() || old_symbol.is(live.symbol)) return;
  if (!core_accessor::running().frame_manager().is_none()) return;
  if (!is_instance(old_symbol, source_model::symbol_class(source_model::SymbolType::ModuleKey))) {
    return;
  }
  auto old_key =
      std::dynamic_pointer_cast<source_model::ModuleKey>(source_model::symbol_ptr(old_symbol));
  if (!old_key || old_key->hollow || !old_key->span || !old_key->span->lines) return;
  auto& registry = core_accessor::running().source_registry();
  if (registry.lookup(path) == old_key) return;
  for (auto [name, other] : core_accessor::running().module_registry().entry(live.path)) {
    (void)name;
    if (as<ModuleObject>(other).symbol.is(old_symbol)) return;
  }
  old_key->make_hollow();
}

void ModuleUpdate::forget_body_text(ModuleObject& live, bool body_running) {
  // Of the text that the import ran, a body still running needs only what that text binds; the
  // key itself (and, once no thread runs the body, everything) goes with the record's hold on
  // it. The live version and the rollback hold their own keys.
  if (body_running && !live.body_bindings && !live.body_symbol.is_none()) {
    if (auto key = live.body_symbol.cast<source_model::ModuleKeyPtr>()) {
      live.body_bindings = source_model::bindings::of(*key);
      if (!live.body_symbol.is(live.symbol) && !live.body_symbol.is(old_symbol)) {
        key->bindings.reset();
      }
    }
  }
  if (!body_running) {
    if (!live.body_symbol.is_none() && !live.body_symbol.is(live.symbol) &&
        !live.body_symbol.is(old_symbol)) {
      if (auto key = live.body_symbol.cast<source_model::ModuleKeyPtr>()) key->bindings.reset();
    }
    live.body_bindings.reset();
  }
  live.body_symbol = py::none();
}

void ModuleUpdate::adopt_sandbox_functions(py::handle sandbox, py::handle module,
                                           const objects::object_tree::HeapMark& since) {
  // Every function that the new text made reads the live module's globals from now on,
  // wherever it is held (a replaced router's table, a registry the new text wrote to), so that
  // no code that runs after the reload reads the sandbox's frozen copy of the module.
  py::object sandbox_globals = optional_attr(sandbox, "__dict__");
  py::object live_globals = optional_attr(module, "__dict__");
  if (!sandbox_globals || !live_globals || !PyDict_Check(live_globals.ptr())) return;
  for (const py::object& made : since.functions_with_globals(sandbox_globals)) {
    auto* function = reinterpret_cast<PyFunctionObject*>(made.ptr());
    PyObject* old = function->func_globals;
    function->func_globals = live_globals.inc_ref().ptr();
    interpreter::forget_specialisations(function);
    Py_DECREF(old);
  }
}

void ModuleUpdate::shift_moved(ModuleObject& live, const source_model::bindings::Bindings& before,
                               const source_model::bindings::Bindings& after,
                               const std::vector<std::pair<std::size_t, std::size_t>>& moved) {
  if (moved.empty()) return;
  const std::string file = fspath_text(live.path);
  py::dict globals = live.py_obj.attr("__dict__");
  std::unordered_set<PyObject*> seen;
  for (const auto& [old_index, new_index] : moved) {
    const auto& was = before.statements[old_index];
    const long delta = after.statements[new_index].first_line - was.first_line;
    // The functions of the file whose code starts within the statement's old lines, found
    // behind the names it binds: wrappers, descriptors and class members included.
    std::vector<py::object> pending;
    for (const auto& name : was.shape->names) {
      if (PyObject* value = dict_item(globals, text_of_utf8(name))) {
        pending.push_back(py::reinterpret_borrow<py::object>(value));
      }
    }
    int budget = 10000;
    while (!pending.empty() && budget-- > 0) {
      py::object value = std::move(pending.back());
      pending.pop_back();
      if (!seen.insert(value.ptr()).second) continue;
      if (PyFunction_Check(value.ptr())) {
        py::object code = value.attr("__code__");
        const long first = code.attr("co_firstlineno").cast<long>();
        if (utf8_text(code.attr("co_filename")) == file && first >= was.first_line &&
            first <= was.last_line) {
          shifted.emplace_back(value, code);
          value.attr("__code__") = shifted_code(code, delta);
        }
        for (const char* inner : {"__wrapped__"}) {
          if (py::object found = optional_attr(value, inner)) pending.push_back(found);
        }
        continue;
      }
      if (PyType_Check(value.ptr())) {
        py::object own = attr_or_none(value, "__module__");
        if (!equal(own, live.py_obj.attr("__name__"))) continue;
        for (auto [key, member] : py::reinterpret_borrow<py::dict>(
                 py::reinterpret_borrow<py::object>(
                     reinterpret_cast<PyObject*>(reinterpret_cast<PyTypeObject*>(value.ptr())->tp_dict)))) {
          (void)key;
          pending.push_back(py::reinterpret_borrow<py::object>(member));
        }
        continue;
      }
      for (const char* inner : {"__func__", "fget", "fset", "fdel", "__wrapped__", "func"}) {
        py::object found = optional_attr(value, inner);
        if (found && !found.is_none()) pending.push_back(found);
      }
    }
  }
}

void ModuleUpdate::stand_in_undecorated(py::handle record, py::handle trial) {
  auto& tried = as<sandbox::SandboxModule>(trial);
  if (tried.undecorated_functions.empty()) return;
  auto& live_tree = as<ModuleObject>(record);
  auto& new_tree = as<ModuleObject>(trial);
  for (const auto& [name, made] : tried.undecorated_functions) {
    py::str key = text_of_utf8(name);
    PyObject* live_node = dict_item(live_tree.children, key);
    PyObject* new_node = dict_item(new_tree.children, key);
    if (!live_node || !new_node ||
        !is_instance(py::handle(live_node), objects::value_kinds::function_node_class())) {
      continue;
    }
    py::handle existing(new_node);
    // The new node of the live node's kind over the new function: the comparison then swaps its
    // code into the function behind the decorators.
    py::object standing_in = py::type::of(existing)(
        py::arg("module") = existing.attr("module"), py::arg("py_obj") = made,
        py::arg("key") = existing.attr("key"), py::arg("parent") = existing.attr("parent"),
        py::arg("symbol") = existing.attr("symbol"));
    if (!py::type::of(py::handle(live_node)).is(py::type::of(existing))) continue;
    new_tree.children[key] = standing_in;
  }
}

std::shared_ptr<const source_model::bindings::Bindings> ModuleUpdate::new_text_bindings(
    sandbox::SandboxModule& trial) {
  if (trial.symbol.is_none()) return nullptr;
  auto key = trial.symbol.cast<source_model::ModuleKeyPtr>();
  if (!key) return nullptr;
  if (key->bindings) return key->bindings;
  // The trial's own syntax tree, which its run compiles from: a key taken from the cache is
  // parsed once, here.
  py::object tree;
  try {
    tree = trial.syntax_tree();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return nullptr;
  }
  return source_model::bindings::of(*key, tree);
}

std::shared_ptr<const source_model::bindings::Bindings> ModuleUpdate::bindings_of(
    ModuleObject& record) {
  if (record.symbol.is_none()) return nullptr;
  auto key = record.symbol.cast<source_model::ModuleKeyPtr>();
  if (!key) return nullptr;
  return source_model::bindings::of(*key, syntax_tree_of(record, key));
}

void ModuleUpdate::note_changed_value(py::handle node) {
  if (!objects::PyRecord::of(node.ptr()) ||
      !is_instance(node, objects::object_tree::wrapped_object_class())) {
    return;
  }
  // Definitions are patched in place: whatever holds them holds the same object still.
  if (is_instance(node, objects::object_tree::scope_container_class())) return;
  changed_values.push_back(
      objects::value_rule::published_name(text_of(as<BaseObject>(node).full_name())));
}

std::vector<std::string> ModuleUpdate::changed_elsewhere(py::handle executed) const {
  std::vector<std::string> names;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(executed)) {
    if (item.is(self()) || !is_instance_of(item, state().module_update_class)) continue;
    const auto& update = as<ModuleUpdate>(item);
    names.insert(names.end(), update.changed_values.begin(), update.changed_values.end());
  }
  return names;
}

void ModuleUpdate::do_rollback() {
  for (auto entry = shifted.rbegin(); entry != shifted.rend(); ++entry) {
    entry->first.attr("__code__") = entry->second;
  }
  shifted.clear();
  if (replaced_source) {
    auto& record = as<ModuleObject>(module());
    record.source = replaced_source;
    if (auto file = record.source_file()) {
      core_accessor::running().source_registry().modules_by_path.set(source_path, file);
    }
    replaced_source = py::object();
  }
  // An update that stopped before it saved the symbol table replaced none.
  if (!old_symbol) return;
  auto& record = as<ModuleObject>(module());
  // The record takes its symbol table back even when its key tree cannot be built again (the
  // rollback then reports that failure with the others).
  std::exception_ptr failure;
  if (is_instance(old_symbol, source_model::symbol_class(source_model::SymbolType::ModuleKey))) {
    auto old_key =
        std::dynamic_pointer_cast<source_model::ModuleKey>(source_model::symbol_ptr(old_symbol));
    try {
      if (old_key && old_key->hollow) {
        source_model::quick_model::refill(
            *old_key, text_of(record.full_name()),
            core_accessor::running().source_registry().shared_from_this());
      } else if (old_key) {
        source_model::quick_model::reclaim(*old_key);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  record.set_symbol(old_symbol);
  if (failure) std::rethrow_exception(failure);
}

py::object ModuleUpdate::do_public_view() { return to_public(public_views::kind("Update")); }

py::object ModuleUpdate::describe_update() {
  return text_of_utf8("Update Module: " + text_of(as<BaseObject>(module()).full_name()));
}

int ModuleUpdate::traverse(visitproc visit, void* arg) const {
  if (int error = ActionBase::traverse(visit, arg)) return error;
  if (int error = objects::visit_ref(records, visit, arg)) return error;
  if (int error = objects::visit_ref(full_name, visit, arg)) return error;
  if (int error = objects::visit_ref(replaced_source, visit, arg)) return error;
  return objects::visit_ref(old_symbol, visit, arg);
}

void ModuleUpdate::clear_references() {
  ActionBase::clear_references();
  records = py::none();
  full_name = py::none();
  if (old_symbol) old_symbol = py::none();
  replaced_source = py::object();
}

// ---- AttributeWrite

void AttributeWrite::do_execute(py::handle executed) {
  mark_executed(executed);
  py::object dict = as<BaseObject>(obj).py_obj.attr("__dict__");
  PyObject* current = dict_item(dict, name);
  saved_ = py::reinterpret_borrow<py::object>(current);
  stored_ = true;
  if (value) {
    if (PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
  } else if (current && PyDict_DelItem(dict.ptr(), name.ptr()) < 0) {
    throw py::error_already_set();
  }
}

void AttributeWrite::do_rollback() {
  if (!stored_) return;
  py::object dict = as<BaseObject>(obj).py_obj.attr("__dict__");
  if (saved_) {
    if (PyDict_SetItem(dict.ptr(), name.ptr(), saved_.ptr()) < 0) throw py::error_already_set();
  } else if (PyDict_Contains(dict.ptr(), name.ptr()) == 1 &&
             PyDict_DelItem(dict.ptr(), name.ptr()) < 0) {
    throw py::error_already_set();
  }
  stored_ = false;
}

py::object AttributeWrite::do_public_view() { return to_public(public_views::kind("Update")); }

py::object AttributeWrite::describe_write() {
  return text_of_utf8("Update Attribute: " + text_of(as<BaseObject>(obj).full_name()) + "." +
                      text_of(name));
}

int AttributeWrite::traverse(visitproc visit, void* arg) const {
  if (int error = ActionBase::traverse(visit, arg)) return error;
  for (const py::object* ref : {&name, &value, &saved_}) {
    if (int error = objects::visit_ref(*ref, visit, arg)) return error;
  }
  return 0;
}

void AttributeWrite::clear_references() {
  ActionBase::clear_references();
  name = py::none();
  value = py::object();
  saved_ = py::object();
}

py::list create_updates(py::handle path, bool skip_unchanged,
                        const support::disk_cache::FileSnapshot* saved,
                        const std::string& saved_digest) {
  py::dict entry = core_accessor::running().module_registry().entry(path);
  py::list updates;
  // The items as they are now: an import on another thread may add a record meanwhile.
  for (py::handle item : py::list(entry.attr("items")())) {
    py::object update = py::reinterpret_borrow<py::object>(state().module_update_class)(
        py::arg("obj") = item[py::int_(1)], py::arg("records") = entry,
        py::arg("full_name") = item[py::int_(0)]);
    as<ModuleUpdate>(update).skip_unchanged = skip_unchanged;
    if (saved) {
      as<ModuleUpdate>(update).saved = *saved;
      as<ModuleUpdate>(update).saved_digest = saved_digest;
    }
    updates.append(update);
  }
  return updates;
}

bool find_by_path(py::handle path, py::handle items) {
  for (py::handle item : py::reinterpret_borrow<py::iterable>(items)) {
    if (!is_instance_of(item, state().module_update_class)) continue;
    if (equal(as<ModuleObject>(as<ModuleUpdate>(item).module()).path, path)) return true;
  }
  return false;
}

// ---- ModuleRegistry

ModuleRegistry::ModuleRegistry(py::object root_path)
    : root(std::move(root_path)),
      records_by_path(py::module_::import("collections").attr("defaultdict")(
          py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type)))) {}

support::disk_cache::CodeStore* ModuleRegistry::code_cache() {
  if (!code_cache_) {
    // In the per-user directory, never below the project: this is code that will run.
    py::object home = py::none();
    try {
      home = py::module_::import("pathlib").attr("Path").attr("home")();
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_RuntimeError) && !error.matches(PyExc_KeyError)) throw;
      diagnostics::log(Level::Warning, "No home directory: compiled code is not cached");
    }
    code_cache_ = std::make_unique<support::disk_cache::CodeStore>(home, "code");
  }
  return code_cache_.get();
}

py::dict ModuleRegistry::entry(py::handle path) { return records_by_path[path]; }

void ModuleRegistry::add(py::handle record) {
  auto& module_record = as<ModuleObject>(record);
  entry(module_record.path)[module_record.full_name()] = record;
}

namespace {
const objects::RecordArguments record_arguments{{"py_obj", "key", "path"}};
}  // namespace

py::object ModuleRegistry::create(py::handle py_obj, py::handle path,
                                  const std::string& normal_path) {
  std::string name = text_of(py_obj.attr("__name__"));
  py::str key = text_of_utf8(runtime::split_dotted(name).back());
  // Built without the Python call where the class is the engine's own.
  py::object record = objects::build_record<ModuleObject>(
      state().module_object_class, record_arguments, [&](ModuleObject& made) {
        made.py_obj = py::reinterpret_borrow<py::object>(py_obj);
        made.key = key;
        made.path = py::reinterpret_borrow<py::object>(path);
      });
  if (!record) {
    record = py::reinterpret_borrow<py::object>(state().module_object_class)(
        py::arg("py_obj") = py_obj, py::arg("key") = key, py::arg("path") = path);
  }
  if (!normal_path.empty()) as<ModuleObject>(record).normal_path = normal_path;
  add(record);
  return record;
}

void ModuleRegistry::remove(py::handle record) {
  auto& module_record = as<ModuleObject>(record);
  py::dict records = entry(module_record.path);
  py::object name = module_record.full_name();
  PyObject* stored = dict_item(records, name);
  if (stored == record.ptr() && PyDict_DelItem(records.ptr(), name.ptr()) < 0) {
    throw py::error_already_set();
  }
}

py::object node_equality() {
  return objects::object_tree::base_object_class().attr("__dict__")["__eq__"];
}

py::handle module_object_class() { return state().module_object_class; }
py::handle module_update_class() { return state().module_update_class; }
py::handle attribute_write_class() { return state().attribute_write_class; }
py::handle module_name_class() { return state().module_name_class; }

}  // namespace vessik::modules::module_records
