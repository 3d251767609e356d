/*
 * Copies the build's platform facts into Python attributes once, at module initialisation, while
 * the bound functions ask base::get_platform again at each call.
 */
#include "vessik/support/platform_info.h"

#include "vessik/base/platform.h"

namespace vessik::support::platform_info {

void init(py::module_& m) {
  m.attr("PLATFORM_WINDOWS") = base::kPlatformWindows;
  m.attr("PLATFORM_LINUX") = base::kPlatformLinux;
  m.attr("PLATFORM_BSD") = base::kPlatformBsd;
  m.attr("PLATFORM_DARWIN") = base::kPlatformDarwin;
  m.attr("PLATFORM_UNKNOWN") = base::kPlatformUnknown;

  m.def("get_platform", [] { return py::str(base::get_platform().data(), base::get_platform().size()); },
        "The platform constant of this build.");
  m.attr("__platform__") = base::get_platform();

  m.def("is_linux", [] { return base::get_platform() == base::kPlatformLinux; });
  m.def("is_bsd", [] { return base::get_platform() == base::kPlatformBsd; });
  m.def("is_darwin", [] { return base::get_platform() == base::kPlatformDarwin; });
  m.def("is_windows", [] { return base::get_platform() == base::kPlatformWindows; });

  // The separator is a single character, so it is first made into a string of length one.
  m.attr("PATH_SEPARATOR") = py::str(std::string(1, base::path_separator()));

  // The numbers come from the signal module, so they are its Signals members.
  py::object signal_module = py::module_::import("signal");
  py::list numbers;
  // The table's order is kept. Signals raises ValueError for a number that this platform's signal
  // module does not know, which would make the import fail.
  for (int number : base::signals()) numbers.append(signal_module.attr("Signals")(number));
  m.attr("signals") = numbers;
}

}  // namespace vessik::support::platform_info
