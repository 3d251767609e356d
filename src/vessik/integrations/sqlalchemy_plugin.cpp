#include "vessik/integrations/sqlalchemy_plugin.h"

#include "vessik/integrations/plugin.h"
#include "vessik/pyclass.h"

namespace vessik::integrations::sqlalchemy_plugin {

void init(py::module_& m) {
  PyClass cls(m, "SqlalchemyPlugin", py::make_tuple(plugin::plugin_class()));
  cls.doc("The SQLAlchemy plug-in.").attr("name", py::str("Sqlalchemy"));
  build_plugin_class(cls);
}

}  // namespace vessik::integrations::sqlalchemy_plugin
