// Which statements of a module's new text a reload runs (part of the sandbox module, C++ only).
//
// A reload runs only what the edit changed: the statements of the new text that no statement of
// the live text matches (by their form, without positions or comments), the statements that
// produce a value the edit changes (so that value is made as a whole), and those that read a
// value the reload changes (the value rule's producers and readers say which). Everything else
// is never executed again: unchanged loops, server starts, prints and registrations stay as they
// ran. A def whose only change is in its body or defaults runs without its decorators, which
// are unchanged statements of their own kind: its new code goes into the live function that the
// decorators wrapped, and nothing the decorators registered runs twice.
//
// A module body that a thread is still running (a script's loop at top level) has not reached
// the statements from the running one on: they are never run by the reload, and the changed ones
// among them are held back (they take effect when the program starts again).
//
// A statement that the edit only moved keeps its objects; the plan names it, so that the live
// functions it made get their new line numbers.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "vessik/objects/value_rule.h"
#include "vessik/source_model/bindings.h"

namespace vessik::modules::statement_plan {

namespace bindings = source_model::bindings;

struct Plan {
  // Indices of the new text's statements to run, in source order.
  std::vector<std::size_t> run;
  // Of those, the defs that run without their decorators (their code goes into the live
  // function the decorators wrapped).
  std::vector<std::size_t> undecorated;
  // Matched statements that moved: (index in the live text, index in the new text).
  std::vector<std::pair<std::size_t, std::size_t>> moved;
  // Changed statements of the new text that a running module body has not reached.
  std::vector<std::size_t> held_back;
  // The running statement of the body (an index into `running_text`'s statements), when a
  // thread runs the module's body.
  std::optional<std::size_t> running;
  // Whether nothing changed at all (every statement matched, nothing to run).
  bool unchanged() const { return run.empty() && held_back.empty(); }
};

// The plan for the new text against the live one, under the edit's value rule. `running_text`
// is the text whose module code a thread is running, and `running_line` the line it stands at
// (none when no thread runs the body). `changed_elsewhere` tells whether this reload changed
// values of other modules before this one: when it did not and the new text's statements have
// the live ones' forms in the same order (a comment-only save, lines that only moved), no value
// can differ, and the plan only names the statements that moved.
Plan plan(const bindings::Bindings& live, const bindings::Bindings& fresh,
          objects::value_rule::EditRule& rule, const bindings::Bindings* running_text,
          std::optional<long> running_line, bool changed_elsewhere);

}  // namespace vessik::modules::statement_plan
