/*
 * Gathers the names of three imported modules into the command-line package, then passes the
 * package's exported names up to the engine's top package.
 */
#include "vessik/command_line/package.h"

#include "vessik/pyutil.h"

namespace vessik::command_line::package {

namespace {

// The modules whose export lists the package takes over, in this order.
constexpr const char* kUnits[] = {
    "tovarin.vessik.command_line.run_targets",
    "tovarin.vessik.command_line.launcher",
    "tovarin.vessik.command_line.commands",
};
// The commands' other names.
constexpr const char* kCommandsModule = "tovarin.vessik.command_line.commands";
constexpr const char* kMoreNames[] = {"ModuleRunCommand", "patch_pydevd_trace"};

constexpr const char* kPackage = "tovarin.vessik.command_line";

}  // namespace

void init(py::module_& m) {
  for (const char* unit_name : kUnits) star_import(m, py::module_::import(unit_name));
  py::module_ commands = py::module_::import(kCommandsModule);
  // A name missing from the commands module raises AttributeError here and ends init.
  for (const char* name : kMoreNames) m.attr(name) = commands.attr(name);
}

void export_to(py::module_& top) {
  py::module_ package = py::module_::import(kPackage);
  star_import(top, package);
  // Depends on init having set this name from kMoreNames; dropping it there makes this lookup
  // raise.
  top.attr("ModuleRunCommand") = package.attr("ModuleRunCommand");
}

}  // namespace vessik::command_line::package
