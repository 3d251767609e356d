#include "vessik/modules/statement_plan.h"

#include <string>
#include <unordered_map>

namespace vessik::modules::statement_plan {

namespace {

using bindings::Statement;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// For each statement of `to`, the statement of `from` of the same form that it matches, or
// kNone: equal forms pair up in source order, each statement of `from` once.
std::vector<std::size_t> partners(const std::vector<Statement>& from,
                                  const std::vector<Statement>& to) {
  // Each form's statements, last first: the first one unused is at the back.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_form;
  by_form.reserve(from.size());
  for (std::size_t i = from.size(); i-- > 0;) by_form[from[i].shape->form].push_back(i);
  std::vector<std::size_t> found(to.size(), kNone);
  for (std::size_t j = 0; j < to.size(); ++j) {
    auto candidates = by_form.find(to[j].shape->form);
    if (candidates == by_form.end() || candidates->second.empty()) continue;
    found[j] = candidates->second.back();
    candidates->second.pop_back();
  }
  return found;
}

// Whether the two texts have statements of the same forms in the same order.
bool same_forms(const std::vector<Statement>& a, const std::vector<Statement>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].shape != b[i].shape && a[i].shape->form != b[i].shape->form) return false;
  }
  return true;
}

// The statement of `text` that stands at `line`: the one whose lines hold it, else the last one
// that starts before it (a line between statements, or the line of an injected header).
std::optional<std::size_t> statement_at(const std::vector<Statement>& text, long line) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i].first_line > line) break;
    found = i;
  }
  return found;
}

// The first statement of the new text that a body running `running_text` at `line` has not
// reached: the running statement's partner, or the one after the partner of the nearest
// statement before it that has one.
std::size_t first_unreached(const std::vector<Statement>& running_text,
                            const std::vector<Statement>& fresh, std::size_t running) {
  std::vector<std::size_t> in_fresh(running_text.size(), kNone);
  std::vector<std::size_t> found = partners(running_text, fresh);
  for (std::size_t j = 0; j < found.size(); ++j) {
    if (found[j] != kNone) in_fresh[found[j]] = j;
  }
  if (in_fresh[running] != kNone) return in_fresh[running];
  for (std::size_t i = running; i-- > 0;) {
    if (in_fresh[i] != kNone) return in_fresh[i] + 1;
  }
  return 0;
}

bool produces_changed_value(const Statement& statement, objects::value_rule::EditRule& rule) {
  for (const auto& name : statement.shape->names) {
    if (rule.value_changed("", name)) return true;
  }
  for (const auto& module : statement.shape->star_imports) {
    if (rule.elsewhere(module)) return true;
  }
  return false;
}

bool reads_changed_value(const std::vector<std::string>& reads,
                         objects::value_rule::EditRule& rule) {
  for (const auto& chain : reads) {
    if (rule.reads_changed("", chain)) return true;
  }
  return false;
}

// Whether a changed def of the new text can run without its decorators: the live text defines
// the same name by a def with the same decorators, which read nothing that changes.
bool runs_undecorated(const Statement& statement, const bindings::Bindings& live,
                      objects::value_rule::EditRule& rule) {
  const bindings::StatementShape& shape = *statement.shape;
  if (shape.definition != "def" || shape.names.size() != 1) return false;
  if (shape.decorators.empty() || shape.decorators == "[]") return false;
  if (reads_changed_value(shape.decorator_reads, rule)) return false;
  const std::string& name = shape.names.front();
  for (const auto& statement_before : live.statements) {
    const bindings::StatementShape& before = *statement_before.shape;
    if (before.definition == "def" && before.names.size() == 1 && before.names.front() == name &&
        before.decorators == shape.decorators) {
      return true;
    }
  }
  return false;
}

}  // namespace

Plan plan(const bindings::Bindings& live, const bindings::Bindings& fresh,
          objects::value_rule::EditRule& rule, const bindings::Bindings* running_text,
          std::optional<long> running_line, bool changed_elsewhere) {
  Plan made;
  if (!changed_elsewhere && same_forms(live.statements, fresh.statements)) {
    // The same code: every binding has its text and reads, so no value changes.
    if (running_text && running_line) {
      made.running = statement_at(running_text->statements, *running_line);
    }
    for (std::size_t j = 0; j < fresh.statements.size(); ++j) {
      if (fresh.statements[j].shape->future) continue;
      if (fresh.statements[j].first_line != live.statements[j].first_line) {
        made.moved.emplace_back(j, j);
      }
    }
    return made;
  }
  const std::vector<std::size_t> found = partners(live.statements, fresh.statements);
  std::size_t unreached = fresh.statements.size();
  if (running_text && running_line) {
    made.running = statement_at(running_text->statements, *running_line);
    if (made.running) {
      unreached = first_unreached(running_text->statements, fresh.statements, *made.running);
    }
  }
  for (std::size_t j = 0; j < fresh.statements.size(); ++j) {
    const Statement& statement = fresh.statements[j];
    const bool edited = found[j] == kNone;
    if (statement.shape->future) continue;
    if (!edited && !produces_changed_value(statement, rule) &&
        !reads_changed_value(statement.shape->reads, rule)) {
      // Kept as it ran; a statement that only moved gives its functions their new lines.
      if (statement.first_line != live.statements[found[j]].first_line) {
        made.moved.emplace_back(found[j], j);
      }
      continue;
    }
    if (j >= unreached) {
      if (edited) made.held_back.push_back(j);
      continue;
    }
    made.run.push_back(j);
    if (edited && runs_undecorated(statement, live, rule)) made.undecorated.push_back(j);
  }
  return made;
}

}  // namespace vessik::modules::statement_plan
