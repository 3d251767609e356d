// The parts of the binding code of tovarin.vessik.objects.member_kinds that its two binding files
// share: member_kinds_bind.cpp (the class and property kinds, the module's initialisation) calls
// the binding of the method kinds in member_kinds_methods_bind.cpp. Private to those files.
#pragma once

#include <vector>

#include "vessik/objects/member_kinds.h"
#include "vessik/objects/records.h"
#include "vessik/objects/value_kinds.h"
#include "vessik/pyclass.h"

namespace vessik::objects::member_kinds::detail {

// The kinds of this module, in export order (their order in the kind registry).
const std::vector<value_kinds::KindRow>& rows();

// The parent kinds of a member of a class: the class kind.
py::object in_class();

// Records a bound class of the module (and keeps it in its slot of the state).
template <typename Class>
void keep_class(Class& cls, py::handle* slot = nullptr) {
  if (slot) *slot = cls.ptr();
  record_bound_class(cls);
}

// A method kind: its class, with the parents `parents` and `matches`.
template <typename T, typename Base>
auto method_kind(py::module_& m, const char* name, py::object (*parents)(),
                 bool (*matches)(py::handle, py::handle, py::handle)) {
  auto cls = record_class<T, Base>(m, name, value_kinds::scope_fields(), false);
  value_kinds::def_kind_values(cls, rows(), parents, matches);
  return cls;
}

// The method kinds, bound after the class kinds that they name as their parents.
void bind_method_kinds(py::module_& m);

}  // namespace vessik::objects::member_kinds::detail
