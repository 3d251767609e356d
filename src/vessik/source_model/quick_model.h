// The source model of a reload's new text made from the live version's (part of the source_file
// module, C++ only): the new text is split into its top-level statements
// (source_model/statement_split.h); a statement whose text the live version has too takes the
// live keys and bindings of that statement (on its new lines), and only the other statements are
// parsed and modelled. A kept statement at its old lines shares the live version's keys (the
// new key becomes their parent, and their spans move onto the new text's lines, which hold the
// same text there); one that moved gets copies. The result is the model that a parse of the whole
// text gives: the same key tree, exports, imports, used names and bindings.
//
// The quick path is taken only where it can prove that: the live key's model was made in this
// process (by the import or a reload, not taken from the cache), and nothing changed since in
// it or in the other files' keys that it read (SourceRegistry::still_current); the split of the
// live text matches its parsed statements line for line; each changed statement parses alone into
// one def, class or assignment on its own lines and imports nothing; no `__all__`; a future import
// comes before every change; the changed statements' keys take no name of the kept ones, and a name
// that the edit adds or removes is not used by a kept statement. Otherwise it gives nothing, and
// the caller models the whole text (which also reports a syntax error with its line).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vessik/source_model/bindings.h"
#include "vessik/source_model/source_file.h"
#include "vessik/source_model/statement_split.h"

namespace vessik::source_model::quick_model {

struct Result {
  // The new text's model; its key holds the whole text's keys and bindings, and is registered.
  std::shared_ptr<SourceModule> file;
  // The new text's statements and, for those parsed, their syntax nodes (null for the others).
  std::vector<statement_split::Segment> segments;
  std::vector<py::object> nodes;
};

// The new text's model from the read waiting for `path` (a PreparedRead, taken here), built on
// `live` (the live version's key) and `live_bindings` (which the new key shares when every
// statement kept its text and its lines); none when the quick path cannot prove its result,
// and then `retry` holds the read for the whole-text path.
std::optional<Result> build(const ModuleKeyPtr& live,
                            const std::shared_ptr<const bindings::Bindings>& live_made,
                            const std::string& path, const std::string& module_name,
                            const std::shared_ptr<SourceRegistry>& registry,
                            std::optional<support::disk_cache::FileSnapshot>& retry);

// Takes back the keys that `key` lent to a model built on it (their parent and the lines of
// their spans), for a rollback that makes `key` live again. Nothing when it lent none.
void reclaim(ModuleKey& key);

// Builds again the key tree of `key`, made hollow since (ModuleKey::make_hollow), from the key's
// own text: a model of the whole text, which registers nothing and reads no cache, whose
// children and exports go back into `key` (its other fields stayed). Nothing for a key that is
// not hollow.
void refill(ModuleKey& key, const std::string& module_name,
            const std::shared_ptr<SourceRegistry>& registry);

// Resolves the Python objects it uses (part of the source_file module's initialisation).
void init();

// The syntax node of one statement of a text (its lines, parsed alone at their place).
py::object parse_statement(const Lines& lines, const statement_split::Segment& segment,
                           const std::string& path);

// Everything a model holds, as text: the key tree with every span field, the exports in order,
// the imports and used names, and the bindings (made from the key's text when it has none yet).
// Two models of one text are the same model exactly when their descriptions are equal.
std::string describe_model(const ModuleKey& key);

}  // namespace vessik::source_model::quick_model
