#include "vessik/integrations/pandas_plugin.h"

#include "vessik/base/engine_state.h"
#include "vessik/integrations/plugin.h"
#include "vessik/objects/object_tree.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::pandas_plugin {

namespace {

using objects::object_tree::BaseObject;

// Whether the object's type is exactly pandas' class of that name; false while the program has
// not loaded pandas.
bool is_exactly(py::handle obj, const char* class_name) {
  py::object pandas = loaded_module("pandas");
  if (pandas.is_none()) return false;
  py::object cls = attr_or_none(pandas, class_name);
  return !cls.is_none() && py::type::of(obj).is(cls);
}

// pandas' own comparison of the two nodes' values.
bool pandas_equals(const BaseObject& old_node, py::handle new_node) {
  py::handle new_value = objects::object_tree::as<BaseObject>(new_node).py_obj;
  return truthy(old_node.py_obj.attr("equals")(new_value));
}

}  // namespace

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

bool DataFrameComparer::matches(py::handle, py::handle obj, py::handle) {
  return is_exactly(obj, "DataFrame");
}

bool DataFrameComparer::do_same_value(py::handle new_node) {
  return pandas_equals(*this, new_node);
}

bool SeriesComparer::matches(py::handle, py::handle obj, py::handle) {
  return is_exactly(obj, "Series");
}

bool SeriesComparer::do_same_value(py::handle new_node) { return pandas_equals(*this, new_node); }

}  // namespace vessik::integrations::pandas_plugin
