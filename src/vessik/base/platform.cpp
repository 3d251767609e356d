/*
 * Fixes the platform at compile time through the preprocessor and derives from it the path
 * separator and the signal table, which stays empty on a BSD or unknown build.
 */
#include "vessik/base/platform.h"

#include <csignal>

namespace vessik::base {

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
  // Built by the first call and kept for the process, so the returned reference stays valid.
  static const std::vector<int> table = [] {
    const auto platform = get_platform();
#if defined(__linux__)
    if (platform == kPlatformLinux) {
      // SIGRTMIN need not be a compile-time constant (glibc makes it a function call), which a
      // table filled at run time allows.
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

}  // namespace vessik::base
