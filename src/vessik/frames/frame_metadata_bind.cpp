// The Python classes of tovarin.vessik.frames.frame_metadata.
#include "vessik/frames/frame_metadata.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vessik/frames/injection.h"
#include "vessik/objects/records.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/code_tree.h"
#include "vessik/support/disk_cache.h"

namespace vessik::frames::frame_metadata {

namespace {

using detail::state;

// Wraps a callable so that, once it sits in a class namespace, attribute access on an instance
// binds self as its first argument. py::is_method brings this about, since a bare built-in
// function in a class body does not bind. The classes that take these functions do not exist yet,
// so the module stands in as the scope.
template <typename Func>
py::object method(py::module_& m, const char* name, Func&& f) {
  return py::cpp_function(std::forward<Func>(f), py::name(name), py::is_method(m));
}

// Python passes the class as first positional argument, so Func takes cls first and the function
// is not marked as a method. PyClassMethod_New returns a new reference, hence the steal.
template <typename Func>
py::object class_method(py::module_& m, const char* name, Func&& f) {
  py::object fn = py::cpp_function(std::forward<Func>(f), py::name(name), py::scope(m));
  return py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
}

}  // namespace

// The order of the blocks matters: the CachedBytecode block must run before the last one, which
// subscripts the store with that class. FrameMetadata is bound only when it could not be restored,
// while the other three classes are built on every call.
void init(py::module_& m) {
  py::module_ builtins = py::module_::import("builtins");
  py::module_ marshal = py::module_::import("marshal");
  py::object field = py::module_::import("dataclasses").attr("field");
  py::object str_type = builtins.attr("str");
  py::object bytes_type = builtins.attr("bytes");
  state().code_tree_node = support::code_tree::code_tree_node();
  // The state's fields are plain handles, which own no reference, so objects held here only by
  // temporaries pass through keep.
  state().marshal_dumps = keep(marshal.attr("dumps"));
  state().marshal_loads = keep(marshal.attr("loads"));
  state().memoryview = keep(builtins.attr("memoryview"));
  // The interpreter's magic number and the revision of the headers: bytecode cached for another
  // interpreter or with other headers is a miss.
  state().magic_number =
      keep(py::module_::import("importlib.util").attr("MAGIC_NUMBER").attr("hex")() +
           py::str("-h") + text_of_utf8(injection::kHeaderRevision));

  // FrameMetadata
  if (!restore_bound_classes(m)) {
    // pybind11 raises an error when one C++ type is registered twice, which is why this block is
    // skipped after a successful restore.
    auto cls = objects::plain_record_class<FrameMetadata>(
        m, "FrameMetadata", {{"full_name"}, {"relative_name"}}, objects::record_gc_support(),
        "The definition that an injected code object was compiled from: its full name (module "
        "first) and its name within the module.");
    objects::bind_object_field(cls, "full_name", &FrameMetadata::full_name);
    objects::bind_object_field(cls, "relative_name", &FrameMetadata::relative_name);
    cls.attr("MARKER") = py::bytes(std::string(kMarker));
    cls.def("to_bytes", &FrameMetadata::to_bytes)
        .def("__repr__", [](py::handle self) { return objects::fields_repr(self); });
    // Two records with the same full name but different relative names share a hash and still
    // compare unequal, which dicts and sets allow.
    cls.attr("__hash__") = py::cpp_function(
        [](const FrameMetadata& self) { return self.hash(); }, py::name("__hash__"),
        py::is_method(cls));
    objects::def_classmethod(
        cls, "from_code",
        [](py::handle cls, py::handle code) -> py::object {
          // Code without a valid metadata constant gives None, while an object that is no code
          // object raises TypeError from metadata_of. The cls received here is passed on, so a
          // call on a subclass makes a record of that subclass.
          auto names = metadata_of(code);
          if (!names) return py::none();
          return metadata_record(cls, *names);
        },
        py::arg("code"));
    record_bound_class(cls);
  }
  // Read back from the module, so the handle is set both for a class bound just now and for a
  // restored one.
  state().metadata_class = m.attr("FrameMetadata");

  // InjectedCodeTree
  {
    py::dict ns;
    ns["__doc__"] =
        "The code-object tree of injected code: nested code with a frame-reload header is an "
        "injected node, any other a plain CodeTreeNode.";
    // The base's post-initialisation, hash by the code object and the full name for a text form.
    ns["__post_init__"] = method(m, "__post_init__", [](py::object self) {
      support::code_tree::node_ops::post_init(std::move(self));
    });
    ns["__hash__"] = method(m, "__hash__", &support::code_tree::node_ops::hash);
    ns["__repr__"] = method(m, "__repr__", &support::code_tree::node_ops::full_name);
    ns["create"] = class_method(m, "create", &data_classes::tree_create);
    // The argument can be any object with full_name and relative_name; only these two texts go on
    // to the tree.
    ns["embed_metadata"] = method(m, "embed_metadata", [](py::handle self, py::handle symbol) {
      embed_metadata(self, data_classes::names_of(symbol));
    });
    ns["embed_metadata_all"] =
        method(m, "embed_metadata_all", [](py::handle self, py::handle symbols_by_line) {
          py::object get = symbols_by_line.attr("get");
          embed_metadata_all(self, [&](std::int64_t line) -> std::optional<Names> {
            py::object symbol = get(line);
            if (!truthy(symbol)) return std::nullopt;
            return data_classes::names_of(symbol);
          });
        });
    py::dict options;
    // With eq on, a data class gets an __eq__ that compares field by field; off, the base's
    // comparison stays in force beside the hash given above.
    options["eq"] = false;
    options["repr"] = false;
    // The empty list means that the tree adds no fields to those of its base.
    state().tree_class = keep(make_dataclass(m, "InjectedCodeTree", py::list(), ns,
                                           py::make_tuple(state().code_tree_node), options));
  }

  // CachedBytecode
  {
    // With init off and no default, the constructor neither accepts nor sets data and
    // magic_number, so they must be assigned after construction and reading them earlier raises
    // AttributeError. Leaving data out of the repr keeps the marshalled bytes out of printed
    // entries.
    py::list fields;
    fields.append(py::make_tuple("data", bytes_type,
                                 field(py::arg("init") = false, py::arg("repr") = false)));
    fields.append(py::make_tuple("magic_number", str_type, field(py::arg("init") = false)));
    py::dict ns;
    ns["__doc__"] =
        "One module's injected code in the interpreter's marshal format, with the magic number "
        "of the interpreter that wrote it and the digest of the text it was compiled from.";
    // Only the data is handed on, so the magic number plays no part in loading; entry_matches is
    // the test for that.
    ns["load"] = method(m, "load",
                        [](py::handle self) {
                          return data_classes::load_bytecode(self.attr("data"));
                        });
    state().cached_class = keep(make_dataclass(m, "CachedBytecode", fields, ns,
                                             py::make_tuple(support::disk_cache::cache_entry())));
    // Built without the class_method helper because it needs argument names and a default.
    // pybind11 wants a name for each argument once one is named, so cls is listed too, although
    // the body ignores it.
    py::object dump = py::cpp_function(
        [](py::handle, py::handle path, py::handle code, py::handle content_hash) {
          return dump_bytecode(path, code, content_hash);
        },
        py::name("dump"), py::scope(m),
                                       py::arg("cls"), py::arg("path"), py::arg("code"),
                                       py::arg("content_hash") = py::none());
    state().cached_class.attr("dump") =
        py::reinterpret_steal<py::object>(PyClassMethod_New(dump.ptr()));
  }

  // BytecodeCache: a Python subclass of the store, DiskCache[CachedBytecode].
  {
    py::dict ns;
    ns["__doc__"] = "The store of injected bytecode, one entry per module file.";
    // Without this entry the class would report the module types, whose code makes the actual call
    // that creates it.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "BytecodeCache";
    // Subscripting a class usually gives a generic alias, not a class. types.new_class resolves
    // such a base, whereas calling type directly with it raises TypeError.
    py::object base = py::reinterpret_borrow<py::object>(support::disk_cache::disk_cache())
        [py::reinterpret_borrow<py::object>(state().cached_class)];
    // new_class calls this function with the empty class namespace to fill. The lambda holds its
    // own reference to ns.
    py::object cls = py::module_::import("types").attr("new_class")(
        "BytecodeCache", py::make_tuple(base), py::dict(),
        py::cpp_function([ns](py::dict body) { body.attr("update")(ns); }));
    m.attr("BytecodeCache") = cls;
    state().cache_class = keep(cls);
  }
}

}  // namespace vessik::frames::frame_metadata
