#include "vessik/diagnostics/debug_switches.h"

namespace vessik::diagnostics {

DebugSwitches debug_switches() { return DebugSwitches{}; }

}  // namespace vessik::diagnostics
