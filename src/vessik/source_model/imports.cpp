/*
 * Links a file's symbol table to the modules it imports. A plain import puts its symbols straight
 * into the file's module key, whereas a from-import first settles its absolute module name and
 * then makes one Imported node for each alias. When such a node makes its key, it copies symbols
 * from the other file's table, processing that file first if it is not fully built, or falls back
 * to a foreign key. The importing file's module key must exist before either kind links anything,
 * and the names used are added to the file's import list along the way.
 */
#include "vessik/source_model/imports.h"

#include "vessik/pyutil.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/source_model/registry.h"
#include "vessik/source_model/source_file.h"

namespace vessik::source_model {

namespace {

// An alias without `as` has None as its asname, and `from . import x` has None as its module.
std::string text_or_empty(py::handle value) {
  return value.is_none() ? std::string() : utf8_text(value);
}

// `.pkg.mod.` becomes `pkg.mod` with the inner dot kept; a name made of dots alone becomes empty.
std::string strip_dots(const std::string& name) {
  auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return "";
  return name.substr(first, name.find_last_not_of('.') - first + 1);
}

// Sets just the line of the import statement; the line list is shared, not copied.
SpanPtr span_at(const LinesPtr& lines, std::int64_t line) {
  auto span = std::make_shared<SourceSpanBase>(lines);
  span->first_line = line;
  return span;
}

}  // namespace

void SourceImport::create_children() {
  auto file = module();
  auto table = file->module_key();
  if (!table) check_failed("an import built before its file's key exists");
  const auto line = ast_node.attr("lineno").cast<std::int64_t>();
  for (py::handle alias : ast_node.attr("names")) {
    std::string imported = utf8_text(alias.attr("name"));
    std::string asname = text_or_empty(alias.attr("asname"));
    // The last part is the bound name: `import pkg.mod` gives `mod`, and `import pkg.mod as m`
    // gives `m`.
    std::string bound = support::runtime_utils::split_dotted(asname.empty() ? imported : asname).back();
    if (auto found = file->read_key_for_module(imported)) {
      auto copy = found->copy_into(table, line, kind_name());
      // The copy goes by the name the statement binds, so that uses of `m.f` after
      // `import pkg.mod as m` find it.
      copy->name = bound;
      table->add_child(copy);
    } else {
      auto up = parent();
      if (!up) check_failed("an import statement without parent");
      // No module key was found, so the new key takes the bound name and, as its full name, the
      // dotted path from the statement.
      table->add_child(file->new_key(bound, imported, span_at(up->span->lines, line), kind_name()));
    }
  }
}

void SourceImportFrom::post_init() {
  SyntaxNode::post_init();
  source_module = text_or_empty(ast_node.attr("module"));
  auto level = ast_node.attr("level");
  // The level counts the leading dots of a relative import; for None or 0 the module name is
  // already absolute.
  if (!level.is_none() && level.cast<std::int64_t>() != 0) {
    // If the level resolves to `pkg`, `from .mod import x` gives `pkg.mod`. For `from . import x`
    // the joined text is `pkg.`, and stripping removes the dot left over; an empty resolved
    // package would leave one in front instead.
    source_module =
        strip_dots(module()->resolve_relative(level.cast<std::int64_t>()) + "." + source_module);
  }
}

// Reads source_module, so post_init has to finish first. The Imported nodes are added to this
// statement's children although the file is their parent.
void SourceImportFrom::create_children() {
  auto file = module();
  const auto line = ast_node.attr("lineno").cast<std::int64_t>();
  for (py::handle alias : ast_node.attr("names")) {
    add_child(make_node<Imported>(file, file, source_module, utf8_text(alias.attr("name")),
                                  text_or_empty(alias.attr("asname")), line));
  }
}

Imported::Imported(const std::shared_ptr<SourceModule>& module, const NodePtr& parent,
                   std::string source_module, std::string imported_name, std::string asname,
                   std::int64_t line)
    : NamedNode(module, parent),
      source_module(std::move(source_module)),
      imported_name(std::move(imported_name)),
      asname(std::move(asname)),
      line(line) {}

void Imported::make_foreign_key() {
  // A star import names nothing that could be keyed, so the node is left without a key.
  if (bound_name() == "*") return;
  auto up = parent();
  if (!up) check_failed("an imported name without parent");
  key = module()->new_key(bound_name(), source_module + "." + bound_name(),
                          span_at(up->span->lines, line), std::string(kForeigner));
  // The importer still uses the name: a module parsed later (the main module imports before it
  // runs) finds it among the importers when that name changes.
  if (!imported_name.empty() && source_module != "__future__") {
    module()->add_import(source_module + "." + imported_name);
  }
}

// Linked symbols go directly into the importing file's module key; the node's own key is set in
// the foreign case alone.
void Imported::make_key() {
  auto file = module();
  auto found = file->read_module_for_name(source_module);
  // A file that this thread is still working on cannot be linked yet: this import closes a
  // cycle, and the name is keyed as for a module that is no parsed file.
  if (!found || found->on_this_threads_chain()) return make_foreign_key();
  // Has to follow the check above: processing a file already in progress on this thread would
  // enter the cycle again. The exports and symbols read below need the finished table.
  if (!found->is_fully_built()) found->process();
  auto table = file->read_key_for_module(found->module_name);
  if (!table) check_failed("a parsed file without a module key");
  auto importer = file->module_key();
  if (imported_name == "*") {
    for (const auto& [export_name, symbol] : table->exports) {
      auto copy = symbol->copy_into(importer, line, std::string(kForeigner));
      importer->add_child(copy);
      // Several exports come from one module, but its name is listed once. A module without
      // exports is not listed.
      if (std::find(importer->used_names.begin(), importer->used_names.end(), found->module_name) ==
          importer->used_names.end()) {
        importer->used_names.push_back(found->module_name);
      }
      if (copy->original_full_name.empty()) check_failed("a linked symbol without full name");
      file->add_import(copy->original_full_name);
    }
    return;
  }
  auto symbol = table->lookup(imported_name);
  // A name that the parsed file does not define gets neither a key nor an import entry.
  if (!symbol) return;
  auto copy = symbol->copy_into(importer, line, std::string(kForeigner));
  // Renamed before add_child, which compares names with those already in the table. For `from m
  // import x as y` the symbol is entered as `y`, while its original full name goes to the import
  // list.
  copy->name = bound_name();
  importer->add_child(copy);
  if (copy->original_full_name.empty()) check_failed("a linked symbol without full name");
  file->add_import(copy->original_full_name);
}

void imports::init(py::module_& m) {
  // A second initialisation puts the classes bound the first time into the new module.
  if (restore_bound_classes(m)) return;
  bind_kind<SourceImport, SyntaxNode>(m, "SourceImport", "Import", {"Import"})
      .def_property_readonly("names", [](const SourceImport& n) { return n.ast_node.attr("names"); });
  bind_kind<SourceImportFrom, SyntaxNode>(m, "SourceImportFrom", "ImportFrom", {"ImportFrom"})
      .def_readonly("source_module", &SourceImportFrom::source_module)
      .def_property_readonly("names", [](const SourceImportFrom& n) { return n.ast_node.attr("names"); });
  // Bound without an ast class name, because these nodes are made from the aliases of a
  // from-import rather than from an ast node of their own.
  bind_kind<Imported, NamedNode>(m, "Imported", "Imported", {})
      .def_readonly("source_module", &Imported::source_module)
      .def_readonly("imported_name", &Imported::imported_name)
      .def_readonly("asname", &Imported::asname)
      .def_property_readonly("bound_name", &Imported::bound_name)
      .def_readonly("line", &Imported::line)
      .def("__eq__",
           [](const Imported& a, py::handle b) {
             if (!py::isinstance<Imported>(b)) return false;
             const auto& other = b.cast<const Imported&>();
             // The line is left out here and in the hash, so the same import on two lines compares
             // equal and hashes alike. The two must go on using the same three fields.
             return a.source_module == other.source_module && a.imported_name == other.imported_name &&
                    a.asname == other.asname;
           })
      .def("__hash__", [](const Imported& n) {
        return py::hash(py::make_tuple(n.source_module, n.imported_name, n.asname));
      });
}

}  // namespace vessik::source_model
