/*
 * Sorts the members of live Python classes into node kinds and turns the differences between an
 * old class and a newly loaded one into actions that change the live class in place. A kind's
 * matches looks at the key, the object and often the source symbol; the compare methods then set
 * an old node against a new one and return a list of actions. Changes that live instances or users
 * of a class cannot follow, such as other bases or slots, raise an error during comparison, before
 * an action runs. An action notes what it overwrites as it executes, so its rollback depends on
 * that earlier execute. Objects taken over from the new side mostly pass through the Rehoming of
 * the two modules first, and class entries are written through set_class_entry and
 * remove_class_entry.
 */
#include "vessik/objects/member_kinds.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/objects/kind_support.h"
#include "vessik/public_views/public_views.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/bindings.h"
#include "vessik/source_model/nodes.h"
#include "vessik/support/display_names.h"

namespace vessik::objects::member_kinds {

using detail::state;

detail::State& detail::state() { return base::engine_state<detail::State>(); }

namespace {

using object_tree::ActionBase;
using object_tree::as;
using object_tree::is_node_of;
using object_tree::BaseObject;
using object_tree::ContainerObject;
using object_tree::kind_from_object;
namespace ks = kind_support;
namespace vk = value_kinds;



// The order matters: PropertyNode::do_process uses the same index here and in
// state().accessor_types.
constexpr const char* kAccessorNames[] = {"fget", "fset", "fdel"};

py::handle type_handle(PyTypeObject& type) {
  return py::handle(reinterpret_cast<PyObject*>(&type));
}

bool is_classmethod(py::handle obj) { return is_instance(obj, type_handle(PyClassMethod_Type)); }
bool is_staticmethod(py::handle obj) { return is_instance(obj, type_handle(PyStaticMethod_Type)); }

py::handle cached_property_type() { return state().cached_property; }

bool is_property_like(py::handle obj) {
  return is_instance(obj, type_handle(PyProperty_Type)) || is_instance(obj, cached_property_type());
}

py::handle enum_meta() { return state().enum_meta; }

// Stands for "the class had no such entry" in saved values. None cannot do that job, because a
// class may really hold None, as __hash__ does when instances are unhashable.
py::handle missing() { return state().missing; }

// The class's own namespace entry, or null.
py::object own_entry(py::handle cls, py::handle name) {
  // Reading tp_dict directly leaves out inherited entries and runs no descriptor, so a property
  // comes back as the property object itself and not as its value.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  PyObject* found = dict_item(dict, name);
  // The dict lends its reference; taking one of our own keeps the entry alive after it is removed
  // from the class.
  return py::reinterpret_borrow<py::object>(found);
}

// type.__setattr__ / type.__delattr__ (value null): past an enumeration's own refusals, and
// with the interpreter's type cache told of the change.
void set_class_entry(py::handle cls, py::handle name, py::handle value) {
  object_tree::write_class_entry(cls, name, value, /*past_metaclass=*/true);
}

void remove_class_entry(py::handle cls, py::handle name) {
  // An absent entry is not an error, so callers can remove a name without looking first.
  if (!own_entry(cls, name)) return;
  object_tree::write_class_entry(cls, name, py::handle(), /*past_metaclass=*/true);
}


// Raises in every case, so code after a call to it can rely on the refused condition being false.
[[noreturn]] void refuse(const char* reason, py::handle full_name) {
  py::dict data;
  data["reason"] = py::str(reason);
  // The real name: the notice names it on the user's console (the log shows its display form).
  data["class"] = py::reinterpret_borrow<py::object>(full_name);
  raise(diagnostics::errors::unpatchable_change_error()(data));
}

// The bases and the metaclass of a class, by module and qualified name.
py::list lineage(py::handle cls) {
  // Names are compared instead of class objects, because a second load of a module makes new class
  // objects for the same bases. A class C(Base) in module m gives [("m", "Base"), ("metaclass",
  // "builtins", "type")]. Base order is kept, so swapping two bases counts as a change.
  py::list names;
  for (py::handle base : py::reinterpret_borrow<py::tuple>(cls.attr("__bases__"))) {
    names.append(py::make_tuple(attr_or_none(base, "__module__"),
                                attr_or_none(base, "__qualname__")));
  }
  py::handle meta = py::type::of(cls);
  names.append(py::make_tuple(py::str("metaclass"), attr_or_none(meta, "__module__"),
                              attr_or_none(meta, "__qualname__")));
  return names;
}

ks::Rehoming& rehoming_of(py::handle old_node, py::handle new_node) {
  return ks::rehoming_for(as<BaseObject>(old_node).module, as<BaseObject>(new_node).module);
}

// A descriptor of a class of the program's own where the source has a property (a decorator
// whose name holds "property", as a memoizing property's does), keeping its getter function.
bool is_own_property(py::handle key, py::handle obj, py::handle parent) {
  // Classes, functions and the standard descriptors are turned away before the source is
  // consulted, since they are handled by other tests.
  if (PyType_Check(obj.ptr()) || PyFunction_Check(obj.ptr()) || is_property_like(obj) ||
      is_classmethod(obj) || is_staticmethod(obj)) {
    return false;
  }
  source_model::SymbolPtr symbol = ks::symbol_of(key, parent);
  if (!symbol || symbol->owner != source_model::SourceFunction::kPropertyKind) return false;
  // The kind is useful only if a getter function can be reached inside the object; accessors()
  // later fetches it by the same unwrap call.
  return !ks::unwrap(obj, key, ks::module_file_of(parent)).is_none();
}

// A copy of the program's own descriptor `model` that holds the getter `fget` wherever it held a
// function of that name.
py::object copy_own_property(py::handle model, py::handle fget) {
  // The copy is shallow: other fields keep sharing their values with the model, while an ordinary
  // instance gets a __dict__ of its own, so the live descriptor is not changed.
  py::object built = py::module_::import("copy").attr("copy")(model);
  py::object name = fget.attr("__name__");
  py::object fields = attr_or_none(built, "__dict__");
  if (!PyDict_Check(fields.ptr())) return built;
  for (auto [field, value] : py::dict(py::reinterpret_borrow<py::dict>(fields))) {
    // Functions under another name, such as a helper the descriptor keeps, stay as they were.
    if (PyFunction_Check(value.ptr()) && equal(value.attr("__name__"), name)) {
      // Only the value of an existing key changes, so the table keeps its size while it is being
      // iterated.
      fields[field] = fget;
    }
  }
  return built;
}

// A property like `model` (its type from `type_source`) with the given accessors.
py::object build_property(py::handle model, py::handle type_source, py::dict accessors,
                          ks::Rehoming* rehoming) {
  // A descriptor of the program's own uses just the getter. For the built-in property, all three
  // accessor keys must be in the dict, with None for an accessor that is not there.
  if (!is_property_like(model)) return copy_own_property(model, accessors["fget"]);
  py::object cls = class_of(type_source);
  // With a rehoming, a property class defined in the new module is swapped for its live
  // counterpart. Callers pass null when type_source is already the live property.
  if (rehoming) cls = rehoming->translate(cls);
  if (is_instance(type_source, cached_property_type())) {
    py::object built = cls(accessors["fget"]);
    // Python calls __set_name__ while it makes a class, not when an entry is stored later. The
    // name the descriptor caches under must therefore be copied by hand.
    built.attr("attrname") = model.attr("attrname");
    built.attr("__doc__") = type_source.attr("__doc__");
    return built;
  }
  return ks::rebuild_property(type_source, cls, accessors["fget"], accessors["fset"],
                              accessors["fdel"], type_source.attr("__doc__"), rehoming);
}

}  // namespace

py::handle class_node_class() { return state().class_type; }

// ---- ClassNode

bool ClassNode::matches(py::handle key, py::handle obj, py::handle parent) {
  // Being a type is not enough. The source symbol under this key must belong to a class, so an
  // entry without a symbol, or with another owner, is left to the other kinds.
  if (!PyType_Check(obj.ptr())) return false;
  source_model::SymbolPtr symbol = ks::symbol_of(key, parent);
  return symbol && symbol->owner == "Class";
}

void ClassNode::do_rebind(py::handle parent_node) { vk::rebind_into(*this, parent_node); }

bool ClassNode::do_ignores(py::handle key, py::handle) {
  if (PyUnicode_Check(key.ptr()) && equal(key, py::str("__all__"))) return false;
  if (!is_foreign_child(key)) return false;
  // A member that a statement of the module stores into the class (`Cls.ATTR = ...`) is the
  // module's own too.
  if (!PyUnicode_Check(key.ptr()) || !is_node_of(module, object_tree::scope_container_class())) {
    // Without a text key and a module that is a scope container there is no way to look up stores
    // from the source, so a foreign child stays ignored.
    return true;
  }
  auto table = std::dynamic_pointer_cast<source_model::ModuleKey>(
      as<ScopeContainer>(module).symbol_table());
  if (!table || !table->bindings) return true;
  const auto* scope = table->bindings->scope("");
  // Stores are listed by dotted text. For a class with the relative name "Outer.Inner" and the key
  // "LIMIT" the entry looked for is "Outer.Inner.LIMIT"; if it is not listed, the child is
  // ignored.
  return !scope || !scope->own_attribute_writes.contains(text_of(relative_name()) + "." +
                                                         text_of(key));
}

void ClassNode::refuse_deletion() { refuse("Class Deleted", full_name()); }

py::list ClassNode::do_delete_actions() {
  // Only a class that sits directly in its module is refused; a nested class can be deleted like
  // another wrapped object.
  if (parent.is(module)) refuse_deletion();
  return WrappedObject::do_delete_actions();
}

void ClassNode::check_bases(py::handle new_node) {
  // Module and qualified name decide, so a base that was merely loaded again under the same name
  // passes.
  if (!equal(lineage(py_obj), lineage(as<BaseObject>(new_node).py_obj))) {
    refuse("Changed base class", full_name());
  }
}

py::list ClassNode::do_compare(py::handle new_node) {
  // The name now holds something other than a class. A nested class is then deleted and the new
  // object added in its place, while at module level this counts as deleting the class and is
  // refused.
  if (!is_node_of(new_node, state().class_type)) {
    if (parent.is(module)) refuse_deletion();
    py::list actions = delete_actions();
    append_all(actions, as<WrappedObject>(new_node).add_actions(parent));
    return actions;
  }
  // Both checks raise, and they run before any member is compared, so a refused class yields no
  // partial list of actions.
  check_bases(new_node);
  return compare_members(new_node, check_slots(new_node));
}

py::list ClassNode::slot_layout(py::handle cls) {
  // Slots are recognised by the member descriptors Python leaves in the class, not by reading
  // __slots__, which may be a single string or an iterator already used up. A class with __slots__
  // = ("a", "b") gives ["a", "b"].
  py::list names;
  py::dict own =
      py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
  for (auto [name, member] : own) {
    if (Py_TYPE(member.ptr()) != &PyMemberDescr_Type) continue;
    // A descriptor borrowed from another class, as in y = Other.x, sits in this namespace but
    // describes the other class's layout.
    if (reinterpret_cast<PyObject*>(PyDescr_TYPE(member.ptr())) != cls.ptr()) continue;
    names.append(name);
  }
  return names;
}

py::list ClassNode::check_slots(py::handle new_node) {
  // The slots of a class are its instances' layout: the live instances keep theirs.
  py::list layout = slot_layout(py_obj);
  if (!equal(layout, slot_layout(as<BaseObject>(new_node).py_obj))) {
    refuse("Changed slots", full_name());
  }
  // Goes on to compare_members, which hides these names on both sides.
  return layout;
}


// ---- DataClassNode

namespace {

constexpr const char* kFieldsName = "__dataclass_fields__";

// What a data class's fields and parameters say, as one comparable text.
py::object field_signature(py::handle cls) {
  // Two loads produce different objects for equal fields, so everything is reduced to text before
  // it is compared.
  py::list entries;
  // Only a table of the class's own counts. A class without one gets a shorter text, which is how
  // turning a plain class into a data class shows up as a change.
  py::object fields = own_entry(cls, py::str(kFieldsName));
  if (fields) {
    for (auto [name, field] : py::reinterpret_borrow<py::dict>(fields)) {
      py::object factory = field.attr("default_factory");
      // A function's repr contains its address and would differ on each load, so the qualified
      // name is preferred: default_factory=list gives "list".
      py::object factory_name = attr_or_none(factory, "__qualname__");
      // A field without a factory holds a marker object that has no qualified name, and its repr
      // is stable.
      if (factory_name.is_none()) factory_name = py::repr(factory);
      entries.append(py::make_tuple(name, py::repr(field.attr("type")),
                                    py::repr(field.attr("default")), factory_name,
                                    field.attr("init"), field.attr("repr"), field.attr("compare"),
                                    field.attr("kw_only")));
    }
  }
  py::object params = own_entry(cls, py::str("__dataclass_params__"));
  entries.append(params ? py::repr(params) : py::str(""));
  return py::repr(entries);
}

// A class made by collections.namedtuple or typing.NamedTuple.
bool is_named_tuple(py::handle cls) {
  // _fields must be the class's own entry, so a class that merely derives from a named tuple is
  // treated as an ordinary class.
  return PyType_Check(cls.ptr()) &&
         PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), &PyTuple_Type) &&
         own_entry(cls, py::str("_fields"));
}

// What a named tuple's fields say: their names, defaults and annotations.
py::object tuple_signature(py::handle cls) {
  // This text equals no repr of a list, so a class that becomes or stops being a named tuple
  // differs from its other side.
  if (!is_named_tuple(cls)) return py::str("");
  py::list entries;
  for (const char* entry : {"_fields", "_field_defaults", "__annotations__"}) {
    py::object value = own_entry(cls, py::str(entry));
    entries.append(value ? py::repr(value) : py::str(""));
  }
  return py::repr(entries);
}

// Hides a child for the life of the object.
class HiddenChild {
 public:
  // children_ refers to the node's own dict and not to a copy, so the comparison really does not
  // see the child while this object lives.
  HiddenChild(py::dict children, const char* name) : children_(std::move(children)), name_(name) {
    PyObject* child = dict_item(children_, name_);
    // A name that is absent leaves child_ null, and the destructor then has nothing to put back.
    if (child) {
      child_ = py::reinterpret_borrow<py::object>(child);
      if (PyDict_DelItem(children_.ptr(), name_.ptr()) < 0) throw py::error_already_set();
    }
  }
  // Runs when a comparison throws as well, so the node gets its child back either way. A
  // destructor must not throw, hence a failing insert only clears the Python error. The child
  // returns at the end of the dict's order.
  ~HiddenChild() {
    if (child_ && PyDict_SetItem(children_.ptr(), name_.ptr(), child_.ptr()) < 0) PyErr_Clear();
  }
  HiddenChild(const HiddenChild&) = delete;
  HiddenChild& operator=(const HiddenChild&) = delete;

 private:
  py::dict children_;
  py::str name_;
  py::object child_;
};

}  // namespace

bool DataClassNode::matches(py::handle key, py::handle obj, py::handle parent) {
  // A plain subclass of a data class inherits the field table without being processed itself, so
  // only its own entry makes it match.
  return ClassNode::matches(key, obj, parent) && own_entry(obj, py::str(kFieldsName));
}

void DataClassNode::do_process() {
  ClassNode::do_process();
  py::object fields = own_entry(py_obj, py::str(kFieldsName));
  if (!fields) return;
  // compare_members hides this child on both sides again and compares the table through
  // field_signature.
  add_child(kind_from_object(vk::variable_node_class(), py::str(kFieldsName), fields, self()));
}

py::list ClassNode::compare_members(py::handle new_node, py::list layout) {
  // The slots are the same (check_slots): the live class keeps its own slot descriptors, which
  // are the only ones that fit its instances.
  std::vector<std::unique_ptr<HiddenChild>> slots;
  // The layout list was built for this call by check_slots, so extending it affects nobody else.
  // The __slots__ entry itself is hidden along with the descriptors.
  layout.append(py::str("__slots__"));
  for (py::handle slot : layout) {
    std::string slot_name = text_of(slot);
    // HiddenChild cannot be copied, so the vector holds pointers. It makes a Python string from
    // the name, so slot_name may go out of scope after each round.
    slots.push_back(std::make_unique<HiddenChild>(children, slot_name.c_str()));
    slots.push_back(
        std::make_unique<HiddenChild>(as<ContainerObject>(new_node).children, slot_name.c_str()));
  }
  // One data class among the two is enough to take the second path: the change from plain to data
  // class, and back, also has to move the generated parts.
  bool old_data = is_node_of(self(), state().data_class_type);
  bool new_data = is_node_of(new_node, state().data_class_type);
  if (!old_data && !new_data) {
    // A named tuple's generated parts follow its new fields as a data class's do.
    py::object fresh = as<BaseObject>(new_node).py_obj;
    py::list actions;
    // Testing either side covers a class that turns into a named tuple or stops being one.
    if ((is_named_tuple(py_obj) || is_named_tuple(fresh)) &&
        !equal(tuple_signature(py_obj), tuple_signature(fresh))) {
      actions.append(
          py::handle(state().data_class_type)
              .attr("UpdateAttrsAction")(py::arg("obj") = self(), py::arg("new") = new_node));
    }
    append_all(actions, ContainerObject::do_compare(new_node));
    return actions;
  }
  // A data class (on either side): the generated parts follow the new class, and the field
  // tables are compared by what they say, not as values.
  py::list actions;
  if (!equal(field_signature(py_obj), field_signature(as<BaseObject>(new_node).py_obj))) {
    // An old data class node supplies the action of its own kind; a plain class has no such action
    // and borrows the one of the data class node.
    py::object kind =
        old_data ? class_of(self()) : py::reinterpret_borrow<py::object>(state().data_class_type);
    actions.append(kind.attr("UpdateAttrsAction")(py::arg("obj") = self(),
                                                  py::arg("new") = new_node));
  }
  // Both guards must outlive the comparison below, since they keep the raw field tables out of it;
  // each load builds its own Field objects.
  HiddenChild mine(children, kFieldsName);
  HiddenChild theirs(as<ContainerObject>(new_node).children, kFieldsName);
  append_all(actions, ContainerObject::do_compare(new_node));
  return actions;
}


namespace {

// What the data-class machinery generates on a class.
constexpr const char* kGeneratedNames[] = {
    "__dataclass_fields__", "__dataclass_params__", "__annotations__", "__match_args__",
    "__init__", "__repr__", "__eq__", "__hash__", "__lt__", "__le__", "__gt__", "__ge__",
    "__setattr__", "__delattr__",
};

// What a named tuple's class is made with besides its field getters.
constexpr const char* kNamedTupleNames[] = {
    "_fields", "_field_defaults", "__match_args__", "__annotations__", "__new__",
    "_make", "_replace", "__repr__", "_asdict", "__getnewargs__",
};

}  // namespace

void DataClassNode::UpdateAttrsAction::do_execute(py::handle executed) {
  // The mark comes before the first write. If a later step throws, saved_ holds just the entries
  // reached so far.
  mark_executed(executed);
  // Cast to ClassNode and not DataClassNode, because either side may be a plain class.
  auto& old = as<ClassNode>(obj);
  auto& fresh = as<ClassNode>(new_node);
  auto& rehoming = rehoming_of(obj, new_node);
  // A named tuple and a data class have different generated names, and one side being a named
  // tuple selects the first list.
  const bool tuple = is_named_tuple(old.py_obj) || is_named_tuple(fresh.py_obj);
  std::vector<const char*> generated;
  if (tuple) {
    generated.assign(std::begin(kNamedTupleNames), std::end(kNamedTupleNames));
  } else {
    generated.assign(std::begin(kGeneratedNames), std::end(kGeneratedNames));
  }
  for (const char* entry : generated) {
    py::str name(entry);
    // A method that the class itself defines is a member of its own, compared as such.
    if (auto table = fresh.symbol_table(); table && table->lookup(entry)) continue;
    py::object mine = own_entry(old.py_obj, name);
    py::object theirs = own_entry(fresh.py_obj, name);
    // Nothing to write and nothing to save when neither class has the entry.
    if (!mine && !theirs) continue;
    // If the old class has __hash__ = None and the new one has no such entry, None is saved and
    // rollback writes it back. If only the new class has __lt__, the sentinel is saved and
    // rollback removes the entry.
    py::object kept = mine ? mine : py::reinterpret_borrow<py::object>(missing());
    // Saved ahead of the write, so an entry whose write fails is covered by the rollback too.
    saved_.append(py::make_tuple(name, kept));
    if (theirs) {
      // The entry was made in the new module and is translated before it becomes part of the live
      // class.
      set_class_entry(old.py_obj, name, rehoming.translate(theirs));
    } else {
      remove_class_entry(old.py_obj, name);
    }
  }
}

void DataClassNode::UpdateAttrsAction::do_rollback() {
  py::object live = as<BaseObject>(obj).py_obj;
  // Goes backwards through the saved entries: with three of them i takes the values 2, 1, 0. The
  // test comes before the decrement takes effect in the body, so an empty list never wraps the
  // unsigned index.
  for (std::size_t i = saved_.size(); i-- > 0;) {
    py::tuple entry = saved_[i];
    py::object name = entry[0], value = entry[1];
    if (value.is(missing())) {
      remove_class_entry(live, name);
    } else {
      set_class_entry(live, name, value);
    }
  }
}

int DataClassNode::UpdateAttrsAction::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::UpdateAction::traverse(visit, arg)) return error;
  // Saved entries can lead back to the class they came from, so the cycle collector has to see
  // them.
  return visit_ref(saved_, visit, arg);
}

void DataClassNode::UpdateAttrsAction::clear_references() {
  WrappedObject::UpdateAction::clear_references();
  // An empty list replaces the old one, not a null object, because do_rollback asks for its size.
  saved_ = py::list();
}

// ---- EnumNode and EnumAttrNode

bool EnumNode::matches(py::handle key, py::handle obj, py::handle parent) {
  // The metaclass test comes first and spares the symbol look-up for classes that are no
  // enumerations.
  return is_instance(obj, enum_meta()) && ClassNode::matches(key, obj, parent);
}


bool EnumAttrNode::matches(py::handle key, py::handle obj, py::handle parent) {
  if (!is_node_of(parent, state().enum_type)) return false;
  py::object enumeration = as<BaseObject>(parent).py_obj;
  // Python stores more in an enumeration than its members, so the object must be an instance of
  // the class and its key must be in the member table.
  if (!is_instance(obj, enumeration)) return false;
  py::object members = own_entry(enumeration, py::str("_member_map_"));
  // _member_map_ lists aliases as well as first names, so an alias matches too.
  return members && PySequence_Contains(members.ptr(), key.ptr()) == 1;
}

bool EnumAttrNode::do_same_value(py::handle new_node) {
  // Members of two loads belong to different enumeration classes and would not compare equal
  // themselves, so their values are compared.
  return same_or_equal(py_obj.attr("_value_"), as<BaseObject>(new_node).py_obj.attr("_value_"));
}


namespace {

py::object copy_of(py::handle container) {
  // Handles exactly a list or a dict, the two shapes of the enumeration tables. Both calls make a
  // new container, so later edits of the live tables do not reach the saved ones.
  PyObject* copy = PyList_Check(container.ptr()) ? PySequence_List(container.ptr())
                                                 : PyDict_Copy(container.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

// Drops the entries of the value table that lead to `member`.
void forget_values_of(py::handle value_map, py::handle member) {
  // Keys are gathered first because a dict must not shrink while it is iterated.
  py::list keys;
  for (auto [value, entry] : py::reinterpret_borrow<py::dict>(value_map)) {
    // Identity decides, so an equal object that is not this member keeps its entry.
    if (entry.is(member)) keys.append(value);
  }
  for (py::handle value : keys) {
    if (PyDict_DelItem(value_map.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
}

// Enters the member under its value; an unhashable value has no entry there.
void enter_value(py::handle value_map, py::handle member) {
  py::object value = member.attr("_value_");
  if (PyDict_SetItem(value_map.ptr(), value.ptr(), member.ptr()) < 0) {
    // Only the missing hash is tolerated; every other failure is passed on.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
  }
}

py::object enumeration_of(py::handle member_node) {
  return as<BaseObject>(as<WrappedObject>(member_node).parent).py_obj;
}

}  // namespace

void EnumTables::save(py::handle enumeration) {
  member_map = copy_of(enumeration.attr("_member_map_"));
  member_names = copy_of(enumeration.attr("_member_names_"));
  value_map = copy_of(enumeration.attr("_value2member_map_"));
  // Stays null for an enumeration that has no flag masks, and restore then skips it.
  flag_mask = own_entry(enumeration, py::str("_flag_mask_"));
  all_bits = own_entry(enumeration, py::str("_all_bits_"));
  // The inversions that the members of a flag enumeration cache.
  py::list cached;
  py::str inverted("_inverted_");
  for (auto [name, member] : py::reinterpret_borrow<py::dict>(member_map)) {
    (void)name;
    // The member's own __dict__ is read, so an _inverted_ that sits on the class is not taken for
    // a cached value of the member.
    py::object own = optional_attr(member, "__dict__");
    if (!own || !PyDict_Check(own.ptr())) continue;
    PyObject* value = dict_item(own, inverted);
    if (value) cached.append(py::make_tuple(member, py::reinterpret_borrow<py::object>(value)));
  }
  inversions = cached;
  // Set last: if a copy above fails, restore does nothing instead of filling the enumeration from
  // half-saved tables.
  saved = true;
}

namespace {

// Takes over a new reference from the C API, or turns a null result into the Python error that
// caused it.
py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// A positive integer with exactly one bit set.
bool is_single_bit(py::handle value) {
  // Python integers are used because flag values may exceed a machine word.
  py::int_ zero(0), one(1);
  int positive = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GT);
  if (positive < 0) throw py::error_already_set();
  // Zero must be turned away here, since 0 & -1 is 0 and would pass the test below.
  if (!positive) return false;
  // Subtracting one flips the lowest set bit and all bits below it: 8 & 7 is 0, so 8 has one bit,
  // while 6 & 5 is 4, so 6 has more.
  py::object lower = checked(PyNumber_Subtract(value.ptr(), one.ptr()));
  return !truthy(checked(PyNumber_And(value.ptr(), lower.ptr())));
}

}  // namespace

void EnumTables::refresh_flags(py::handle enumeration) {
  py::object current = own_entry(enumeration, py::str("_flag_mask_"));
  // An enumeration without an integer mask of its own is not treated as a flag enumeration and is
  // left alone.
  if (!current || !PyLong_Check(current.ptr())) return;
  py::object single = py::int_(0), multi = py::int_(0);
  py::dict members = enumeration.attr("_member_map_");
  for (auto [name, member] : members) {
    (void)name;
    py::object value = member.attr("_value_");
    // Members whose value is not an integer add nothing to the masks.
    if (!PyLong_Check(value.ptr())) continue;
    bool single_bit = is_single_bit(value);
    if (single_bit) {
      single = checked(PyNumber_Or(single.ptr(), value.ptr()));
    } else {
      multi = checked(PyNumber_Or(multi.ptr(), value.ptr()));
    }
  }
  set_class_entry(enumeration, py::str("_flag_mask_"), single);
  // With the values 1, 8 and 9, single is 9 and multi is 9, so both is 9. Its bit length is 4, and
  // _all_bits_ becomes 2**4 - 1 = 15, which also covers the unnamed bits in between.
  py::object both = checked(PyNumber_Or(single.ptr(), multi.ptr()));
  py::int_ two(2), one(1);
  py::object power = checked(PyNumber_Power(two.ptr(), both.attr("bit_length")().ptr(), Py_None));
  py::object all = checked(PyNumber_Subtract(power.ptr(), one.ptr()));
  set_class_entry(enumeration, py::str("_all_bits_"), all);
  for (auto [name, member] : members) {
    (void)name;
    // A cached inversion was computed from the previous members and masks. None makes the
    // enumeration work it out again.
    if (has_attr(member, "_inverted_")) py::setattr(member, "_inverted_", py::none());
  }
}

void EnumTables::restore(py::handle enumeration) const {
  // Nothing was saved, so nothing was changed that needs restoring.
  if (!saved) return;
  py::dict members = enumeration.attr("_member_map_");
  // The live dict is emptied and refilled instead of replaced, so whoever holds it sees the
  // restored state. Refilling from the copy also brings back the definition order.
  members.clear();
  for (auto [name, member] : py::reinterpret_borrow<py::dict>(member_map)) members[name] = member;
  // The slice end is clipped to the list's length, so this swaps the whole content while keeping
  // the list object.
  if (PySequence_SetSlice(enumeration.attr("_member_names_").ptr(), 0, PY_SSIZE_T_MAX,
                          member_names.ptr()) < 0) {
    throw py::error_already_set();
  }
  py::dict values = enumeration.attr("_value2member_map_");
  values.clear();
  for (auto [value, member] : py::reinterpret_borrow<py::dict>(value_map)) values[value] = member;
  if (flag_mask) set_class_entry(enumeration, py::str("_flag_mask_"), flag_mask);
  if (all_bits) set_class_entry(enumeration, py::str("_all_bits_"), all_bits);
  // Every member forgets an inversion computed meanwhile and gets back the one it had.
  for (auto [name, member] : py::reinterpret_borrow<py::dict>(member_map)) {
    (void)name;
    // Reset first, for all members, so that the loop below has the last word for those that had a
    // cached inversion.
    if (has_attr(member, "_inverted_")) py::setattr(member, "_inverted_", py::none());
  }
  if (inversions) {
    for (py::handle entry : inversions) {
      py::setattr(entry[py::int_(0)], "_inverted_", entry[py::int_(1)]);
    }
  }
}

int EnumTables::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref :
       {&member_map, &member_names, &value_map, &flag_mask, &all_bits, &inversions}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  return 0;
}

void EnumTables::clear() {
  member_map = member_names = value_map = flag_mask = all_bits = inversions = py::object();
  // Goes back to false with the tables, so a later restore returns at once instead of reading null
  // objects.
  saved = false;
}

void EnumAttrNode::AddAction::do_execute(py::handle executed) {
  mark_executed(executed);
  py::object enumeration = as<BaseObject>(parent).py_obj;
  auto& node = as<BaseObject>(obj);
  py::object member = node.py_obj;
  py::object name = node.get_name();
  // Must come before every change below, since rollback rebuilds the tables from this copy.
  tables_.save(enumeration);
  previous_class_ = class_of(member);
  // The member was made by the new module's enumeration. Changing its class makes it an instance
  // of the live one, so isinstance tests and comparisons against that class hold.
  member.attr("__class__") = enumeration;
  // Wrapping an existing dict in py::dict refers to the same dict, so this writes into the live
  // table.
  py::dict(enumeration.attr("_member_map_"))[name] = member;
  enumeration.attr("_member_names_").attr("append")(name);
  enter_value(enumeration.attr("_value2member_map_"), member);
  set_class_entry(enumeration, name, member);
  // Runs last because it reads the member table. A flag enumeration with 1 and 2 that gains 4 goes
  // from mask 3 to mask 7.
  EnumTables::refresh_flags(enumeration);
}

void EnumAttrNode::AddAction::do_rollback() {
  // An execute that failed before its tables were saved has changed nothing.
  if (!tables_.saved) return;
  py::object enumeration = as<BaseObject>(parent).py_obj;
  auto& node = as<BaseObject>(obj);
  py::object stored = own_entry(enumeration, node.get_name());
  // The entry is removed only if it is still this very member, so an object stored under the name
  // by something else stays.
  if (stored && stored.is(node.py_obj)) remove_class_entry(enumeration, node.get_name());
  tables_.restore(enumeration);
  // The member returns to the enumeration that made it.
  if (previous_class_) node.py_obj.attr("__class__") = previous_class_;
}

int EnumAttrNode::AddAction::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::AddAction::traverse(visit, arg)) return error;
  if (int error = tables_.traverse(visit, arg)) return error;
  return visit_ref(previous_class_, visit, arg);
}

void EnumAttrNode::AddAction::clear_references() {
  WrappedObject::AddAction::clear_references();
  tables_.clear();
  previous_class_ = py::object();
}

void EnumAttrNode::UpdateAction::do_execute(py::handle executed) {
  mark_executed(executed);
  py::object enumeration = enumeration_of(obj);
  py::object member = as<BaseObject>(obj).py_obj;
  py::object fresh = as<BaseObject>(new_node).py_obj;
  tables_.save(enumeration);
  py::object value_map = enumeration.attr("_value2member_map_");
  py::object member_type = attr_or_none(enumeration, "_member_type_");
  // For a plain enumeration the value is just an attribute of the member. It can be changed in
  // place, and every reference to the member held by the program stays good.
  if (member_type.is_none() || member_type.is(type_handle(PyBaseObject_Type))) {
    // Both fields are set before the value changes, so rollback can undo a failure in one of the
    // next steps.
    old_value_ = member.attr("_value_");
    value_changed_ = true;
    forget_values_of(value_map, member);
    member.attr("_value_") = fresh.attr("_value_");
    // Reads the member's _value_, so it has to follow the assignment. Changing RED from 1 to 2
    // drops the entry 1 and adds 2, both leading to the same object.
    enter_value(value_map, member);
    EnumTables::refresh_flags(enumeration);
    return;
  }
  // The member is an int, a text, ...: that value cannot change, so the new member takes over.
  previous_class_ = class_of(fresh);
  // The new member has to belong to the live enumeration before references to the old one are
  // pointed at it.
  fresh.attr("__class__") = enumeration;
  replacement_ = fresh;
  rewrite_ = class_of(obj).attr("DeepUpdateAction")(py::arg("obj") = obj,
                                                    py::arg("new") = new_node);
  as<BaseObject::DeepUpdateAction>(rewrite_).replace_references(member, fresh);
  // After the replacement the old value leads to the new member, so the search is for fresh and
  // not for member. Going from 1 to 2, the entry 1 is dropped and 2 is entered.
  forget_values_of(value_map, fresh);
  enter_value(value_map, fresh);
  EnumTables::refresh_flags(enumeration);
}

void EnumAttrNode::UpdateAction::do_rollback() {
  if (!tables_.saved) return;
  py::object enumeration = enumeration_of(obj);
  // References go back to the old member before the tables are refilled, and the new member gets
  // its former class back only after that.
  if (rewrite_) as<ActionBase>(rewrite_).rollback();
  if (value_changed_) as<BaseObject>(obj).py_obj.attr("_value_") = old_value_;
  tables_.restore(enumeration);
  if (replacement_ && previous_class_) replacement_.attr("__class__") = previous_class_;
}

int EnumAttrNode::UpdateAction::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::UpdateAction::traverse(visit, arg)) return error;
  if (int error = tables_.traverse(visit, arg)) return error;
  for (const py::object* ref : {&old_value_, &replacement_, &previous_class_, &rewrite_}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  return 0;
}

void EnumAttrNode::UpdateAction::clear_references() {
  WrappedObject::UpdateAction::clear_references();
  tables_.clear();
  old_value_ = replacement_ = previous_class_ = rewrite_ = py::object();
}

void EnumAttrNode::DeleteAction::do_execute(py::handle executed) {
  mark_executed(executed);
  py::object enumeration = as<BaseObject>(parent).py_obj;
  auto& node = as<BaseObject>(obj);
  py::object name = node.get_name();
  tables_.save(enumeration);
  py::dict members = enumeration.attr("_member_map_");
  // The member table may lack the name, and pop would then raise.
  if (members.contains(name)) members.attr("pop")(name);
  py::list names = enumeration.attr("_member_names_");
  // _member_names_ holds no aliases, so deleting an alias finds nothing to remove here.
  if (names.contains(name)) names.attr("remove")(name);
  bool still_named = false;
  for (auto [other, member] : members) {
    (void)other;
    // With A = 1 and its alias B = 1, deleting B leaves A on the same member, so the value 1 must
    // still find it. Only when the last name is gone does the value go too.
    still_named = still_named || member.is(node.py_obj);
  }
  if (!still_named) forget_values_of(enumeration.attr("_value2member_map_"), node.py_obj);
  if (own_entry(enumeration, name)) {
    remove_class_entry(enumeration, name);
    // Tells rollback that there was a class entry to put back.
    removed_ = true;
  }
  EnumTables::refresh_flags(enumeration);
}

void EnumAttrNode::DeleteAction::do_rollback() {
  if (!tables_.saved) return;
  py::object enumeration = as<BaseObject>(parent).py_obj;
  auto& node = as<BaseObject>(obj);
  if (removed_) set_class_entry(enumeration, node.get_name(), node.py_obj);
  tables_.restore(enumeration);
}

int EnumAttrNode::DeleteAction::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::DeleteAction::traverse(visit, arg)) return error;
  return tables_.traverse(visit, arg);
}

void EnumAttrNode::DeleteAction::clear_references() {
  WrappedObject::DeleteAction::clear_references();
  tables_.clear();
}

// ---- Methods

bool MethodNode::matches(py::handle, py::handle obj, py::handle) {
  return ks::is_plain_function(obj);
}


bool DecoratedMethodNode::matches(py::handle key, py::handle obj, py::handle parent) {
  if (!ks::is_plain_function(obj)) return false;
  // Needs the source as well as the object: a function without decorators in the source is left to
  // the plain kind, even if it looks wrapped.
  if (ks::decorators_of(ks::symbol_of(key, parent)).empty()) return false;
  return ks::is_wrapper(obj, key, ks::module_file_of(parent));
}

py::object DecoratedMethodNode::do_get_function() {
  return ks::unwrap(py_obj, key, ks::module_file_of(self()));
}

bool CachedMethodNode::matches(py::handle, py::handle obj, py::handle) { return ks::is_lru(obj); }

py::object CachedMethodNode::do_get_function() {
  return attr_or_none(py_obj, "__wrapped__");
}

// Results computed by the old code would otherwise be returned for arguments already seen.
void CachedMethodNode::after_code_change() { py_obj.attr("cache_clear")(); }

bool DecoratedMethodObjectNode::matches(py::handle key, py::handle obj, py::handle parent) {
  // Covers what a decorator returned in place of a function, such as a callable object. Kinds with
  // tests of their own are ruled out first, and a function must still be found inside.
  if (ks::is_plain_function(obj) || PyType_Check(obj.ptr())) return false;
  if (is_classmethod(obj) || is_staticmethod(obj) || is_property_like(obj)) return false;
  if (ks::decorators_of(ks::symbol_of(key, parent)).empty()) return false;
  return !ks::unwrap(obj, key, ks::module_file_of(parent)).is_none();
}

py::object DecoratedMethodObjectNode::do_get_function() {
  return ks::unwrap(py_obj, key, ks::module_file_of(self()));
}


bool LambdaMethodNode::matches(py::handle, py::handle obj, py::handle) {
  return ks::is_plain_function(obj) && py::str(obj.attr("__name__")).equal(py::str("<lambda>"));
}


py::object DescriptorMethodNode::do_get_function() {
  // Goes two levels down: first from the descriptor to the function it holds, then through a
  // decorator's wrapper to the function written in the source.
  py::object fn = attr_or_none(py_obj, "__func__");
  if (fn.is_none()) return fn;
  return ks::unwrap(fn, key, ks::module_file_of(self()));
}

py::object DescriptorMethodNode::replace_live(py::handle new_node) {
  auto& fresh = as<BaseObject>(new_node);
  // The new node itself is updated, so from here on it describes the rehomed descriptor that goes
  // into the live class.
  fresh.py_obj = rehoming_of(self(), new_node).rehome(fresh.py_obj);
  // Uses the general action for wrapped objects, not this kind's own, because the whole descriptor
  // is to be swapped and not only the function's code.
  py::object update = object_tree::wrapped_object_class().attr("UpdateAction")(
      py::arg("obj") = self(), py::arg("new") = new_node);
  // The action reports itself to a list of no further use; the returned action is what allows the
  // swap to be undone.
  py::list scratch;
  as<ActionBase>(update).execute(scratch);
  return update;
}

void DescriptorMethodNode::after_code_change() {
  py::object fn = attr_or_none(py_obj, "__func__");
  // The cache sits on the function inside the descriptor, so it is emptied there.
  if (!fn.is_none() && ks::is_lru(fn)) fn.attr("cache_clear")();
}

bool DescriptorMethodNode::UpdateAction::is_needed(py::handle old_node, py::handle new_node) {
  // A classmethod that became a staticmethod cannot be brought up to date through its function, so
  // this action declines it.
  if (Py_TYPE(as<BaseObject>(old_node).py_obj.ptr()) !=
      Py_TYPE(as<BaseObject>(new_node).py_obj.ptr())) {
    return false;
  }
  return FunctionNode::UpdateAction::is_needed(old_node, new_node);
}

bool ClassMethodNode::matches(py::handle, py::handle obj, py::handle) {
  // Decorated and cached class methods match here too, so this test alone does not pick the most
  // specific kind.
  return is_classmethod(obj);
}


namespace {

// A descriptor whose function is a decorator's wrapper, or with decorators besides its own.
bool decorated_descriptor(py::handle key, py::handle obj, py::handle parent, const char* own) {
  py::object fn = obj.attr("__func__");
  if (ks::is_wrapper(fn, key, ks::module_file_of(parent))) return true;
  // The descriptor's own decorator does not count: @classmethod alone gives false, while a second
  // decorator beside it gives true even if it left no wrapper.
  return ks::has_other_decorators(ks::decorators_of(ks::symbol_of(key, parent)), own);
}

}  // namespace

bool DecoratedClassMethodNode::matches(py::handle key, py::handle obj, py::handle parent) {
  return is_classmethod(obj) && decorated_descriptor(key, obj, parent, "classmethod");
}

bool CachedClassMethodNode::matches(py::handle, py::handle obj, py::handle) {
  return is_classmethod(obj) && ks::is_lru(obj.attr("__func__"));
}


bool StaticMethodNode::matches(py::handle, py::handle obj, py::handle) {
  return is_staticmethod(obj);
}


bool DecoratedStaticMethodNode::matches(py::handle key, py::handle obj, py::handle parent) {
  return is_staticmethod(obj) && decorated_descriptor(key, obj, parent, "staticmethod");
}


bool CachedStaticMethodNode::matches(py::handle, py::handle obj, py::handle) {
  return is_staticmethod(obj) && ks::is_lru(obj.attr("__func__"));
}


// ---- PropertyNode and its accessors

bool PropertyNode::matches(py::handle key, py::handle obj, py::handle parent) {
  return is_property_like(obj) || is_own_property(key, obj, parent);
}

py::dict PropertyNode::accessors() {
  // The result has all three keys in every branch, with None for a missing accessor; do_compare
  // and build_property index it without checking.
  py::dict found;
  if (!is_property_like(py_obj)) {
    found["fget"] = ks::unwrap(py_obj, key, ks::module_file_of(self()));
    found["fset"] = py::none();
    found["fdel"] = py::none();
    return found;
  }
  if (is_instance(py_obj, cached_property_type())) {
    found["fget"] = py_obj.attr("func");
    found["fset"] = py::none();
    found["fdel"] = py::none();
    return found;
  }
  for (const char* name : kAccessorNames) found[name] = py_obj.attr(name);
  return found;
}

void PropertyNode::do_rebind(py::handle parent_node) { vk::rebind_into(*this, parent_node); }

void PropertyNode::do_process() {
  py::dict found = accessors();
  for (int i = 0; i < 3; ++i) {
    py::str name(kAccessorNames[i]);
    py::object fn = found[name];
    if (fn.is_none()) continue;
    py::object child;
    // An accessor whose definition is in the source gets a node of its own kind, through which its
    // code can be compared and updated.
    if (auto table = symbol_table(); table && table->lookup(kAccessorNames[i])) {
      child = kind_from_object(state().accessor_types[i], name, fn, self());
    } else if (vk::ReferenceNode::matches(name, fn, self())) {
      // Given in the call form, property(getter): a method of the class holds the function.
      child = kind_from_object(vk::reference_node_class(), name, fn, self());
    }
    // An accessor that fits neither case, such as a lambda passed to property(), gets no child;
    // do_compare then compares the functions directly.
    if (child && !child.is_none()) add_child(child);
  }
}

py::list PropertyNode::do_compare(py::handle new_node) {
  // Something other than a property now has the name, so the general comparison of wrapped objects
  // decides.
  if (!is_node_of(new_node, state().property_type)) return WrappedObject::do_compare(new_node);
  auto& other = as<PropertyNode>(new_node);
  // A property class of the module itself is the sandbox's class on the new side.
  bool same_shape = rehoming_of(self(), new_node).translate(class_of(other.py_obj)).is(class_of(py_obj));
  py::dict mine = accessors();
  py::dict theirs = other.accessors();
  py::list pairs;
  for (const char* accessor : kAccessorNames) {
    py::str name(accessor);
    py::object a = mine[name];
    py::object b = theirs[name];
    if (a.is_none() != b.is_none()) {
      // A property's accessors cannot be assigned after it is made, so adding or dropping one
      // calls for a new property object.
      same_shape = false;
      continue;
    }
    if (a.is_none()) continue;
    PyObject* old_child = dict_item(children, name);
    PyObject* new_child = dict_item(other.children, name);
    if (!old_child && !new_child) {
      // An accessor without a node of its own (a lambda in the call form).
      if (ks::accessors_differ(a, b, &rehoming_of(self(), new_node))) same_shape = false;
      continue;
    }
    if (!old_child || !new_child) {
      same_shape = false;
      continue;
    }
    py::handle old_node(old_child), fresh(new_child);
    bool old_reference = is_node_of(old_node, vk::reference_node_class());
    bool new_reference = is_node_of(fresh, vk::reference_node_class());
    if (old_reference || new_reference) {
      // Two references are alike if they name the same target. The method they name is a member of
      // the class and is compared there.
      if (!(old_reference && new_reference &&
            equal(as<vk::ReferenceNode>(old_node).target, as<vk::ReferenceNode>(fresh).target))) {
        same_shape = false;
      }
      continue;
    }
    // Each accessor gets its new code in place.
    append_all(pairs, as<WrappedObject>(old_node).compare(fresh));
  }
  if (!same_or_equal(py_obj.attr("__doc__"), other.py_obj.attr("__doc__"))) same_shape = false;
  py::list actions;
  // The property is rebuilt only when its shape changed. Plain changes to accessor code are left
  // to the actions in pairs, which keep the live property object.
  if (!same_shape) {
    actions.append(class_of(self()).attr("UpdateAction")(py::arg("obj") = self(),
                                                         py::arg("new") = new_node));
  }
  append_all(actions, pairs);
  return actions;
}


void PropertyNode::UpdateAction::do_execute(py::handle executed) {
  mark_executed(executed);
  auto& old = as<PropertyNode>(obj);
  auto& fresh = as<PropertyNode>(new_node);
  auto& rehoming = rehoming_of(obj, new_node);
  py::dict built_accessors;
  for (auto [name, fn] : fresh.accessors()) {
    // None marks a missing accessor and is passed on as it is; only real functions are translated.
    built_accessors[name] = fn.is_none() ? py::reinterpret_borrow<py::object>(fn)
                                         : rehoming.translate(fn);
  }
  py::object built = build_property(old.py_obj, fresh.py_obj, built_accessors, &rehoming);
  py::object live_class = as<BaseObject>(old.parent).py_obj;
  // Set just before the write, so a failure while building leaves it null and rollback does
  // nothing.
  saved_ = old.py_obj;
  set_class_entry(live_class, old.get_name(), built);
}

void PropertyNode::UpdateAction::do_rollback() {
  if (!saved_) return;
  auto& old = as<PropertyNode>(obj);
  set_class_entry(as<BaseObject>(old.parent).py_obj, old.get_name(), saved_);
}

int PropertyNode::UpdateAction::traverse(visitproc visit, void* arg) const {
  if (int error = WrappedObject::UpdateAction::traverse(visit, arg)) return error;
  return visit_ref(saved_, visit, arg);
}

void PropertyNode::UpdateAction::clear_references() {
  WrappedObject::UpdateAction::clear_references();
  saved_ = py::object();
}

py::object PropertyMethodNode::replace_live(py::handle new_node) {
  auto& fresh = as<BaseObject>(new_node);
  auto& rehoming = rehoming_of(self(), new_node);
  fresh.py_obj = rehoming.rehome(fresh.py_obj);
  auto& property_node = as<PropertyNode>(parent);
  py::object live_property = property_node.py_obj;
  py::dict accessors = property_node.accessors();
  // An accessor node's key is "fget", "fset" or "fdel", so it names the one entry to replace; the
  // other two stay the live functions.
  accessors[key] = fresh.py_obj;
  // The live property serves as model and as type source, so its class and docstring are kept and
  // no rehoming is needed.
  py::object built = build_property(live_property, live_property, accessors, nullptr);
  py::object live_class = as<BaseObject>(property_node.parent).py_obj;
  py::object name = property_node.get_name();
  set_class_entry(live_class, name, built);
  // Calling the returned function puts the former property back. It holds its own references to
  // the class, the name and that property, so it works without this node.
  return py::cpp_function([live_class, name, live_property]() {
    set_class_entry(live_class, name, live_property);
  });
}


namespace {

bool accessor_matches(py::handle key, py::handle parent, const char* accessor) {
  // The position under a property node decides, not the object, since any callable can be an
  // accessor.
  return is_node_of(parent, state().property_type) && PyUnicode_Check(key.ptr()) &&
         equal(key, py::str(accessor));
}

}  // namespace

bool PropertyGetNode::matches(py::handle key, py::handle, py::handle parent) {
  return accessor_matches(key, parent, "fget");
}


bool PropertySetNode::matches(py::handle key, py::handle, py::handle parent) {
  return accessor_matches(key, parent, "fset");
}


bool PropertyDelNode::matches(py::handle key, py::handle, py::handle parent) {
  return accessor_matches(key, parent, "fdel");
}

}  // namespace vessik::objects::member_kinds
