// Engine modules that initialise on first use (see module_map.cpp). A module of such a group is in
// sys.modules from the engine's import on, but its init runs, with the rest of its group, only
// when something first reads one of its names from Python or calls one of the accessors below
// from C++. The accessors of a module's state call them; the module map defines them.
#pragma once

#include <string_view>

namespace vessik::base {

// Initialises the engine module `dotted_name` ("tovarin.vessik.debugger.bridge") with its group
// unless that has happened or is under way on this thread. An init's error propagates, and the
// next use tries again.
void initialise_engine_module(std::string_view dotted_name);

// Whether the engine module's init has run to its end.
bool engine_module_ready(std::string_view dotted_name);

}  // namespace vessik::base
