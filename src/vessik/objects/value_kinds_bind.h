// The parts of the binding code of tovarin.vessik.objects.value_kinds that its two binding files
// share: value_kinds_bind.cpp (the module's initialisation, the first kinds) calls the binding of
// the collection kinds and the kinds after them in value_kinds_collections_bind.cpp. Private to
// those files.
#pragma once

#include <vector>

#include "vessik/objects/records.h"
#include "vessik/objects/value_kinds.h"
#include "vessik/pyclass.h"

namespace vessik::objects::value_kinds::detail {

// The kinds of this module, in export order (their order in the kind registry).
const std::vector<KindRow>& rows();

// Records a bound class of the module (and keeps it in its slot of the state).
template <typename Class>
void keep_class(Class& cls, py::handle* slot = nullptr) {
  if (slot) *slot = cls.ptr();
  record_bound_class(cls);
}

// A function kind: its class, with the module's parents and `matches`.
template <typename T, typename Base>
auto function_kind(py::module_& m, const char* name,
                   bool (*matches)(py::handle, py::handle, py::handle)) {
  auto cls = record_class<T, Base>(m, name, scope_fields(), false, py::multiple_inheritance());
  def_kind_values(cls, rows(), &module_parents, matches);
  return cls;
}

// The kinds from CollectionBase on, in their order of binding: the collections, then the
// decorated and mocked function kinds.
void bind_collection_kinds(py::module_& m);

}  // namespace vessik::objects::value_kinds::detail
