/*
 * Publishes the C++ product constants as Python attributes, most of them plain strings converted
 * by to_py. The attributes are computed once at initialisation, so a later change of the setting
 * or version behind them does not show; only the make_banner function reads the version anew at
 * each call.
 */
#include "vessik/support/product_constants.h"

#include "vessik/base/product.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/support/colors.h"

namespace vessik::support::product_constants {

namespace {

// The length is passed along, so the text needs no terminating null.
py::str to_py(std::string_view text) { return py::str(text.data(), text.size()); }

std::string current_version() {
  return py::str(py::module_::import("tovarin.__version__").attr("version"));
}

}  // namespace

void init(py::module_& m) {
  py::list versions;
  versions.append("3.11");
  m.attr("SUPPORTED_PYTHON_VERSIONS") = versions;
  // This reads the engine settings during initialisation, so they have to be available before this
  // module is imported.
  m.attr("CRASH_REPORT_DSN") = engine_settings::env().attr("crash_report_dsn");
  m.attr("PACKAGE_NAME") = to_py(base::kPackageName);
  m.attr("INTERNAL_ERROR_NOTICE") = to_py(base::kInternalErrorNotice);
  m.attr("CRITICAL_ERROR_NOTICE") = to_py(base::kCriticalErrorNotice);
  m.attr("FULL_RELOAD_NOTICE") = to_py(base::kFullReloadNotice);
  m.attr("DESYNC_ROLLBACK_NOTICE") = to_py(base::kDesyncRollbackNotice);
  m.attr("FRAME_CODE_ERROR_NOTICE") = to_py(base::kFrameCodeErrorNotice);
  m.attr("USER_ERROR_NOTICE") = to_py(base::kUserErrorNotice);
  m.attr("SAVEPOINT_OPEN_NOTICE") = to_py(base::kSavepointOpenNotice);
  m.attr("SAVEPOINT_ROLLBACK_NOTICE") = to_py(base::kSavepointRollbackNotice);
  m.attr("SAVEPOINT_COMMIT_NOTICE") = to_py(base::kSavepointCommitNotice);
  m.attr("PROGRAM_NOT_FOUND_NOTICE") = to_py(base::kProgramNotFoundNotice);
  m.attr("EXE_TARGET_NOTICE") = to_py(base::kExeTargetNotice);
  m.attr("RUN_ENV_VAR") = to_py(base::kRunEnvVar);
  m.attr("CORE_BUILTINS_ATTR") = to_py(base::kCoreBuiltinsAttr);
  py::object path = py::module_::import("pathlib").attr("Path");
  // The division runs Python's own operator on a Path, so HOME_DIR is a Path, while HOME_DIR_NAME
  // below is a plain string.
  m.attr("HOME_DIR") = path.attr("home")() / to_py(base::kHomeDirName);
  m.attr("HOME_DIR_NAME") = to_py(base::kHomeDirName);
  m.attr("CONFIG_FILE_NAME") = path(to_py(base::kConfigFileName));
  m.attr("BRAND_RGB") = py::make_tuple(base::kBrandRgb.red, base::kBrandRgb.green, base::kBrandRgb.blue);
  // A single space on a background from the 256-colour palette, followed by the reset that keeps
  // the colour from running on.
  m.attr("BRAND_BLOCK") = "\x1b[48;5;202m \x1b[0m";
  m.attr("BANNER_MARGIN") = base::kBannerMargin;
  m.def(
      "make_banner", [] { return base::make_banner(current_version()); },
      "The uncoloured banner for the product version.");
  // Coloured here once; make_banner gives the same text without colour as long as the version
  // stays the same.
  m.attr("BANNER") = colors::colorize(base::make_banner(current_version()), base::kBrandRgb);
}

}  // namespace vessik::support::product_constants
