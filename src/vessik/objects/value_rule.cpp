/*
 * Decides which values of a reloaded module follow an edit, by comparing the bindings of the old
 * and new text and following what each binding reads. changed() settles a name that one text alone
 * binds and hands a pair to binding_changed(). That passes the reads to read_changed(), which
 * returns to changed() for a name of this module or ends at the names changed elsewhere. The
 * recursion shares memo_, which keeps answers and also stops cycles, so an object serves one pair
 * of texts and one list of outside changes.
 */
#include "vessik/objects/value_rule.h"

#include <string_view>
#include <utility>

namespace vessik::objects::value_rule {

namespace {

using source_model::bindings::Binding;

// Without a dot, find() gives npos and substr() takes the whole text, so "a.b.c" and "a" both give
// "a".
std::string root_of(const std::string& dotted) { return dotted.substr(0, dotted.find('.')); }

// The chain after its first name, with its leading dot ("" for a plain name).
std::string rest_of(const std::string& dotted) {
  auto dot = dotted.find('.');
  return dot == std::string::npos ? "" : dotted.substr(dot);
}

// Matches whole dotted parts: "pkg.mod.X" starts with "pkg.mod", but "pkg.model" does not, as "e"
// follows the prefix. Equal texts give false, so changed_elsewhere() tests equality separately.
bool starts_with_part(const std::string& text, const std::string& prefix) {
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
         text[prefix.size()] == '.';
}

std::string joined(const std::string& scope, const std::string& name) {
  return scope.empty() ? name : scope + "." + name;
}

}  // namespace

std::string published_name(const std::string& full_name) {
  auto item = full_name.find(".[");
  return item == std::string::npos ? full_name : full_name.substr(0, item);
}

// Both pointers must be non-null, as the queries dereference them unchecked. The list is held by
// value: a name that changes elsewhere after construction is not seen, and memoised answers stay
// valid.
EditRule::EditRule(std::shared_ptr<const source_model::bindings::Bindings> old_text,
                   std::shared_ptr<const source_model::bindings::Bindings> new_text,
                   std::vector<std::string> changed_elsewhere)
    : old_(std::move(old_text)),
      new_(std::move(new_text)),
      elsewhere_(std::move(changed_elsewhere)) {}

bool EditRule::covers(const std::string& scope) const {
  return old_->scope(scope) || new_->scope(scope);
}

bool EditRule::keeps(const std::string& scope, const std::string& name) {
  return !changed(scope, name);
}

bool EditRule::deletes(const std::string& scope, const std::string& name) const {
  return old_->find(scope, name) && !new_->find(scope, name);
}

bool EditRule::writes(const std::string& qualified) {
  auto write_of = [&](const source_model::bindings::Bindings& text) -> const Binding* {
    const auto* module_scope = text.scope("");
    if (!module_scope) return nullptr;
    auto found = module_scope->attribute_writes.find(qualified);
    return found == module_scope->attribute_writes.end() ? nullptr : &found->second;
  };
  const Binding* after = write_of(*new_);
  if (!after) return false;
  const Binding* before = write_of(*old_);
  if (!before || !before->same_text(*after)) return true;
  // The statement stands in the module body, so its reads resolve from the module scope "".
  return after->any_read([&](const std::string& read) { return read_changed("", read); });
}

bool EditRule::changed(const std::string& scope, const std::string& name) {
  std::string memo_key = scope + "\n" + name;
  // The mark 2 goes in before any read is followed. With `A = B` and `B = A`, deciding A asks for
  // B, which asks for A again, finds 2 and gets false, so the recursion ends.
  auto [entry, fresh] = memo_.emplace(memo_key, 2);
  if (!fresh) return entry->second == 1;
  const Binding* before = old_->find(scope, name);
  const Binding* after = new_->find(scope, name);
  bool result;
  // Where the binding's reads are read: the module body for a store of the module body.
  std::string reads_in = scope;
  if (!before && !after && !scope.empty()) {
    // A class member that only a store of the module body binds (`Cls.ATTR = ...`).
    auto write_of = [&](const source_model::bindings::Bindings& text) -> const Binding* {
      const auto* module_scope = text.scope("");
      if (!module_scope) return nullptr;
      auto found = module_scope->own_attribute_writes.find(scope + "." + name);
      return found == module_scope->own_attribute_writes.end() ? nullptr : &found->second;
    };
    before = write_of(*old_);
    after = write_of(*new_);
    reads_in = "";
  }
  if (!before && !after) {
    // No statement binds it: a name of the program, or one that a star import brings.
    result = false;
    if (const auto* in = new_->scope(scope)) {
      for (const auto& module : in->star_imports) {
        // With a star import of "pkg.base", the name LIMIT is looked up as "pkg.base.LIMIT".
        if (changed_elsewhere(module + "." + name)) result = true;
      }
    }
  } else if (!before || !after) {
    result = true;
  } else {
    result = binding_changed(before, after, reads_in);
  }
  // Looked up again by key, not through `entry`: the recursion above may have inserted names and
  // rehashed the map, which invalidates iterators.
  memo_[memo_key] = result ? 1 : 0;
  return result;
}

bool EditRule::binding_changed(const Binding* before, const Binding* after,
                               const std::string& scope) {
  if (!before->same_text(*after)) return true;
  // An unchanged import statement still brings a new value when its source changed earlier in the
  // reload.
  if (!after->imported.empty() && changed_elsewhere(after->imported)) return true;
  return after->any_read([&](const std::string& read) { return read_changed(scope, read); });
}

bool EditRule::read_changed(const std::string& scope, const std::string& chain) {
  const std::string root = root_of(chain);
  // A class body reads its own names first, then the module's.
  std::string where = scope;
  const Binding* binding = new_->find(where, root);
  if (!binding && !scope.empty()) {
    where = "";
    binding = new_->find(where, root);
  }
  if (!binding) {
    // A builtin, a name of the program, or one that a star import brings.
    if (const auto* module_scope = new_->scope("")) {
      for (const auto& module : module_scope->star_imports) {
        if (changed_elsewhere(module + "." + chain)) return true;
      }
    }
    return false;
  }
  // If `m` is bound to the import "pkg.mod", the chain "m.X" is tested as "pkg.mod.X".
  if (!binding->imported.empty() && changed_elsewhere(binding->imported + rest_of(chain))) {
    return true;
  }
  if (binding->definition) {
    // A class that the chain reads a value of.
    std::string rest = rest_of(chain);
    if (rest.empty()) return false;
    return changed_here(joined(where, root), rest.substr(1));
  }
  // The answer is for the root alone: "CONFIG.size" changes when CONFIG does.
  return changed(where, root);
}

bool EditRule::changed_here(const std::string& scope, const std::string& dotted) {
  // Unlike read_changed(), this never falls back to the module scope, since an attribute read on a
  // class does not see module names.
  if (!new_->scope(scope)) return false;
  const std::string root = root_of(dotted);
  const Binding* binding = new_->find(scope, root);
  if (!binding) return false;
  if (binding->definition) {
    std::string rest = rest_of(dotted);
    if (rest.empty()) return false;
    return changed_here(joined(scope, root), rest.substr(1));
  }
  return changed(scope, root);
}

bool EditRule::changed_elsewhere(const std::string& qualified) const {
  for (const auto& name : elsewhere_) {
    // Matches both ways: a changed "pkg.mod.Cls" affects a read of "pkg.mod.Cls.attr", and a
    // changed "pkg.mod.Cls.attr" affects a read of "pkg.mod.Cls".
    if (name == qualified || starts_with_part(qualified, name) ||
        starts_with_part(name, qualified)) {
      return true;
    }
  }
  return false;
}

}  // namespace vessik::objects::value_rule
