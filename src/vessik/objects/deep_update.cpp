// The deep update of the object tree: holders of a replaced object rewritten, with undo records.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "vessik/objects/object_tree.h"
#include "vessik/objects/object_tree_state.h"
#include "vessik/public/public.h"
#include "vessik/pyutil.h"
#include "vessik/support/frames.h"
#include "vessik/support/names_and_paths.h"

namespace vessik::objects::object_tree {

using UpdateFrameRecord = BaseObject::DeepUpdateAction::UpdateFrameRecord;

namespace {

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

bool is_engine_frame(py::handle frame) {
  std::string file = text_of(frame.attr("f_code").attr("co_filename"));
  return support::runtime_utils::is_inside(file, support::runtime_utils::product_package_dir());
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

// The class whose namespace each dictionary is, for the dictionaries that are one.
py::dict owner_classes(const std::vector<py::object>& dicts) {
  py::dict owners;
  if (dicts.empty()) return owners;
  py::handle get_referrers = tree_state().get_referrers;
  py::tuple targets(dicts.size());
  for (std::size_t i = 0; i < dicts.size(); ++i) targets[i] = dicts[i];
  for (py::handle referrer : get_referrers(*targets)) {
    if (!PyType_Check(referrer.ptr())) continue;
    PyObject* namespace_dict = reinterpret_cast<PyTypeObject*>(referrer.ptr())->tp_dict;
    for (const auto& dict : dicts) {
      if (dict.ptr() == namespace_dict) owners[py::int_(reinterpret_cast<std::uintptr_t>(namespace_dict))] = referrer;
    }
  }
  return owners;
}

py::object owner_of(const py::dict& owners, py::handle dict) {
  py::int_ id(reinterpret_cast<std::uintptr_t>(dict.ptr()));
  if (!owners.contains(id)) return {};
  return owners[id];
}

}  // namespace

py::list BaseObject::DeepUpdateAction::find_referrers(py::handle obj) {
  py::handle get_referrers = tree_state().get_referrers;
  py::handle current_frames = tree_state().current_frames;
  py::list holders;
  std::unordered_set<PyObject*> seen;
  auto add = [&](py::handle holder) {
    if (PyFrame_Check(holder.ptr()) && is_engine_frame(holder)) return;
    if (seen.insert(holder.ptr()).second) holders.append(holder);
  };
  for (py::handle referrer : get_referrers(obj)) {
    if (py::object frame = suspended_frame(referrer)) {
      add(frame);
    } else {
      add(referrer);
    }
  }
  // Running frames are not reported by the collector: walk every thread's stack.
  for (auto [thread_id, top] : py::dict(current_frames())) {
    for (py::object frame = py::reinterpret_borrow<py::object>(top); !frame.is_none();
         frame = frame.attr("f_back")) {
      if (seen.count(frame.ptr()) || is_engine_frame(frame)) continue;
      if (support::runtime_utils::frame_holds(frame, obj)) add(frame);
    }
  }
  return holders;
}

bool BaseObject::DeepUpdateAction::same_object_or_equal(py::handle old, py::handle new_obj) {
  return same_or_equal(old, new_obj);
}

bool BaseObject::DeepUpdateAction::is_shared_constant(py::handle obj) {
  return PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 0;
}

void BaseObject::DeepUpdateAction::replace_references(py::handle old, py::handle new_obj) {
  if (same_object_or_equal(old, new_obj) || is_shared_constant(old)) return;
  py::list holders = find_referrers(old);

  // The dictionaries to rewrite, with the holder that the undo record names.
  struct Target {
    py::object holder;
    py::object mapping;
  };
  std::vector<Target> dict_targets;
  std::vector<py::object> frames;
  for (py::handle holder : holders) {
    if (PyDict_Check(holder.ptr())) {
      dict_targets.push_back({py::reinterpret_borrow<py::object>(holder),
                              py::reinterpret_borrow<py::object>(holder)});
    } else if (PyFrame_Check(holder.ptr())) {
      frames.push_back(py::reinterpret_borrow<py::object>(holder));
    } else if (py::object dict = managed_dict(holder)) {
      dict_targets.push_back({dict, dict});
    }
  }
  std::vector<py::object> dicts;
  for (const auto& target : dict_targets) dicts.push_back(target.mapping);
  py::dict owners = owner_classes(dicts);

  py::handle record_class = update_frame_record_class();
  auto record = [&](py::handle holder, py::handle mapping, py::handle key, py::object owner) {
    py::object entry = record_class(holder, mapping, key, old, self(), new_obj);
    as<UpdateFrameRecord>(entry).owner_class = std::move(owner);
    undo_records.append(entry);
  };

  for (const auto& target : dict_targets) {
    py::handle mapping = target.mapping;
    py::list keys;
    for (py::handle item : py::list(mapping.attr("items")())) {
      if (py::tuple(py::reinterpret_borrow<py::object>(item))[1].ptr() == old.ptr()) {
        keys.append(py::tuple(py::reinterpret_borrow<py::object>(item))[0]);
      }
    }
    py::object owner = owner_of(owners, mapping);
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
    py::list keys;
    for (py::handle item : py::list(mapping.attr("items")())) {
      auto pair = py::reinterpret_borrow<py::tuple>(item);
      if (pair[1].ptr() == old.ptr()) keys.append(pair[0]);
    }
    for (py::handle key : keys) {
      if (support::runtime_utils::replace_frame_local(frame, key, old, new_obj)) {
        record(frame, mapping, key, py::object());
      }
    }
  }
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
  return to_public(public_::kind("DeepUpdate"));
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
