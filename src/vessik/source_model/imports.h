// tovarin.vessik.source_model.imports: import statements and the imported names that link a
// file's symbol table to the tables of the files it imports from.
//
// `import m` enters a symbol for the module into the file's key; `from m import x` makes one
// Imported node per name, which, when built, copies the named symbol (every exported symbol for
// a star import) from m's table when m is a parsed file (processing m first when needed), or
// enters a foreign key that only names the import. An import that closes a cycle of files being
// processed on the same thread is linked like an import of an unknown module.
#pragma once

#include <pybind11/pybind11.h>

#include "vessik/source_model/nodes.h"

namespace vessik::source_model {

class SourceImport : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "Import"; }
  void create_children() override;
};

class SourceImportFrom : public SyntaxNode {
 public:
  using SyntaxNode::SyntaxNode;
  const char* kind_name() const override { return "ImportFrom"; }
  void post_init() override;
  void create_children() override;

  std::string source_module;  // the module imported from, relative levels resolved
};

// One name of a `from ... import` statement; its parent is the file.
class Imported : public NamedNode {
 public:
  Imported(const std::shared_ptr<SourceModule>& module, const NodePtr& parent,
           std::string source_module, std::string imported_name, std::string asname,
           std::int64_t line);
  const char* kind_name() const override { return "Imported"; }
  void make_key() override;
  // The as name, else the imported name.
  const std::string& bound_name() const { return asname.empty() ? imported_name : asname; }

  std::string source_module;
  std::string imported_name;  // "*" for a star import
  std::string asname;
  std::int64_t line;

 private:
  // A key that only names the import, as for a module that is no parsed file.
  void make_foreign_key();
};

namespace imports {
void init(py::module_& m);
}

}  // namespace vessik::source_model
