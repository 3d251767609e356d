#include "vessik/frames/update_step.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/diagnostics/log.h"
#include "vessik/frames/frame_records.h"
#include "vessik/frames/frame_restarter.h"
#include "vessik/public_views/public_views.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbols.h"

namespace vessik::frames::update_step {

namespace detail {
State& state() { return base::engine_state<State>(); }
}  // namespace detail

namespace {

using diagnostics::Level;
using objects::object_tree::as;
using source_model::ScopeSpan;

using detail::state;

// The record's symbol as the source model holds it; its span as a scope span.
const ScopeSpan& span_of(py::handle symbol) {
  source_model::SymbolPtr found = source_model::symbol_ptr(symbol);
  auto* span = found ? dynamic_cast<const ScopeSpan*>(found->span.get()) : nullptr;
  if (!span) raise_error(PyExc_ValueError, "a frame's definition carries no body span");
  return *span;
}

std::int64_t to_int(py::handle value) {
  const long long number = PyLong_AsLongLong(value.ptr());
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  return number;
}

py::str substring(py::handle text, Py_ssize_t start, Py_ssize_t end) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  start = std::clamp<Py_ssize_t>(start, 0, length);
  end = std::clamp<Py_ssize_t>(end, start, length);
  return py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), start, end));
}

std::int64_t newlines(py::handle text) {
  const Py_ssize_t count =
      PyUnicode_Count(text.ptr(), state().newline.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()));
  if (count < 0) throw py::error_already_set();
  return count;
}

// The offset, in the text, at which its `count`-th line starts (lines as str.splitlines keeps
// them, ends included).
Py_ssize_t line_offset(py::handle text, std::int64_t count) {
  Py_ssize_t offset = 0;
  if (count <= 0) return offset;
  py::list pieces = py::reinterpret_borrow<py::object>(text).attr("splitlines")(true);
  for (std::int64_t i = 0; i < count && i < static_cast<std::int64_t>(pieces.size()); ++i) {
    offset += PyUnicode_GET_LENGTH(pieces[static_cast<std::size_t>(i)].ptr());
  }
  return offset;
}

bool among(const std::vector<std::int64_t>& lines, std::int64_t line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::int64_t body_start(const ScopeSpan& span) {
  if (!span.body_start) raise_error(PyExc_ValueError, "a frame's definition carries no body start");
  return *span.body_start;
}

// The frame restarter's jump, called directly for the engine's own restarter.
void jump(py::handle restarter, py::handle record) {
  auto* own = dynamic_cast<frame_restarter::FrameRestarter*>(
      objects::PyRecord::of(restarter.ptr()));
  if (own) {
    own->jump_to_reload_handler(record);
  } else {
    restarter.attr("jump_to_reload_handler")(record);
  }
}

}  // namespace

std::int64_t map_line(const ScopeSpan& old_span, const ScopeSpan& new_span, std::int64_t line) {
  const std::int64_t old_start = body_start(old_span);
  const std::int64_t new_start = body_start(new_span);
  py::str old_body = text_of_utf8(old_span.body_source());
  py::str new_body = text_of_utf8(new_span.body_source());
  // difflib is imported by the first running frame mapped to a new text.
  if (!state().sequence_matcher) state().sequence_matcher = keep_import("difflib", "SequenceMatcher");
  py::object matcher = py::reinterpret_borrow<py::object>(state().sequence_matcher)(
      py::arg("isjunk") = state().is_newline, py::arg("a") = old_body, py::arg("b") = new_body);
  py::str old_text = old_body + py::str(state().newline);
  py::str new_text = new_body + py::str(state().newline);
  const Py_ssize_t line_at = line_offset(old_text, line - old_start);
  std::int64_t result = old_start;
  for (py::handle opcode : matcher.attr("get_opcodes")()) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(opcode);
    const std::string tag = utf8_text(parts[0]);
    const std::int64_t i1 = to_int(parts[1]);
    const std::int64_t i2 = to_int(parts[2]);
    py::str piece = substring(new_text, to_int(parts[3]), to_int(parts[4]));
    if (among(old_span.select_lines(i1, i2), line)) {
      if (tag == "equal") {
        result += newlines(substring(old_text, i1, line_at));
      } else if (tag == "replace") {
        result += newlines(piece);
      }
      break;
    }
    if (tag == "insert" || tag == "replace" || tag == "equal") result += newlines(piece);
  }
  return result + new_start - old_start;
}

// ---- UpdateFrameStep

void UpdateFrameStep::do_execute(py::handle executed) {
  diagnostics::log(Level::Info, "Executing UpdateFrame");
  mark_executed(executed);
  auto& record = as<frame_records::FrameRecord>(obj);
  if (!truthy(record.old_symbol)) objects::raise_bare(PyExc_AssertionError);
  py::object target = record.line;
  if (truthy(record.new_symbol)) {
    target = py::int_(map_line(span_of(record.old_symbol), span_of(record.new_symbol),
                               to_int(record.line)));
  }
  jump(frame_restarter, obj);
  // The target line and the IDE's breakpoints are lines of the new text: its symbol tells which
  // of them the thread passes on its way.
  py::object symbol = truthy(record.new_symbol) ? record.new_symbol : record.old_symbol;
  debugger.attr("run_and_break_in_line")(py::arg("line") = target,
                                         py::arg("thread_id") = record.thread_id,
                                         py::arg("symbol") = symbol);
}

py::object UpdateFrameStep::do_public_view() {
  return to_public(public_views::kind("UpdateFrame"));
}

int UpdateFrameStep::traverse(visitproc visit, void* arg) const {
  if (int error = ActionBase::traverse(visit, arg)) return error;
  for (const py::object* ref : {&frame_manager, &frame_restarter, &debugger}) {
    if (int error = objects::visit_ref(*ref, visit, arg)) return error;
  }
  return 0;
}

void UpdateFrameStep::clear_references() {
  ActionBase::clear_references();
  for (py::object* ref : {&frame_manager, &frame_restarter, &debugger}) *ref = py::none();
}

py::handle update_step_class() { return state().step_class; }

}  // namespace vessik::frames::update_step
