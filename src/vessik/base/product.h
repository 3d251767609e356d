// The values that name the product and fix its conventions, the notices shown on error and exit
// paths, and the start-up banner's text. Their Python view is the module
// tovarin.vessik.support.product_constants.
#pragma once

#include <string>
#include <string_view>

namespace vessik::base {

// A 24-bit terminal colour.
struct Rgb {
  int red;
  int green;
  int blue;
};

inline constexpr std::string_view kPackageName = "tovarin";
inline constexpr std::string_view kRunEnvVar = "QM_RUN";
// The descriptor on which the engine in a supervised child asks the supervisor for a full reload.
inline constexpr std::string_view kFullReloadChannelEnvVar = "QM_FULLRELOADFD";
inline constexpr std::string_view kCoreBuiltinsAttr = "__qm_core__";
inline constexpr std::string_view kHomeDirName = ".tovarin";
inline constexpr std::string_view kConfigFileName = "tovarin_config.py";
inline constexpr Rgb kBrandRgb{255, 114, 0};
inline constexpr int kBannerMargin = 0;
// The exit code of a program that ends for a full reload: its supervisor starts it again.
inline constexpr int kFullReloadExitCode = 3;

inline constexpr std::string_view kInternalErrorNotice =
    "tovarin: an internal error stopped this step; your program keeps running.";
inline constexpr std::string_view kCriticalErrorNotice =
    "tovarin: a critical internal error occurred; the program has to stop.";
inline constexpr std::string_view kFullReloadNotice =
    "tovarin: the changes cannot be applied in place; the program ends for a full reload.";
inline constexpr std::string_view kDesyncRollbackNotice =
    "tovarin: a change that cannot be made to the running program is not applied, and the "
    "program keeps its code; set QM_FULLRELOADONDESYNC=True to have it started afresh on such "
    "a change.";
inline constexpr std::string_view kFrameCodeErrorNotice =
    "tovarin: the new code raised the exception above; the restarted code waits at its first "
    "line until the next save.";
// A running frame cannot go back to its start: "{frame}" names its function, file and line,
// "{reason}" says why.
inline constexpr std::string_view kFrameRestartRefusedNotice =
    "tovarin: {frame} cannot restart: {reason}. The save was rolled back and the program keeps "
    "its old code; save again once the thread has left that frame.";
// A database memento's step failed: "{function}" is the user's function, "{error}" the error.
inline constexpr std::string_view kSavepointOpenNotice =
    "tovarin: no database savepoint for {function} ({error}); restarting it in the debugger will "
    "not undo its database work.";
inline constexpr std::string_view kSavepointRollbackNotice =
    "tovarin: the database work of {function} could not be rolled back ({error}); the restarted "
    "code runs on the data as that run left it.";
inline constexpr std::string_view kSavepointCommitNotice =
    "tovarin: the database work of {function} could not be committed ({error}).";
// A generator or coroutine that holds a breakpoint gets no database memento: "{function}" is the
// user's function.
inline constexpr std::string_view kNoMementoNotice =
    "tovarin: {function} is a generator or coroutine, whose end cannot be relied on: its "
    "database work runs without a savepoint, as without the debugger.";
inline constexpr std::string_view kUserErrorNotice =
    "tovarin: your program raised the exception above.";
inline constexpr std::string_view kProgramNotFoundNotice =
    "tovarin: the program to run was not found: give a .py file, a module with -m, or a "
    "program on PATH.";
inline constexpr std::string_view kExeTargetNotice =
    "tovarin runs Python programs: give the .py file or the module, not an executable.";

// The uncoloured three-line banner for a version text (UTF-8).
std::string make_banner(std::string_view version, int margin = kBannerMargin);

}  // namespace vessik::base
