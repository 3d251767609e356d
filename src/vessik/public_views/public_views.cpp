#include "vessik/public_views/public_views.h"

#include <string>
#include <string_view>

#include "vessik/base/engine_modules.h"
#include "vessik/base/engine_state.h"
#include "vessik/pyutil.h"

namespace vessik::public_views {

namespace detail {

State& state() { return base::engine_state<State>(); }

// "fullname: [namespace.]ClassName"
py::str object_repr(py::handle self) {
  py::object namespace_ = self.attr("namespace");
  py::object prefix = truthy(namespace_) ? namespace_ + py::str(".") : py::str("");
  py::object class_name = py::type::of(self).attr("__name__");
  return py::str("{}: {}{}")
      .format(format_text(self.attr("fullname")), format_text(prefix), format_text(class_name));
}

// "Name [namespace]ClassName: fullname" of the view in `obj`.
py::str action_repr(py::handle self) {
  py::object obj = self.attr("obj");
  return py::str("{} {}{}: {}")
      .format(format_text(self.attr("name")), format_text(obj.attr("namespace")),
              format_text(py::type::of(obj).attr("__name__")), format_text(obj.attr("fullname")));
}

}  // namespace detail

py::handle kind(const char* name) {
  auto& kinds = detail::state().kinds;
  // The module initialises on first use: the first reader of a kind runs its init.
  if (kinds.empty()) base::initialise_engine_module("tovarin.vessik.public");
  auto it = kinds.find(std::string_view(name));
  if (it == kinds.end()) raise_error(PyExc_IndexError, std::string("no public kind ") + name);
  return it->second;
}

}  // namespace vessik::public_views
