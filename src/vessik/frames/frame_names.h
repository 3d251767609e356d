// The names that the frame-reload headers injected into user code, the frame restarter and the
// debugger bridge's stack filter agree on. The restarter shows them as its class constants
// (MODE_LOCAL, SYS_NAME, INDENT, FrameMode); the stack filter recognises a frame
// that is being restarted or dropped by a true value under kModeLocal.
#pragma once

#include <string_view>

namespace vessik::frames::names {

// The frame local that selects what an injected header does. Every header holds this text as a
// string literal, so a code object is injected exactly when it is one of its constants.
inline constexpr std::string_view kModeLocal = "__qm_mode__";
// The builtins name under which the interpreter's sys module is exposed to injected code.
inline constexpr std::string_view kSysName = "__qm_sys__";
// The indentation of the memento line inside the class header's else branch.
inline constexpr std::string_view kIndent = "    ";

// The line that a header's statements are compiled on, far beyond any text's lines; the line
// table of the compiled code gives those instructions no line at all, so the header makes no
// line event and no breakpoint stops in it.
inline constexpr long kHeaderLine = 1L << 28;
// The line of the header's exit call: none, which the compiler fills in as for its own code (the
// line of the return that it follows, or of the test that jumps to the body's end), as it does
// for a function's implicit `return None`.
inline constexpr long kExitLine = -1;

// The class attribute by which a plug-in says when the frame restarter asks its function-memento
// hook: false, never (the base plug-in's, which takes none); kAtBreakpoints, only for a function
// that holds a breakpoint (the database plug-ins); a plug-in without it is asked at every
// function.
inline constexpr const char* kFunctionMementos = "function_mementos";
inline constexpr const char* kAtBreakpoints = "at breakpoints";

// The values written into the mode local.
namespace frame_mode {
inline constexpr std::string_view kRestart = "Restart";
inline constexpr std::string_view kDrop = "Drop";
inline constexpr std::string_view kStale = "Stale";
}  // namespace frame_mode

}  // namespace vessik::frames::names
