// The deep update of the object tree: holders of a replaced object rewritten, with undo records.
#include "vessik/objects/deep_update.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vessik/objects/object_tree.h"
#include "vessik/objects/object_tree_state.h"
#include "vessik/public_views/public_views.h"
#include "vessik/pyutil.h"
#include "vessik/support/interpreter_frames.h"
#include "vessik/support/names_and_paths.h"

namespace vessik::objects::object_tree {

using UpdateFrameRecord = BaseObject::DeepUpdateAction::UpdateFrameRecord;

namespace {

// Calls `visit` with each object of the generations the collector collects (what
// gc.get_referrers looks at). Nothing may make or free a container meanwhile.
template <typename Visit>
void walk_generations(Visit&& visit) {
  if (support::runtime_utils::walk_collected(visit)) return;
  py::list everything(tree_state().get_objects());
  for (py::handle obj : everything) visit(obj.ptr());
}

// ---- One pass over the heap for many replaced objects

// What refers to each of the targets, in the collector's order, and the class whose namespace
// each namespace dictionary is.
struct HeapScan {
  std::unordered_map<PyObject*, std::vector<py::object>> referrers;
  std::unordered_map<PyObject*, py::object> namespace_owners;
};

struct VisitState {
  const std::unordered_set<PyObject*>* targets;
  std::vector<PyObject*> hits;
};

int note_target(PyObject* ref, void* arg) {
  auto* state = static_cast<VisitState*>(arg);
  if (ref && state->targets->count(ref) &&
      std::find(state->hits.begin(), state->hits.end(), ref) == state->hits.end()) {
    state->hits.push_back(ref);
  }
  return 0;
}

HeapScan scan_heap(const std::unordered_set<PyObject*>& targets) {
  // Borrowed during the walk (no Python code runs, no container is made), owned after it.
  std::vector<std::pair<PyObject*, PyObject*>> found;  // (target, referrer)
  std::vector<std::pair<PyObject*, PyObject*>> owners;  // (namespace dictionary, class)
  VisitState state{&targets, {}};
  walk_generations([&](PyObject* obj) {
    if (PyType_Check(obj)) {
      PyObject* dict = reinterpret_cast<PyTypeObject*>(obj)->tp_dict;
      if (dict) owners.emplace_back(dict, obj);
    }
    traverseproc traverse = Py_TYPE(obj)->tp_traverse;
    if (!traverse) return;
    state.hits.clear();
    traverse(obj, note_target, &state);
    for (PyObject* target : state.hits) found.emplace_back(target, obj);
  });
  HeapScan scan;
  for (auto [target, referrer] : found) {
    scan.referrers[target].push_back(py::reinterpret_borrow<py::object>(referrer));
  }
  for (auto [dict, cls] : owners) {
    scan.namespace_owners.emplace(dict, py::reinterpret_borrow<py::object>(cls));
  }
  return scan;
}

// The frame of a generator, coroutine or asynchronous generator that has not finished.
py::object suspended_frame(py::handle obj) {
  const char* attribute = nullptr;
  if (PyGen_Check(obj.ptr())) {
    attribute = "gi_frame";
  } else if (PyCoro_CheckExact(obj.ptr())) {
    attribute = "cr_frame";
  } else if (PyAsyncGen_CheckExact(obj.ptr())) {
    attribute = "ag_frame";
  } else {
    return {};
  }
  py::object frame = obj.attr(attribute);
  if (frame.is_none()) return {};
  return frame;
}

// Code in the product package's own directory, remembered per code object for one pass.
class EngineCode {
 public:
  bool operator()(PyCodeObject* code) {
    auto [entry, added] = known_.emplace(code, false);
    if (added) {
      std::string file = text_of(py::handle(code->co_filename));
      entry->second = support::runtime_utils::is_inside(
          file, support::runtime_utils::product_package_dir());
    }
    return entry->second;
  }
  bool frame(py::handle frame) {
    PyCodeObject* code = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    bool inside = (*this)(code);
    Py_DECREF(code);
    return inside;
  }

 private:
  std::unordered_map<PyCodeObject*, bool> known_;
};

// The holders of every target: the collector's referrers (the frames of suspended generators
// and coroutines in their place), then the running frames of every thread that hold it; frames
// of the product package's code left out; each holder once per target.
struct Holders {
  std::unordered_map<PyObject*, std::vector<py::object>> of;
  std::unordered_map<PyObject*, py::object> namespace_owners;
};

Holders find_holders(const std::unordered_set<PyObject*>& targets) {
  HeapScan scan = scan_heap(targets);
  EngineCode engine_code;
  Holders holders;
  holders.namespace_owners = std::move(scan.namespace_owners);
  std::unordered_map<PyObject*, std::unordered_set<PyObject*>> seen;
  auto add = [&](PyObject* target, py::object holder) {
    if (PyFrame_Check(holder.ptr()) && engine_code.frame(holder)) return;
    if (seen[target].insert(holder.ptr()).second) holders.of[target].push_back(std::move(holder));
  };
  for (PyObject* target : targets) {
    auto found = scan.referrers.find(target);
    if (found == scan.referrers.end()) continue;
    for (py::object& referrer : found->second) {
      py::object frame = suspended_frame(referrer);
      add(target, frame ? std::move(frame) : std::move(referrer));
    }
  }
  // Running frames are not reported by the collector: walk every thread's stack.
  for (auto& [frame, held] : support::runtime_utils::running_frames_holding(
           targets, [&](PyCodeObject* code) { return engine_code(code); })) {
    for (PyObject* target : held) add(target, frame);
  }
  return holders;
}

// The attribute dictionary of an instance whose attributes live in its own storage (the
// collector then reports the instance, not a dictionary), or null.
py::object managed_dict(py::handle obj) {
  if (!(Py_TYPE(obj.ptr())->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return {};
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) {
    PyErr_Clear();
    return {};
  }
  return py::reinterpret_steal<py::object>(dict);
}

// The keys whose value is `value`, as the mapping's items show them.
py::list keys_holding(py::handle mapping, py::handle value) {
  py::list keys;
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(mapping.ptr(), &position, &key, &item)) {
      if (item == value.ptr()) keys.append(key);
    }
    return keys;
  }
  for (py::handle item : py::list(mapping.attr("items")())) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    if (pair[1].ptr() == value.ptr()) keys.append(pair[0]);
  }
  return keys;
}

thread_local DeepUpdateBatch* current_batch = nullptr;

}  // namespace

// Points every reference to `old` that the holders hold in a dictionary or a frame's locals at
// `new_obj`, with one undo record per rewritten entry.
static void rewrite_holders(BaseObject::DeepUpdateAction& action, py::handle old,
                            py::handle new_obj, const std::vector<py::object>& holders,
                            const std::unordered_map<PyObject*, py::object>& owners) {
  // The dictionaries to rewrite, with the holder that the undo record names.
  struct Target {
    py::object holder;
    py::object mapping;
  };
  std::vector<Target> dict_targets;
  std::vector<py::object> frames;
  for (const py::object& holder : holders) {
    if (PyDict_Check(holder.ptr())) {
      dict_targets.push_back({holder, holder});
    } else if (PyFrame_Check(holder.ptr())) {
      frames.push_back(holder);
    } else if (py::object dict = managed_dict(holder)) {
      dict_targets.push_back({dict, dict});
    }
  }

  py::handle record_class = update_frame_record_class();
  auto record = [&](py::handle holder, py::handle mapping, py::handle key, py::object owner) {
    py::object entry = record_class(holder, mapping, key, old, action.self(), new_obj);
    as<UpdateFrameRecord>(entry).owner_class = std::move(owner);
    action.undo_records.append(entry);
  };

  for (const auto& target : dict_targets) {
    py::handle mapping = target.mapping;
    py::list keys = keys_holding(mapping, old);
    py::object owner;
    if (auto found = owners.find(mapping.ptr()); found != owners.end()) owner = found->second;
    for (py::handle key : keys) {
      if (PyObject_SetItem(mapping.ptr(), key.ptr(), new_obj.ptr()) < 0) {
        throw py::error_already_set();
      }
      if (owner) PyType_Modified(reinterpret_cast<PyTypeObject*>(owner.ptr()));
      record(target.holder, mapping, key, owner);
    }
  }

  for (const auto& frame : frames) {
    PyObject* raw = PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    if (!raw) throw py::error_already_set();
    auto mapping = py::reinterpret_steal<py::object>(raw);
    py::list keys = keys_holding(mapping, old);
    for (py::handle key : keys) {
      if (support::runtime_utils::replace_frame_local(frame, key, old, new_obj)) {
        record(frame, mapping, key, py::object());
      }
    }
  }
}

// ---- DeepUpdateBatch

DeepUpdateBatch::DeepUpdateBatch() : outer_(current_batch) { current_batch = this; }

DeepUpdateBatch::~DeepUpdateBatch() { current_batch = outer_; }

DeepUpdateBatch* DeepUpdateBatch::current() { return current_batch; }

void DeepUpdateBatch::apply_current() {
  if (current_batch) current_batch->apply();
}

void DeepUpdateBatch::add(py::handle action, py::handle old, py::handle fresh) {
  pending_.push_back({py::reinterpret_borrow<py::object>(action),
                      py::reinterpret_borrow<py::object>(old),
                      py::reinterpret_borrow<py::object>(fresh)});
}

void DeepUpdateBatch::apply() {
  if (pending_.empty()) return;
  std::vector<Pending> updates = std::move(pending_);
  pending_.clear();
  std::unordered_set<PyObject*> targets;
  for (const Pending& update : updates) targets.insert(update.old.ptr());
  Holders holders = find_holders(targets);
  static const std::vector<py::object> none;
  for (const Pending& update : updates) {
    auto found = holders.of.find(update.old.ptr());
    rewrite_holders(as<BaseObject::DeepUpdateAction>(update.action), update.old, update.fresh,
                    found == holders.of.end() ? none : found->second, holders.namespace_owners);
  }
}

// ---- HeapMark

std::vector<py::object> HeapMark::functions_with_globals(py::handle globals) const {
  std::vector<PyObject*> found;
  auto visit = [&](PyObject* obj) {
    if (PyFunction_Check(obj) &&
        reinterpret_cast<PyFunctionObject*>(obj)->func_globals == globals.ptr()) {
      found.push_back(obj);
    }
  };
  if (!mark_.walk_made_since(visit)) walk_generations(visit);
  std::vector<py::object> functions;
  functions.reserve(found.size());
  for (PyObject* fn : found) functions.push_back(py::reinterpret_borrow<py::object>(fn));
  return functions;
}

py::list BaseObject::DeepUpdateAction::find_referrers(py::handle obj) {
  Holders holders = find_holders({obj.ptr()});
  py::list found;
  for (const py::object& holder : holders.of[obj.ptr()]) found.append(holder);
  return found;
}

bool BaseObject::DeepUpdateAction::same_object_or_equal(py::handle old, py::handle new_obj) {
  return same_or_equal(old, new_obj);
}

bool BaseObject::DeepUpdateAction::is_shared_constant(py::handle obj) {
  return PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 0;
}

void BaseObject::DeepUpdateAction::replace_references(py::handle old, py::handle new_obj) {
  if (same_object_or_equal(old, new_obj) || is_shared_constant(old)) return;
  Holders holders = find_holders({old.ptr()});
  rewrite_holders(*this, old, new_obj, holders.of[old.ptr()], holders.namespace_owners);
}

void BaseObject::DeepUpdateAction::do_execute(py::handle executed) {
  mark_executed(executed);
  py::object old = as<BaseObject>(obj).py_obj;
  py::object replacement = as<BaseObject>(new_node).py_obj;
  if (is_shared_constant(old)) {
    // Holders of a shared constant belong to everybody: store the member itself instead.
    py::object parent = parent_of(obj);
    if (parent.is_none()) return;
    plain_update_ = true;
    as<ContainerObject>(parent).set_child_value(new_node);
    return;
  }
  // In a reload, the holders of all its replaced objects are rewritten after one pass.
  if (DeepUpdateBatch* batch = DeepUpdateBatch::current()) {
    if (!same_object_or_equal(old, replacement)) batch->add(self(), old, replacement);
    return;
  }
  replace_references(old, replacement);
}

void BaseObject::DeepUpdateAction::do_rollback() {
  if (plain_update_) {
    py::object parent = parent_of(obj);
    if (!parent.is_none()) as<ContainerObject>(parent).set_child_value(obj);
    return;
  }
  for (py::handle entry : py::list(undo_records)) as<UpdateFrameRecord>(entry).execute();
}

py::object BaseObject::DeepUpdateAction::do_public_view() {
  return to_public(public_views::kind("DeepUpdate"));
}

int BaseObject::DeepUpdateAction::traverse(visitproc visit, void* arg) const {
  if (int error = ActionBase::traverse(visit, arg)) return error;
  if (int error = visit_ref(new_node, visit, arg)) return error;
  return visit_ref(undo_records, visit, arg);
}

void BaseObject::DeepUpdateAction::clear_references() {
  ActionBase::clear_references();
  new_node = py::none();
  undo_records = py::list();
}

void UpdateFrameRecord::execute() {
  if (PyFrame_Check(py_obj.ptr())) {
    // Only an entry that still holds what the rewrite put there gets the old value back.
    py::handle expected = new_value.is_none() ? py::handle() : py::handle(new_value);
    support::runtime_utils::replace_frame_local(py_obj, key, expected, value);
    return;
  }
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  if (owner_class && PyType_Check(owner_class.ptr())) {
    PyType_Modified(reinterpret_cast<PyTypeObject*>(owner_class.ptr()));
  }
}

int UpdateFrameRecord::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&py_obj, &mapping, &key, &value, &action, &new_value, &owner_class}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  return 0;
}

void UpdateFrameRecord::clear_references() {
  py_obj = mapping = key = value = action = new_value = py::none();
  owner_class = py::object();
}

}  // namespace vessik::objects::object_tree
