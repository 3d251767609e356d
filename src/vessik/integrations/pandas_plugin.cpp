#include "vessik/integrations/pandas_plugin.h"

#include "vessik/integrations/plugin.h"
#include "vessik/objects/object_tree.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::pandas_plugin {

namespace {

using objects::object_tree::BaseObject;
using objects::value_kinds::CollectionBase;

struct State {
  py::handle data_frame_comparer;
  py::handle series_comparer;
};
State state;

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

// The comparers: kinds of collections, ranked as the engine's collections.
const std::vector<objects::value_kinds::KindRow>& rows() {
  static const std::vector<objects::value_kinds::KindRow> table = {
      {"DataFrameComparer", DataFrameComparer::kKindName, 100, nullptr},
      {"SeriesComparer", SeriesComparer::kKindName, 100, nullptr},
  };
  return table;
}

template <typename Kind>
py::handle bind_comparer(py::module_& m, const char* name) {
  auto cls = objects::record_class<Kind, CollectionBase>(
      m, name, objects::value_kinds::wrapped_fields(), false, py::multiple_inheritance());
  objects::value_kinds::def_kind_values(cls, rows(), nullptr, &Kind::matches);
  return cls.release();
}

void build_plugin(py::module_& m) {
  PyClass cls(m, "PandasPlugin", py::make_tuple(plugin::plugin_class()));
  cls.doc("Compares pandas data frames and series by their content.")
      .attr("name", py::str("Pandas"))
      .method("value_comparers", [](py::object) {
        py::list kinds;
        kinds.append(state.data_frame_comparer);
        kinds.append(state.series_comparer);
        return kinds;
      });
  build_plugin_class(cls);
}

}  // namespace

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

void init(py::module_& m) {
  if (already_bound<DataFrameComparer>(m, "DataFrameComparer")) {
    already_bound<SeriesComparer>(m, "SeriesComparer");
  } else {
    state.data_frame_comparer = bind_comparer<DataFrameComparer>(m, "DataFrameComparer");
    state.series_comparer = bind_comparer<SeriesComparer>(m, "SeriesComparer");
  }
  build_plugin(m);
}

}  // namespace vessik::integrations::pandas_plugin
