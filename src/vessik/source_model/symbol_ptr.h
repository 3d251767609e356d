// The shared pointers to source symbols and module keys, for headers that only hold or name them
// (source_model/symbols.h declares the symbols).
#pragma once

#include <memory>

namespace vessik::source_model {

class SourceSymbol;
using SymbolPtr = std::shared_ptr<SourceSymbol>;
class ModuleKey;
using ModuleKeyPtr = std::shared_ptr<ModuleKey>;

}  // namespace vessik::source_model
