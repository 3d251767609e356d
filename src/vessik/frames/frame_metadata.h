// tovarin.vessik.frames.frame_metadata: the identity of injected code kept in the code itself,
// the code-object tree of injected code, and the cache entries of injected bytecode.
//
// Every code object compiled with a frame-reload header carries, as its last constant, a bytes
// constant naming the definition it was compiled from (`FrameMetadata`), so a running frame leads
// back to its function, class body or module body from `frame.f_code` alone. The constant has a
// format of our own, validated when read: the marker, a format byte, then the two names as
// length-prefixed UTF-8. Nothing is unpickled; a user's bytes literal that merely contains the
// marker is never taken for metadata.
//
// `FrameMetadata` is a record of the two names. `InjectedCodeTree` is the code-object tree
// (`CodeTreeNode`) over injected code: nested code with a header becomes an injected node,
// anything else a plain node; the embedding operations rebuild the code objects bottom-up with
// their metadata. `CachedBytecode` (a `CacheEntry`) holds one injected module's code in the
// interpreter's marshal format, with the interpreter's magic number and the hash of the text it
// was compiled from. These two stay data classes, as their bases are: the tree's base is one that
// Python code derives data classes from, and cached entries are pickled with their fields as
// state. `BytecodeCache`, their store, is a Python subclass of the C++ store
// `DiskCache[CachedBytecode]`. The classes are bound in frame_metadata_bind.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vessik/objects/record_base.h"

namespace vessik::frames::frame_metadata {

namespace py = pybind11;

// FrameMetadata.MARKER.
inline constexpr std::string_view kMarker = "__qm_frame_metadata__";
// The version of the byte layout behind the marker.
inline constexpr std::uint8_t kFormat = 1;

// The two names of a definition: full name (module first) and the name without the module.
struct Names {
  std::string full_name;
  std::string relative_name;
  bool operator==(const Names&) const = default;
};

// ---- The byte format, without the interpreter

// The metadata constant of `names` (UTF-8 texts).
std::string encode(const Names& names);
// The names of a metadata constant, or none when the bytes are not exactly one (a wrong prefix,
// format or length). The names are the stored bytes, not checked as UTF-8.
std::optional<Names> decode(std::string_view bytes);

// ---- With the GIL

// True when the text "__qm_mode__" is one of the code object's constants: every header holds it.
// False for anything that is no code object.
bool is_injected_code(py::handle code);

// The metadata of a code object: its last constant that is a valid metadata constant, or none.
// TypeError for anything that is no code object.
std::optional<Names> metadata_of(py::handle code);

// A new InjectedCodeTree over `code`.
py::object injected_code_tree(py::handle code);

// Which definition, if any, starts on a line.
using NamesByLine = std::function<std::optional<Names>(std::int64_t line)>;

// InjectedCodeTree.embed_metadata and embed_metadata_all.
void embed_metadata(py::handle tree, const Names& names);
void embed_metadata_all(py::handle tree, const NamesByLine& names_by_line);

// The code with the metadata of every injected code object in it, nested ones first: what
// embed_metadata_all on its InjectedCodeTree makes, followed by embed_metadata with `own` when
// given, without building the tree (each code object with a header takes the names of the
// definition on its first line; code without a header is left as it is, with what it holds).
py::object with_metadata(py::handle code, const NamesByLine& names_by_line,
                         const std::optional<Names>& own);

// A new CachedBytecode for the module compiled from the text at `path` whose MD5 digest is
// `content_hash` (none: the file's content as read now).
py::object dump_bytecode(py::handle path, py::handle code, py::handle content_hash);
// Whether a cache entry holds bytecode of this interpreter compiled from the text whose digest
// is `content_hash`.
bool entry_matches(py::handle entry, std::string_view content_hash);

// The definition that an injected code object was compiled from; records compare by both
// names and hash by the full name.
class FrameMetadata : public objects::PyRecord {
 public:
  py::object full_name = py::none();      // a text
  py::object relative_name = py::none();  // a text

  Names names() const;
  // The metadata constant of the names.
  py::bytes to_bytes() const;
  py::int_ hash() const;

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

// A new FrameMetadata record of the names, of the class `cls` (FrameMetadata or a subclass).
py::object metadata_record(py::handle cls, const Names& names);

// The operations of the three data classes (frame_metadata_bind.cpp makes them their methods).
namespace data_classes {
// InjectedCodeTree.create: under an injected node only nested code with a header becomes an
// injected node.
py::object tree_create(py::handle cls, py::handle code, py::args args, py::kwargs kwargs);
// The names of a source symbol (its full_name and relative_name).
Names names_of(py::handle symbol);
// CachedBytecode.load: the code object of its marshalled data.
py::object load_bytecode(py::handle data);
}  // namespace data_classes

// The classes, valid once the module is initialised.
py::handle frame_metadata_class();
py::handle injected_code_tree_class();
py::handle cached_bytecode_class();
py::handle bytecode_cache_class();

namespace detail {
// The module's classes and the objects it uses, set by its initialisation.
struct State {
  py::handle metadata_class;
  py::handle tree_class;
  py::handle cached_class;
  py::handle cache_class;
  py::handle code_tree_node;
  py::handle marshal_dumps;
  py::handle marshal_loads;
  py::handle memoryview;
  py::handle magic_number;  // importlib.util.MAGIC_NUMBER.hex()
};
State& state();
}  // namespace detail

void init(py::module_& m);

}  // namespace vessik::frames::frame_metadata
