// The platform this build is for, the separator of path components in display texts and the
// signals of the platform's table. Their Python view is the module
// tovarin.vessik.support.platform_info.
#pragma once

#include <string_view>
#include <vector>

namespace vessik::base {

inline constexpr std::string_view kPlatformWindows = "windows";
inline constexpr std::string_view kPlatformLinux = "linux";
inline constexpr std::string_view kPlatformBsd = "bsd";
inline constexpr std::string_view kPlatformDarwin = "darwin";
inline constexpr std::string_view kPlatformUnknown = "unknown";

// The platform constant of this build.
std::string_view get_platform();
// The separator the engine puts between path components in its display texts.
char path_separator();
// The signal numbers of the platform's signal table, in the table's order.
const std::vector<int>& signals();

}  // namespace vessik::base
