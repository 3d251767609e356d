// The Python classes of tovarin.vessik.support.disk_cache.
#include <string>
#include <utility>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/disk_cache.h"

namespace vessik::support::disk_cache {

namespace {

using detail::state;

py::module_ import(const char* name) { return py::module_::import(name); }

template <typename Func>
py::object method(py::module_& m, const char* name, Func&& f) {
  return py::cpp_function(std::forward<Func>(f), py::name(name), py::is_method(m));
}

template <typename Func>
py::object class_method(py::handle scope, const char* name, Func&& f) {
  py::object fn = py::cpp_function(std::forward<Func>(f), py::name(name), py::scope(scope));
  return py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
}

template <typename Func>
py::object property(py::module_& m, const char* name, Func&& f) {
  return import("builtins").attr("property")(method(m, name, std::forward<Func>(f)));
}

// A store made in Python (a subclass): the steps the store calls on itself reach the subclass's
// override first.
class PyDiskCache : public DiskCache {
 public:
  void post_init() override { PYBIND11_OVERRIDE_NAME(void, DiskCache, "__post_init__", post_init); }
  void prepare() override { PYBIND11_OVERRIDE(void, DiskCache, prepare); }
  void reset() override { PYBIND11_OVERRIDE(void, DiskCache, reset); }
  void on_reset() override { PYBIND11_OVERRIDE(void, DiskCache, on_reset); }
  py::bytes to_bytes(py::handle record) override {
    PYBIND11_OVERRIDE(py::bytes, DiskCache, to_bytes, record);
  }
  py::object from_bytes(py::handle data) override {
    PYBIND11_OVERRIDE(py::object, DiskCache, from_bytes, data);
  }
};

// A field that is unset while caching is off: reading it then fails as reading an unset
// attribute does.
py::object set_field(const py::object& value, const char* name) {
  if (!value) raise_error(PyExc_AttributeError, std::string("The store has no ") + name + " yet");
  return value;
}

py::object bind_entry(py::module_& m, py::handle path_type) {
  py::module_ builtins = import("builtins");
  py::object field = import("dataclasses").attr("field");
  py::object str_type = builtins.attr("str");
  py::object bool_type = builtins.attr("bool");
  py::object int_type = builtins.attr("int");
  py::object float_type = builtins.attr("float");
  auto unset = [&](py::object type, const char* name) {
    return py::make_tuple(name, type, field(py::arg("init") = false));
  };

  py::list fields;
  fields.append(py::make_tuple("path", path_type));
  fields.append(py::make_tuple("from_cache", bool_type,
                               field(py::arg("default") = false, py::arg("init") = false)));
  fields.append(unset(str_type, "path_hash"));
  fields.append(unset(str_type, "content_hash"));
  fields.append(unset(float_type, "mtime"));
  // The fingerprint that the modification test trusts: modification time in nanoseconds, size,
  // and whether it was taken too soon after the last write to trust the time alone.
  fields.append(unset(int_type, "mtime_ns"));
  fields.append(unset(int_type, "size"));
  fields.append(unset(bool_type, "racy"));

  py::dict ns;
  ns["__doc__"] =
      "A record derived from one source file, with the fingerprint of the file it was made from.";
  ns["__post_init__"] = method(m, "__post_init__", &entry_ops::post_init);
  ns["update_path_hash"] = method(m, "update_path_hash", &entry_ops::update_path_hash);
  ns["update_content_hash"] = method(m, "update_content_hash", &entry_ops::update_content_hash);
  ns["hash_of_path"] = class_method(m, "hash_of_path", [](py::object, py::object path) {
    return entry_ops::digest(py::str(path));
  });
  ns["digest"] = class_method(
      m, "digest", [](py::object, py::object data) { return entry_ops::digest(data); });
  ns["is_modified"] = property(m, "is_modified", &entry_ops::is_modified);
  ns["__getstate__"] = method(m, "__getstate__", &entry_ops::getstate);
  // pybind11 takes a function named __setstate__ for a constructor; the attribute keeps the name.
  ns["__setstate__"] = method(m, "__setstate_method__", &entry_ops::setstate);
  return make_dataclass(m, "CacheEntry", fields, ns);
}

void bind_store(py::module_& m) {
  py::class_<DiskCache, PyDiskCache> cls(
      m, "DiskCache",
      "A store of records, one file per source path, in root/.tovarin/name; emptied when it was "
      "written by another product version or interpreter.");
  cls.def(py::init<>())
      .def_readwrite("root", &DiskCache::root)
      .def_readwrite("name", &DiskCache::name)
      .def_readwrite("directory", &DiskCache::directory)
      .def_property(
          "info_path", [](const DiskCache& self) { return set_field(self.info_path, "info_path"); },
          [](DiskCache& self, py::object value) { self.info_path = std::move(value); })
      .def_property(
          "info", [](const DiskCache& self) { return set_field(self.info, "info"); },
          [](DiskCache& self, py::object value) { self.info = std::move(value); })
      .def("__post_init__", [](DiskCache& self) { self.DiskCache::post_init(); })
      .def("prepare", [](DiskCache& self) { self.DiskCache::prepare(); })
      .def("reset", [](DiskCache& self) { self.DiskCache::reset(); })
      .def("on_reset", [](DiskCache& self) { self.DiskCache::on_reset(); })
      .def(
          "to_bytes",
          [](DiskCache& self, py::object record) { return self.DiskCache::to_bytes(record); },
          py::arg("record"))
      .def(
          "from_bytes",
          [](DiskCache& self, py::object data) { return self.DiskCache::from_bytes(data); },
          py::arg("data"))
      .def(
          "store", [](DiskCache& self, py::object record) { self.store(record); },
          py::arg("record"))
      .def(
          "load", [](DiskCache& self, py::object path) { return self.load(path); }, py::arg("path"))
      .def("__repr__",
           [](py::handle self) {
             const DiskCache& cache = self.cast<const DiskCache&>();
             py::str text = py::str("{}(root={!r}, name={!r}, directory={!r})")
                                .format(py::type::handle_of(self).attr("__qualname__"), cache.root,
                                        cache.name, cache.directory);
             return text;
           })
      // Stores compare by root, name and directory within one class, and have no hash.
      .def(
          "__eq__",
          [](py::handle self, py::handle other) -> py::object {
            if (!py::type::handle_of(self).is(py::type::handle_of(other))) {
              return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            }
            const DiskCache& a = self.cast<const DiskCache&>();
            const DiskCache& b = other.cast<const DiskCache&>();
            return py::bool_(a.root.equal(b.root) && a.name.equal(b.name) &&
                             a.directory.equal(b.directory));
          },
          py::arg("other"));
  cls.attr("__hash__") = py::none();
  // DiskCache[RecordType] names a store of that record type; a class derived from it is a
  // subclass of DiskCache.
  cls.attr("__class_getitem__") =
      class_method(cls, "__class_getitem__", [](py::object cls, py::object item) {
        return import("types").attr("GenericAlias")(cls, item);
      });
  // The constructor takes the fields root and name, then prepares the store (as __post_init__
  // does, through a subclass's override).
  py::object construct = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [construct](py::handle self, py::object root, py::object name) {
        construct(self);
        DiskCache& cache = self.cast<DiskCache&>();
        cache.root = std::move(root);
        cache.name = std::move(name);
        cache.post_init();
      },
      py::name("__init_store__"), py::is_method(cls), py::arg("root"), py::arg("name"));
  record_bound_class(cls);
}

}  // namespace

void init(py::module_& m) {
  py::module_ typing = import("typing");
  state().path_class = keep(import("pathlib").attr("Path"));
  py::object path_type = py::reinterpret_borrow<py::object>(state().path_class);
  py::object str_type = import("builtins").attr("str");
  py::object module_name = m.attr("__name__");

  // Anything that names its source file.
  PyClass(m, "PathCarrier", py::make_tuple(typing.attr("Protocol")))
      .annotate("path", path_type)
      .doc("Any object with a `path` attribute.")
      .build();

  // The information file: the product version and the interpreter that wrote the store.
  py::dict info_fields;
  info_fields["version"] = str_type;
  info_fields["cache_tag"] = typing.attr("Optional")[str_type];
  info_fields["magic_number"] = str_type;
  py::object cache_info = typing.attr("TypedDict")("CacheInfo", info_fields);
  cache_info.attr("__module__") = module_name;
  m.attr("CacheInfo") = cache_info;
  state().cache_info_class = keep(cache_info);

  state().entry_class = keep(bind_entry(m, path_type));

  if (!restore_bound_classes(m)) bind_store(m);
  state().cache_class = m.attr("DiskCache");
}

}  // namespace vessik::support::disk_cache
