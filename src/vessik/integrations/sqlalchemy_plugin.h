// tovarin.vessik.integrations.sqlalchemy_plugin: `SqlalchemyPlugin`, created when the program
// loads SQLAlchemy. Its database savepoints around restarted frames come with the savepoint
// mementos; until then it keeps the base's empty hooks.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::integrations::sqlalchemy_plugin {

namespace py = pybind11;

void init(py::module_& m);

}  // namespace vessik::integrations::sqlalchemy_plugin
