// The Python classes of tovarin.vessik.integrations.pandas_plugin.
#include "vessik/integrations/pandas_plugin.h"

#include <vector>

#include "vessik/integrations/plugin.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"

namespace vessik::integrations::pandas_plugin {

namespace {

using detail::state;
using objects::value_kinds::CollectionBase;

// The comparers: kinds of collections, ranked as the engine's collections.
const std::vector<objects::value_kinds::KindRow>& rows() {
  // Built on the first call and shared by both bindings; the two kinds have the same rank, and
  // their `matches` tests accept different types.
  static const std::vector<objects::value_kinds::KindRow> table = {
      {"DataFrameComparer", DataFrameComparer::kKindName, 100, nullptr},
      {"SeriesComparer", SeriesComparer::kKindName, 100, nullptr},
  };
  return table;
}

// Binds one comparer as a record class on top of CollectionBase, with its own static `matches` as
// the test that picks it for a value.
template <typename Kind>
py::handle bind_comparer(py::module_& m, const char* name) {
  auto cls = objects::record_class<Kind, CollectionBase>(
      m, name, objects::value_kinds::wrapped_fields(), false, py::multiple_inheritance());
  objects::value_kinds::def_kind_values(cls, rows(), nullptr, &Kind::matches);
  // release() gives up the reference without dropping it, so the handle stored in the State stays
  // valid.
  return cls.release();
}

void build_plugin(py::module_& m) {
  PyClass cls(m, "PandasPlugin", py::make_tuple(plugin::plugin_class()));
  cls.doc("Compares pandas data frames and series by their content.")
      .attr("name", py::str("Pandas"))
      .method("value_comparers", [](py::object) {
        // The list is new on each call, but the classes in it are shared: the registry's
        // all_value_comparers writes the plug-in's name, "Pandas", into each one's `namespace`.
        py::list kinds;
        kinds.append(state().data_frame_comparer);
        kinds.append(state().series_comparer);
        return kinds;
      });
  build_plugin_class(cls);
}

}  // namespace

void init(py::module_& m) {
  // pybind11 raises an error when a C++ type is registered twice in one module, so the types are
  // bound only when they are not yet. Both are bound together, which lets the first one answer for
  // the second.
  if (already_bound<DataFrameComparer>(m, "DataFrameComparer")) {
    already_bound<SeriesComparer>(m, "SeriesComparer");
  } else {
    state().data_frame_comparer = bind_comparer<DataFrameComparer>(m, "DataFrameComparer");
    state().series_comparer = bind_comparer<SeriesComparer>(m, "SeriesComparer");
  }
  build_plugin(m);
}

}  // namespace vessik::integrations::pandas_plugin
