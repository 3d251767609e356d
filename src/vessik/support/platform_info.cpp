#include "vessik/support/platform_info.h"

#include <csignal>

namespace vessik::support::platform_info {

std::string_view get_platform() {
#if defined(__linux__)
  return kPlatformLinux;
#elif defined(__APPLE__)
  return kPlatformDarwin;
#elif defined(_WIN32)
  return kPlatformWindows;
#elif defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
  return kPlatformBsd;
#else
  return kPlatformUnknown;
#endif
}

char path_separator() { return get_platform() == kPlatformWindows ? '\\' : '/'; }

const std::vector<int>& signals() {
  static const std::vector<int> table = [] {
    const auto platform = get_platform();
#if defined(__linux__)
    if (platform == kPlatformLinux) {
      return std::vector<int>{SIGRTMIN, SIGHUP,  SIGQUIT, SIGILL,  SIGINT,
                              SIGTRAP,  SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1,
                              SIGSEGV,  SIGUSR2, SIGPIPE, SIGALRM, SIGTERM};
    }
#elif defined(__APPLE__)
    if (platform == kPlatformDarwin) {
      return std::vector<int>{SIGHUP,  SIGQUIT, SIGILL,  SIGINT,  SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM};
    }
#elif defined(_WIN32)
    if (platform == kPlatformWindows) {
      return std::vector<int>{SIGILL, SIGINT, SIGABRT, SIGFPE, SIGSEGV, SIGTERM};
    }
#endif
    (void)platform;
    return std::vector<int>{};
  }();
  return table;
}

void init(py::module_& m) {
  m.attr("PLATFORM_WINDOWS") = kPlatformWindows;
  m.attr("PLATFORM_LINUX") = kPlatformLinux;
  m.attr("PLATFORM_BSD") = kPlatformBsd;
  m.attr("PLATFORM_DARWIN") = kPlatformDarwin;
  m.attr("PLATFORM_UNKNOWN") = kPlatformUnknown;

  m.def("get_platform", [] { return py::str(get_platform().data(), get_platform().size()); },
        "The platform constant of this build.");
  m.attr("__platform__") = get_platform();

  m.def("is_linux", [] { return get_platform() == kPlatformLinux; });
  m.def("is_bsd", [] { return get_platform() == kPlatformBsd; });
  m.def("is_darwin", [] { return get_platform() == kPlatformDarwin; });
  m.def("is_windows", [] { return get_platform() == kPlatformWindows; });

  m.attr("PATH_SEPARATOR") = py::str(std::string(1, path_separator()));

  // The numbers come from the signal module, so they are its Signals members.
  py::object signal_module = py::module_::import("signal");
  py::list numbers;
  for (int number : signals()) numbers.append(signal_module.attr("Signals")(number));
  m.attr("signals") = numbers;
}

}  // namespace vessik::support::platform_info
