// tovarin.vessik.support.product_constants: the values that name the product and fix its
// conventions, the start-up banner and the notices shown on error and exit paths.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "vessik/support/colors.h"

namespace vessik::support::product_constants {

namespace py = pybind11;

inline constexpr std::string_view kPackageName = "tovarin";
inline constexpr std::string_view kRunEnvVar = "QM_RUN";
inline constexpr std::string_view kCoreBuiltinsAttr = "__qm_core__";
inline constexpr std::string_view kHomeDirName = ".tovarin";
inline constexpr std::string_view kConfigFileName = "tovarin_config.py";
inline constexpr colors::Rgb kBrandRgb{255, 114, 0};
inline constexpr int kBannerMargin = 0;

inline constexpr std::string_view kInternalErrorNotice =
    "tovarin: an internal error stopped this step; your program keeps running.";
inline constexpr std::string_view kCriticalErrorNotice =
    "tovarin: a critical internal error occurred; the program has to stop.";
inline constexpr std::string_view kFullReloadNotice =
    "tovarin: the changes cannot be applied in place; the program ends for a full reload.";
inline constexpr std::string_view kDesyncRollbackNotice =
    "tovarin: changes that cannot be applied together were rolled back; save the files again "
    "to reload them.";
inline constexpr std::string_view kFrameCodeErrorNotice =
    "tovarin: the new code raised the exception above; the restarted code waits at its first "
    "line until the next save.";
inline constexpr std::string_view kUserErrorNotice =
    "tovarin: your program raised the exception above.";
inline constexpr std::string_view kProgramNotFoundNotice =
    "tovarin: the program to run was not found: give a .py file, a module with -m, or a "
    "program on PATH.";
inline constexpr std::string_view kExeTargetNotice =
    "tovarin runs Python programs: give the .py file or the module, not an executable.";

// The uncoloured three-line banner for a version text (UTF-8).
std::string make_banner(std::string_view version, int margin = kBannerMargin);

void init(py::module_& m);

}  // namespace vessik::support::product_constants
