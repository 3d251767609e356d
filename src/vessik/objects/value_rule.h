// The rule for values of modules and classes (part of the kind_support module, C++ only).
//
// A reload changes what the edit changed and keeps the program's state. A value of the module
// (or of a class body) is compared with the new text's value, and so updated, only when the
// statements that produce it changed since the module was last loaded or reloaded, or when a
// value they read did: a value of the same text whose producers changed, or a name of another
// module that an earlier update of this reload changed (so `from a import X` and `B = a.X * 2`
// follow a changed `a.X`). Otherwise the live value stays as the program left it, whatever the
// new text's run made of it: counters, registries, caches, singletons and classes made by calls
// keep their state and identity. Definitions (def and class statements) are not values: they
// are patched in place by their kinds, and an edit of one changes no value that holds it.
//
// A name that the new text's run lacks is deleted only when the old text bound it and the new
// one does not; a name that the program added at run time is never deleted.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vessik/source_model/bindings.h"

namespace vessik::objects::value_rule {

class EditRule {
 public:
  // The bindings of the old and the new text of a module, and the names that other modules
  // changed earlier in this reload (dotted, "pkg.mod.X", "pkg.mod.Class.attr").
  EditRule(std::shared_ptr<const source_model::bindings::Bindings> old_text,
           std::shared_ptr<const source_model::bindings::Bindings> new_text,
           std::vector<std::string> changed_elsewhere);

  // Whether the rule speaks for the scope: the module ("") or a class body that either text has.
  bool covers(const std::string& scope) const;
  // Whether the value under `name` in the scope stays as it is: the edit changed neither its
  // producers nor anything they read.
  bool keeps(const std::string& scope, const std::string& name);
  // Whether a name that the new tree lacks is to be deleted.
  bool deletes(const std::string& scope, const std::string& name) const;
  // Whether a store into the attribute `qualified` of another module ("pkg.mod.ATTR") that the
  // new text's run made is one the edit asks for (its statement is new or changed).
  bool writes(const std::string& qualified);
  // Whether the value under `name` in the scope changes: its producers changed, or a value they
  // read did (a definition's name changes no value).
  bool value_changed(const std::string& scope, const std::string& name) {
    return changed(scope, name);
  }
  // Whether the dotted name `chain`, read in the scope, reads a value that changes.
  bool reads_changed(const std::string& scope, const std::string& chain) {
    return read_changed(scope, chain);
  }
  // Whether a name of another module ("pkg.mod.X") changed earlier in this reload.
  bool elsewhere(const std::string& qualified) const { return changed_elsewhere(qualified); }

 private:
  bool changed(const std::string& scope, const std::string& name);
  bool binding_changed(const source_model::bindings::Binding* before,
                       const source_model::bindings::Binding* after, const std::string& scope);
  bool read_changed(const std::string& scope, const std::string& chain);
  bool changed_here(const std::string& scope, const std::string& dotted);
  bool changed_elsewhere(const std::string& qualified) const;

  std::shared_ptr<const source_model::bindings::Bindings> old_;
  std::shared_ptr<const source_model::bindings::Bindings> new_;
  std::vector<std::string> elsewhere_;
  // scope + "\n" + name -> 0 unchanged, 1 changed, 2 being decided (a cycle counts as unchanged)
  std::unordered_map<std::string, int> memo_;
};

// The name a changed node publishes for later updates: its full name up to its first item
// ("pkg.REGISTRY.['k']" publishes "pkg.REGISTRY").
std::string published_name(const std::string& full_name);

}  // namespace vessik::objects::value_rule
