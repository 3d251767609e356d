#include "vessik/support/product_constants.h"

#include "vessik/environ/environ.h"

namespace vessik::support::product_constants {

namespace {

constexpr std::string_view kBarCharacter = "\u25a0";  // ■

std::size_t code_points(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

py::str to_py(std::string_view text) { return py::str(text.data(), text.size()); }

std::string current_version() {
  return py::str(py::module_::import("tovarin.__version__").attr("version"));
}

}  // namespace

std::string make_banner(std::string_view version, int margin) {
  std::string line = "Tovarin " + std::string(version);
  std::string bar;
  for (std::size_t i = 0, n = code_points(line) + 2 * margin; i < n; ++i) bar += kBarCharacter;
  std::string text = "\n" + bar + "\n" + std::string(margin, ' ') + line + "\n" + bar + "\n";
  return std::string(strip(text));
}

void init(py::module_& m) {
  py::list versions;
  versions.append("3.11");
  m.attr("SUPPORTED_PYTHON_VERSIONS") = versions;
  m.attr("CRASH_REPORT_DSN") = environ::env().attr("crash_report_dsn");
  m.attr("PACKAGE_NAME") = to_py(kPackageName);
  m.attr("INTERNAL_ERROR_NOTICE") = to_py(kInternalErrorNotice);
  m.attr("CRITICAL_ERROR_NOTICE") = to_py(kCriticalErrorNotice);
  m.attr("FULL_RELOAD_NOTICE") = to_py(kFullReloadNotice);
  m.attr("DESYNC_ROLLBACK_NOTICE") = to_py(kDesyncRollbackNotice);
  m.attr("FRAME_CODE_ERROR_NOTICE") = to_py(kFrameCodeErrorNotice);
  m.attr("USER_ERROR_NOTICE") = to_py(kUserErrorNotice);
  m.attr("PROGRAM_NOT_FOUND_NOTICE") = to_py(kProgramNotFoundNotice);
  m.attr("EXE_TARGET_NOTICE") = to_py(kExeTargetNotice);
  m.attr("RUN_ENV_VAR") = to_py(kRunEnvVar);
  m.attr("CORE_BUILTINS_ATTR") = to_py(kCoreBuiltinsAttr);
  py::object path = py::module_::import("pathlib").attr("Path");
  m.attr("HOME_DIR") = path.attr("home")() / to_py(kHomeDirName);
  m.attr("HOME_DIR_NAME") = to_py(kHomeDirName);
  m.attr("CONFIG_FILE_NAME") = path(to_py(kConfigFileName));
  m.attr("BRAND_RGB") = py::make_tuple(kBrandRgb.red, kBrandRgb.green, kBrandRgb.blue);
  m.attr("BRAND_BLOCK") = "\x1b[48;5;202m \x1b[0m";
  m.attr("BANNER_MARGIN") = kBannerMargin;
  m.def(
      "make_banner", [] { return make_banner(current_version()); },
      "The uncoloured banner for the product version.");
  m.attr("BANNER") = colors::colorize(make_banner(current_version()), kBrandRgb);
}

}  // namespace vessik::support::product_constants
