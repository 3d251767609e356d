#include "vessik/frames/frame_metadata.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/frames/frame_names.h"
#include "vessik/frames/injection.h"
#include "vessik/pyutil.h"
#include "vessik/support/code_tree.h"

namespace vessik::frames::frame_metadata {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

using detail::state;

// ---- byte format

constexpr std::size_t kLengthSize = 4;

void put_length(std::string& out, std::size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((length >> shift) & 0xff));
  }
}

// Reads a length-prefixed field at `position`; none when the bytes end too early.
std::optional<std::string> take_field(std::string_view bytes, std::size_t& position) {
  if (bytes.size() - position < kLengthSize) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < kLengthSize; ++i) {
    length = (length << 8) | static_cast<unsigned char>(bytes[position + i]);
  }
  position += kLengthSize;
  if (bytes.size() - position < length) return std::nullopt;
  std::string field(bytes.substr(position, length));
  position += length;
  return field;
}

// ---- helpers

PyCodeObject* as_code(py::handle code, const char* operation) {
  if (!PyCode_Check(code.ptr())) {
    raise_error(PyExc_TypeError, std::string(operation) + " expects a code object, got " +
                                     type_name(py::type::handle_of(code)));
  }
  return reinterpret_cast<PyCodeObject*>(code.ptr());
}

// The names as stored, when they are UTF-8 (lone surrogates allowed, as utf8_text writes them).
bool is_utf8(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!decoded) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

py::object with_consts(py::handle code, py::list consts) {
  py::dict changes;
  changes["co_consts"] = py::tuple(consts);
  return support::code_tree::make_code(code, changes);
}

// ---- Line tables: CPython 3.11's location table, one entry per run of at most 8 code units.

struct Location {
  bool located = false;
  long line = 0, end_line = 0, col = -1, end_col = -1;
  bool operator==(const Location&) const = default;
};

unsigned read_varint(const std::uint8_t*& at, const std::uint8_t* end) {
  if (at >= end) raise_error(PyExc_ValueError, "a truncated line table");
  unsigned read = *at++;
  unsigned value = read & 63;
  unsigned shift = 0;
  while (read & 64) {
    if (at >= end) raise_error(PyExc_ValueError, "a truncated line table");
    read = *at++;
    shift += 6;
    value |= (read & 63) << shift;
  }
  return value;
}

long read_signed(const std::uint8_t*& at, const std::uint8_t* end) {
  const unsigned value = read_varint(at, end);
  return (value & 1) ? -static_cast<long>(value >> 1) : static_cast<long>(value >> 1);
}

void write_varint(std::string& out, unsigned long value) {
  while (value >= 64) {
    out += static_cast<char>(64 | (value & 63));
    value >>= 6;
  }
  out += static_cast<char>(value);
}

void write_signed(std::string& out, long value) {
  write_varint(out, value < 0 ? ((static_cast<unsigned long>(-value) << 1) | 1)
                              : static_cast<unsigned long>(value) << 1);
}

// The location of each code unit.
std::vector<Location> unit_locations(std::string_view table, long first_line) {
  std::vector<Location> units;
  auto at = reinterpret_cast<const std::uint8_t*>(table.data());
  const auto end = at + table.size();
  long line = first_line;
  while (at < end) {
    const std::uint8_t first = *at++;
    const int kind = (first >> 3) & 15;
    const int length = (first & 7) + 1;
    Location location;
    if (kind == 15) {
      location.located = false;
    } else if (kind == 14) {
      line += read_signed(at, end);
      location = {true, line, line, -1, -1};
      location.end_line = line + static_cast<long>(read_varint(at, end));
      location.col = static_cast<long>(read_varint(at, end)) - 1;
      location.end_col = static_cast<long>(read_varint(at, end)) - 1;
    } else if (kind == 13) {
      line += read_signed(at, end);
      location = {true, line, line, -1, -1};
    } else if (kind >= 10) {
      line += kind - 10;
      if (end - at < 2) raise_error(PyExc_ValueError, "a truncated line table");
      location = {true, line, line, at[0], at[1]};
      at += 2;
    } else {
      if (at >= end) raise_error(PyExc_ValueError, "a truncated line table");
      const std::uint8_t second = *at++;
      const long col = kind * 8 + (second >> 4);
      location = {true, line, line, col, col + (second & 15)};
    }
    units.insert(units.end(), static_cast<std::size_t>(length), location);
  }
  return units;
}

std::string location_table(const std::vector<Location>& units, long first_line) {
  std::string out;
  long line = first_line;
  for (std::size_t at = 0; at < units.size();) {
    std::size_t length = 1;
    while (length < 8 && at + length < units.size() && units[at + length] == units[at]) ++length;
    const Location& location = units[at];
    const auto first = [&](int kind) {
      out += static_cast<char>(0x80 | (kind << 3) | static_cast<int>(length - 1));
    };
    if (!location.located) {
      first(15);
    } else if (location.col < 0 && location.end_col < 0 && location.end_line == location.line) {
      first(13);
      write_signed(out, location.line - line);
      line = location.line;
    } else {
      first(14);
      write_signed(out, location.line - line);
      write_varint(out, static_cast<unsigned long>(std::max(0L, location.end_line - location.line)));
      write_varint(out, static_cast<unsigned long>(location.col + 1));
      write_varint(out, static_cast<unsigned long>(location.end_col + 1));
      line = location.line;
    }
    at += length;
  }
  return out;
}

// The code's location table with the header's line taken out: the header's instructions get no
// location (so no line event and no breakpoint stops in them). None when the code has no header
// line.
std::optional<std::string> without_header_lines(PyCodeObject* code) {
  PyObject* table = code->co_linetable;
  if (!PyBytes_Check(table)) return std::nullopt;
  auto units = unit_locations(
      std::string_view(PyBytes_AS_STRING(table), static_cast<std::size_t>(PyBytes_GET_SIZE(table))),
      code->co_firstlineno);
  bool any = false;
  for (Location& location : units) {
    if (location.located && location.line == names::kHeaderLine) {
      location = Location{};
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return location_table(units, code->co_firstlineno);
}

}  // namespace

std::string encode(const Names& names) {
  std::string out(kMarker);
  out.push_back(static_cast<char>(kFormat));
  put_length(out, names.full_name.size());
  out += names.full_name;
  put_length(out, names.relative_name.size());
  out += names.relative_name;
  return out;
}

std::optional<Names> decode(std::string_view bytes) {
  if (bytes.size() <= kMarker.size() || bytes.substr(0, kMarker.size()) != kMarker) {
    return std::nullopt;
  }
  if (static_cast<std::uint8_t>(bytes[kMarker.size()]) != kFormat) return std::nullopt;
  std::size_t position = kMarker.size() + 1;
  auto full_name = take_field(bytes, position);
  if (!full_name) return std::nullopt;
  auto relative_name = take_field(bytes, position);
  if (!relative_name || position != bytes.size()) return std::nullopt;
  return Names{std::move(*full_name), std::move(*relative_name)};
}

bool is_injected_code(py::handle code) {
  if (!PyCode_Check(code.ptr())) return false;
  PyObject* consts = reinterpret_cast<PyCodeObject*>(code.ptr())->co_consts;
  const std::string_view mode = names::kModeLocal;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
    PyObject* item = PyTuple_GET_ITEM(consts, i);
    if (!PyUnicode_Check(item)) continue;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (!data) {
      PyErr_Clear();  // a constant that UTF-8 cannot hold is no mode name
      continue;
    }
    if (std::string_view(data, static_cast<std::size_t>(size)) == mode) return true;
  }
  return false;
}

std::optional<Names> metadata_of(py::handle code) {
  PyObject* consts = as_code(code, "from_code")->co_consts;
  for (Py_ssize_t i = PyTuple_GET_SIZE(consts) - 1; i >= 0; --i) {
    PyObject* item = PyTuple_GET_ITEM(consts, i);
    if (!PyBytes_Check(item)) continue;
    auto names = decode(std::string_view(PyBytes_AS_STRING(item),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(item))));
    if (names && is_utf8(names->full_name) && is_utf8(names->relative_name)) return names;
  }
  return std::nullopt;
}

py::object injected_code_tree(py::handle code) {
  return py::reinterpret_borrow<py::object>(state().tree_class)(code);
}

void embed_metadata(py::handle tree, const Names& names) {
  py::object code = tree.attr("py_obj");
  py::list consts(code.attr("co_consts"));
  consts.append(py::bytes(encode(names)));
  tree.attr("py_obj") = with_consts(code, consts);
}

// Children first, so that each node is rebuilt with its children's new code objects. The
// children map keeps the code objects it was built with as keys.
void embed_metadata_all(py::handle tree, const NamesByLine& names_by_line) {
  py::object code = tree.attr("py_obj");
  auto names = names_by_line(code.attr("co_firstlineno").cast<std::int64_t>());
  py::dict children = tree.attr("children");
  py::list consts;
  for (py::handle constant : code.attr("co_consts")) {
    PyObject* child = dict_item(children, constant);
    if (child && is_instance(child, state().tree_class)) {
      embed_metadata_all(child, names_by_line);
      consts.append(py::handle(child).attr("py_obj"));
    } else {
      consts.append(constant);
    }
  }
  tree.attr("py_obj") = with_consts(code, consts);
  if (names) embed_metadata(tree, *names);
}

py::object with_metadata(py::handle code, const NamesByLine& names_by_line,
                         const std::optional<Names>& own) {
  PyCodeObject* object = as_code(code, "with_metadata");
  PyObject* consts = object->co_consts;
  py::list rebuilt;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
    py::handle constant = PyTuple_GET_ITEM(consts, i);
    if (is_injected_code(constant)) {
      rebuilt.append(with_metadata(constant, names_by_line, std::nullopt));
    } else {
      rebuilt.append(constant);
    }
  }
  if (auto names = names_by_line(object->co_firstlineno)) rebuilt.append(py::bytes(encode(*names)));
  if (own) rebuilt.append(py::bytes(encode(*own)));
  py::dict changes;
  changes["co_consts"] = py::tuple(rebuilt);
  if (auto lines = without_header_lines(object)) changes["co_linetable"] = py::bytes(*lines);
  return support::code_tree::make_code(code, changes);
}

py::object dump_bytecode(py::handle path, py::handle code, py::handle content_hash) {
  // Marshalled first: code that cannot be marshalled fails before an entry is made.
  py::object payload = py::reinterpret_borrow<py::object>(state().marshal_dumps)(code);
  py::object entry = py::reinterpret_borrow<py::object>(state().cached_class)(path);
  entry.attr("data") = payload;
  entry.attr("magic_number") = state().magic_number;
  if (!content_hash.is_none()) entry.attr("content_hash") = content_hash;
  return entry;
}

bool entry_matches(py::handle entry, std::string_view content_hash) {
  py::object magic = py::getattr(entry, "magic_number", py::none());
  py::object hash = py::getattr(entry, "content_hash", py::none());
  py::object data = py::getattr(entry, "data", py::none());
  return PyUnicode_Check(magic.ptr()) && equal(magic, state().magic_number) &&
         PyUnicode_Check(hash.ptr()) && utf8_text(hash) == content_hash &&
         PyBytes_Check(data.ptr());
}

py::handle frame_metadata_class() { return state().metadata_class; }
py::handle injected_code_tree_class() { return state().tree_class; }
py::handle cached_bytecode_class() { return state().cached_class; }
py::handle bytecode_cache_class() { return state().cache_class; }

// ---- FrameMetadata

Names FrameMetadata::names() const { return Names{utf8_text(full_name), utf8_text(relative_name)}; }

py::bytes FrameMetadata::to_bytes() const { return py::bytes(encode(names())); }

py::int_ FrameMetadata::hash() const { return py::int_(py::hash(full_name)); }

int FrameMetadata::traverse(visitproc visit, void* arg) const {
  if (int error = objects::visit_ref(full_name, visit, arg)) return error;
  if (int error = objects::visit_ref(relative_name, visit, arg)) return error;
  return PyRecord::traverse(visit, arg);
}

void FrameMetadata::clear_references() {
  full_name = py::none();
  relative_name = py::none();
  PyRecord::clear_references();
}

py::object metadata_record(py::handle cls, const Names& names) {
  return py::reinterpret_borrow<py::object>(cls)(
      py::arg("full_name") = text_of_utf8(names.full_name),
      py::arg("relative_name") = text_of_utf8(names.relative_name));
}

// ---- The data classes' operations

namespace data_classes {

py::object tree_create(py::handle cls, py::handle code, py::args args, py::kwargs kwargs) {
  py::object node_class = is_injected_code(code)
                              ? py::reinterpret_borrow<py::object>(cls)
                              : py::reinterpret_borrow<py::object>(state().code_tree_node);
  py::list positional;
  positional.append(code);
  for (py::handle arg : args) positional.append(arg);
  return node_class(*py::tuple(positional), **kwargs);
}

Names names_of(py::handle symbol) {
  return Names{utf8_text(symbol.attr("full_name")), utf8_text(symbol.attr("relative_name"))};
}

py::object load_bytecode(py::handle data) {
  py::object view = py::reinterpret_borrow<py::object>(state().memoryview)(data);
  return py::reinterpret_borrow<py::object>(state().marshal_loads)(view);
}

}  // namespace data_classes

}  // namespace vessik::frames::frame_metadata
