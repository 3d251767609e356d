// tovarin.vessik.integrations.pandas_plugin: pandas values compared by their content.
//
// `DataFrameComparer` and `SeriesComparer` are node kinds for members that hold a pandas
// `DataFrame` or `Series` (of exactly that type): the old and the new value are the same when
// pandas' `equals` says so, so an edit elsewhere in a module does not replace a data frame.
// `PandasPlugin` contributes them to the kind registry once the program has loaded pandas. The
// engine never imports pandas: it reads the program's `sys.modules["pandas"]`. The classes are
// bound in pandas_plugin_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/objects/value_kinds.h"

namespace vessik::integrations::pandas_plugin {

namespace py = pybind11;

class DataFrameComparer : public objects::value_kinds::CollectionBase {
 public:
  static constexpr const char* kKindName = "Dataframe";
  static bool matches(py::handle key, py::handle obj, py::handle parent);
  bool do_same_value(py::handle new_node) override;
};

class SeriesComparer : public objects::value_kinds::CollectionBase {
 public:
  static constexpr const char* kKindName = "Series";
  static bool matches(py::handle key, py::handle obj, py::handle parent);
  bool do_same_value(py::handle new_node) override;
};

namespace detail {
// The module's comparer classes, set by its initialisation.
struct State {
  py::handle data_frame_comparer;
  py::handle series_comparer;
};
State& state();
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::integrations::pandas_plugin
