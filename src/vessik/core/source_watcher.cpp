/*
 * Turns file notifications into calls that reload code. The observer's thread enters at
 * `dispatch`, which drops paths that no watched glob matches or that an ignored one does, and puts
 * the rest in the event queue. The queue hands back verdicts, which `on_verdicts` sorts and passes
 * either to a C++ receiver or to the hooks held in a Python-visible record. The receiver is used
 * just while the hook it stands for is still the registered one. `post_init` has to build the
 * observer, the queue and the patterns before `start` lets events in, and `stop` ends the flow for
 * good.
 */
#include "vessik/core/source_watcher.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vessik/base/engine_state.h"
#include "vessik/core/event_queue.h"
#include "vessik/core/glob_translation.h"
#include "vessik/core/observer.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/objects/object_tree.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/support/display_names.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::core::source_watcher {

detail::State& detail::state() { return base::engine_state<detail::State>(); }

namespace {

using detail::state;

using diagnostics::Level;
using objects::visit_ref;
using support::runtime_utils::replace_all;
namespace errors = diagnostics::errors;
namespace events = event_queue;

constexpr std::string_view kStar = "*";
// Stands in for a star while a glob goes through pathlib. Each occurrence is turned back into a
// star at the end, so the text must not be part of a real path.
constexpr std::string_view kStarMarker = "__star__";
// Put before both the globs and the paths tested against them, after their leading slashes are
// removed: "/srv/app/a.py" is tested as "start/srv/app/a.py". Both sides must use the same prefix,
// or nothing matches.
constexpr const char* kCandidatePrefix = "start/";
constexpr double kCloseGrace = 1.0;
// In seconds, as Thread.join takes it; the join gives up after that time even if the worker still
// runs.
constexpr double kWorkerJoinTimeout = 3.0;


void load_wcmatch() {
  // `glob_translate` is the last field to be set, so a load that failed half way is tried again at
  // the next call.
  if (state().glob_translate) return;
  py::object glob = py::module_::import("wcmatch.glob");
  // GLOBSTAR lets `**` span directories, and DOTGLOB lets a star match names that begin with a
  // dot.
  state().glob_flags = keep(glob.attr("GLOBSTAR") | glob.attr("DOTGLOB"));
  state().glob_translate = keep(glob.attr("translate"));
}

// What wcmatch.glob.globmatch(path, globs, flags) tests, made once: it translates the globs into
// regular expressions and a path matches when one positive expression matches it whole and no
// negative one does (globmatch does this at every call, and its translation costs more than the
// match).
// The globs' expressions as wcmatch.glob.translate gives them (each glob once, in order),
// translated without wcmatch where every glob allows it.
std::optional<std::vector<glob_translation::Expression>> translated_here(const py::list& globs) {
  constexpr std::size_t kWcmatchPatternLimit = 1000;  // beyond it, wcmatch's own error
  // A nullopt gives the whole list to wcmatch, not just the glob that caused it. 1000 globs are
  // still translated here, 1001 are not.
  if (py::len(globs) > kWcmatchPatternLimit) return std::nullopt;
  std::vector<std::string> seen;
  std::vector<glob_translation::Expression> out;
  for (py::handle glob : globs) {
    if (!PyUnicode_Check(glob.ptr())) return std::nullopt;
    std::string text = utf8_text(glob);
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    std::optional<glob_translation::Expression> expression = glob_translation::parse(text);
    // One glob that cannot be parsed discards the expressions made so far, since the caller takes
    // its matchers from one source or the other and never mixes them.
    if (!expression) return std::nullopt;
    seen.push_back(std::move(text));
    out.push_back(std::move(*expression));
  }
  return out;
}

// The expressions translated here are matched here too, without compiling them through the `re`
// module (about 0.2 ms each at the start) or calling it at each test; wcmatch's are compiled.
template <typename Matchers>
Matchers matchers_of(const py::list& globs) {
  Matchers out;
  // Without globs there is nothing to match with, and `matches` answers false for each path: an
  // empty watched list tracks nothing.
  if (globs.empty()) return out;
  if (auto expressions = translated_here(globs)) {
    out.own = std::move(*expressions);
    return out;
  }
  if (!state().re_compile) state().re_compile = keep_import("re", "compile");
  load_wcmatch();
  // The result is a pair of lists, positive expressions first and negative ones second. Their
  // bound `fullmatch` methods are stored, so a later test is one call without an attribute lookup.
  py::tuple translated =
      borrow(state().glob_translate)(globs, py::arg("flags") = state().glob_flags);
  for (py::handle text : py::list(translated[0])) {
    out.positive.append(borrow(state().re_compile)(text).attr("fullmatch"));
  }
  for (py::handle text : py::list(translated[1])) {
    out.negative.append(borrow(state().re_compile)(text).attr("fullmatch"));
  }
  return out;
}

// `text` holds the candidate as a Python string once an expression of wcmatch's needs it.
template <typename Matchers>
bool matches(const Matchers& matchers, const std::string& candidate, py::object& text) {
  for (const auto& expression : matchers.own) {
    if (glob_translation::full_match(expression, candidate)) return true;
  }
  // With expressions of our own only, the answer is known here, before a Python string is made or
  // Python code is called.
  if (matchers.positive.empty()) return false;
  // The caller passes the same `text` for the ignored and the watched test, so the string is made
  // at most once for a candidate.
  if (!text) text = text_of_utf8(candidate);
  bool found = false;
  for (py::handle fullmatch : matchers.positive) {
    if (!borrow(fullmatch)(text).is_none()) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  // Negative expressions matter only after a positive one has matched; a single hit among them
  // overturns it.
  for (py::handle fullmatch : matchers.negative) {
    if (!borrow(fullmatch)(text).is_none()) return false;
  }
  return true;
}

std::string without_leading_slashes(std::string text) {
  // For text that is empty or all slashes the search returns npos, and the erase then removes
  // everything: "//srv/a" becomes "srv/a" and "/" becomes "".
  text.erase(0, text.find_first_not_of('/'));
  return text;
}

std::string normal(py::handle path) { return source_model::SourceRegistry::normalise(path); }

py::object as_path(const std::string& text) {
  return borrow(state().path_type)(text_of_utf8(text));
}

py::object path_of(py::handle event) { return as_path(normal(event.attr("src_path"))); }

double now() { return borrow(state().time)().cast<double>(); }

events::EventQueue& queue_of(py::handle queue) {
  return objects::object_tree::as<events::EventQueue>(queue);
}

}  // namespace

// ---- Hooks

int SourceWatcher::Hooks::traverse(visitproc visit, void* arg) const {
  // The garbage collector learns of cycles through these fields from this list. A hook is often a
  // bound method whose object leads back to the watcher, so a field left out here could keep such
  // a cycle alive. A new hook belongs in this list and in the one in `clear_references`.
  for (const py::object* ref :
       {&on_module_file_modified, &on_other_file_modified, &on_file_created, &on_file_deleted,
        &on_many_files_modified, &on_file_moved, &on_file_event, &on_module_files_modified}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  return PyRecord::traverse(visit, arg);
}

// The fields become None and not null, so code that tests a hook with `is_none`, as `on_verdicts`
// does, still works on a cleared record.
void SourceWatcher::Hooks::clear_references() {
  for (py::object* ref :
       {&on_module_file_modified, &on_other_file_modified, &on_file_created, &on_file_deleted,
        &on_many_files_modified, &on_file_moved, &on_file_event, &on_module_files_modified}) {
    *ref = py::none();
  }
}

py::object SourceWatcher::hook(py::object Hooks::*field, const char* name) const {
  return events::hook_of(hooks, field, name);
}

// ---- Construction

void SourceWatcher::post_init() {
  // The observer is only created here; `start` sets it running. The queue and the patterns that
  // `dispatch` needs are therefore in place before the first event.
  observer = observer::make_observer();
  for (py::handle root : watch_roots()) {
    // watchdog refuses to start at all with a directory that does not exist.
    if (!truthy(root.attr("is_dir")())) {
      diagnostics::log(Level::Debug, "Watched directory missing, not watched");
      continue;
    }
    // The watcher is its own handler: watchdog calls `dispatch` on it for events anywhere below
    // the root.
    observer.attr("schedule")(self(), py::str(root), py::arg("recursive") = true);
  }
  // Kept in a variable because each read of the attribute makes a new bound method, while the
  // queue's hooks and `set_receiver` below need the very same object.
  py::object on_batch = self().attr("handle_batch");
  py::object queue_hooks = borrow(events::queue_hooks_class())(
      self().attr("handle_event"), py::arg("on_batch") = on_batch);
  event_queue = borrow(events::event_queue_class())(
      py::arg("hooks") = queue_hooks, py::arg("source_registry") = core.attr("source_registry"));
  // The verdicts reach this watcher by a C++ call while that handler stays in place.
  queue_of(event_queue).set_receiver(this, on_batch);
  py::object config = core.attr("config");
  // The globs are copied from the configuration once. Emptying the lists first keeps a repeated
  // call from doubling them, and the patterns come last because they are built from both lists.
  watched_.clear();
  ignored_.clear();
  for (py::handle glob : config.attr("watched_paths")) watched_.push_back(utf8_text(glob));
  for (py::handle glob : config.attr("ignored_paths")) ignored_.push_back(utf8_text(glob));
  rebuild_patterns();
}

// Widens what is tracked within the directories that `post_init` scheduled; it schedules no new
// directory.
void SourceWatcher::add_watched(py::handle glob) {
  watched_.push_back(utf8_text(glob));
  rebuild_patterns();
}

// An ignored glob wins over a watched one that matches the same path, whatever the order in which
// they were added.
void SourceWatcher::add_ignored(py::handle glob) {
  ignored_.push_back(utf8_text(glob));
  rebuild_patterns();
}

// Gives the globs as they were added, not their resolved form, in a new list: changing it does not
// affect the watcher.
py::list SourceWatcher::watched_globs() const {
  py::list out;
  for (const auto& glob : watched_) out.append(text_of_utf8(glob));
  return out;
}

// Holds the configured and added globs only; the built-in ones from `kDefaultIgnored` are not
// listed.
py::list SourceWatcher::ignored_globs() const {
  py::list out;
  for (const auto& glob : ignored_) out.append(text_of_utf8(glob));
  return out;
}

// Patterns are resolved against the file system when they are added, not at every test.
void SourceWatcher::rebuild_patterns() {
  py::list ignored;
  py::list watched;
  // Each rebuild resolves all the globs again, so a directory that has appeared since the last one
  // is now taken into account for the old globs too.
  for (const char* glob : kDefaultIgnored) ignored.append(text_of_utf8(normalise_glob(glob)));
  for (const auto& glob : ignored_) ignored.append(text_of_utf8(normalise_glob(glob)));
  for (const auto& glob : watched_) watched.append(text_of_utf8(normalise_glob(glob)));
  auto patterns = std::make_shared<Patterns>();
  patterns->ignored = matchers_of<Matchers>(ignored);
  patterns->watched = matchers_of<Matchers>(watched);
  // The new set is finished before it replaces the old one. A test in progress goes on with the
  // set it holds, and if a glob above throws, the old patterns stay in force.
  patterns_ = std::move(patterns);
}

py::list SourceWatcher::watch_roots() {
  py::list roots;
  py::object cwd = borrow(state().path_type)(".");
  for (py::handle glob : core.attr("config").attr("watched_paths")) {
    py::object root = cwd;
    py::object parts = borrow(state().pure_path_type)(glob).attr("parts");
    for (py::handle part : parts) {
      if (utf8_text(part).find(kStar) == std::string::npos) root = root / part;
    }
    // A glob without stars may name a file; its directory is watched instead, so "src/app.py"
    // yields "src".
    if (truthy(root.attr("is_file")())) root = root.attr("parent");
    roots.append(root.attr("absolute")().attr("resolve")());
  }
  return roots;
}

// A relative path is taken from the core's root, not from the current directory; an absolute one
// is returned unchanged.
py::object SourceWatcher::make_absolute(py::handle path) {
  py::object given = borrow(state().path_type)(path);
  if (truthy(given.attr("is_absolute")())) return given;
  return borrow(state().path_type)(core.attr("root")) / given;
}

std::string SourceWatcher::normalise_glob(const std::string& glob) {
  const std::string marked = replace_all(glob, kStar, kStarMarker);
  py::object resolved = make_absolute(text_of_utf8(marked)).attr("resolve")();
  // The leading part that exists on disk is made of real names (the root's, a linked
  // directory's), not of the user's glob: it is escaped, so that a root named "a[1]" matches.
  py::object parts = resolved.attr("parts");
  py::object prefix = borrow(state().path_type)(parts[py::int_(0)]);
  // Part 0 is the path's anchor, "/" on POSIX, and is already in the prefix. The walk ends at the
  // first part that holds a marker or does not exist, so everything from there on keeps its
  // meaning as a pattern.
  for (std::size_t i = 1; i < py::len(parts); ++i) {
    py::object part = parts[py::int_(i)];
    if (utf8_text(part).find(kStarMarker) != std::string::npos) break;
    py::object longer = prefix / part;
    if (!truthy(longer.attr("exists")())) break;
    prefix = longer;
  }
  const std::string head = utf8_text(py::str(prefix));
  // `prefix` is built from the leading parts of `resolved`, so its text begins that of `resolved`,
  // and its length in bytes is where the tail starts. When the whole path exists the tail is
  // empty.
  const std::string tail = utf8_text(py::str(resolved)).substr(head.size());
  const std::string escaped = glob_translation::escape(head);
  // The markers become stars only after the head has been escaped; otherwise the user's stars
  // could not be told from real characters in a name.
  return kCandidatePrefix + without_leading_slashes(replace_all(escaped + tail, kStarMarker, kStar));
}

bool SourceWatcher::tracks(const std::string& normal_path) {
  // This copy keeps the set alive and unchanged for the whole test, even if `rebuild_patterns`
  // replaces it meanwhile.
  std::shared_ptr<const Patterns> patterns = patterns_;
  if (!patterns) return false;
  const std::string candidate = kCandidatePrefix + without_leading_slashes(normal_path);
  py::object text;
  // The ignored globs are asked first, which is what makes them win.
  if (matches(patterns->ignored, candidate, text)) return false;
  return matches(patterns->watched, candidate, text);
}

// Takes a path that is already normalised; `dispatch` uses it to avoid doing that work twice.
bool SourceWatcher::guarded_tracks(const std::string& normal_path) {
  return errors::internal_error_guard([&] { return tracks(normal_path); });
}

// Takes a path as given. It is normalised inside the guard, so a failure there is handled like one
// in the match.
bool SourceWatcher::should_track(py::handle path) {
  return errors::internal_error_guard([&] { return tracks(normal(path)); });
}

// ---- The observer's thread

void SourceWatcher::dispatch(py::handle event) {
  try {
    if (stopped_) return;
    const std::string type = py::str(event.attr("event_type"));
    // watchdog also reports such things as opened and closed files; they are dropped before any
    // work on their paths.
    if (type != "modified" && type != "deleted" && type != "moved" && type != "created") return;
    py::object src = event.attr("src_path");
    const std::string src_normal = normal(src);
    const bool src_tracked = guarded_tracks(src_normal);
    if (!src_tracked) note_link_out(src, src_normal);
    if (type != "moved") {
      if (!src_tracked) return;
      // The queue gets normalised paths only. An event whose path is already in that form is
      // passed on as it is; otherwise a new event of the same class is made with the normalised
      // path.
      queue_of(event_queue).enqueue_normal(utf8_text(py::str(src)) == src_normal
                                               ? borrow(event)
                                               : py::type::of(event)(text_of_utf8(src_normal)));
      return;
    }
    py::object dest = event.attr("dest_path");
    const std::string dest_normal = dest.is_none() ? std::string() : normal(dest);
    // A move is judged by each end separately. From one tracked name to another it enqueues two
    // events, first the move and then a modification of the destination.
    if (src_tracked) {
      queue_of(event_queue).enqueue_normal(
          py::type::of(event)(text_of_utf8(src_normal), text_of_utf8(dest_normal)));
    }
    // A file renamed over a tracked one (how many editors save) changed that file.
    if (!dest.is_none() && !truthy(event.attr("is_directory"))) {
      // An editor that writes "a.py.tmp" and renames it to "a.py" causes no modify event for
      // "a.py" by the rename itself, so one is made here, even though the source is not tracked.
      if (guarded_tracks(dest_normal)) {
        queue_of(event_queue).enqueue_normal(
            borrow(events::watchdog_events().modified)(text_of_utf8(dest_normal)));
      } else {
        note_link_out(dest, dest_normal);
      }
    }
  } catch (py::error_already_set& error) {
    // Watchdog's thread would end for good: the notification is dropped instead.
    py::object exc = errors::exception_of(error);
    if (is_instance(exc, errors::guarded_failure())) return;  // reported by the guard
    errors::HandlingException handling(exc);
    diagnostics::log(Level::Error, "File event dropped", py::none(), /*with_traceback=*/true);
  }
}

// Tells the user when a watched name has become a link to a place that is not watched, for example
// "/srv/app/a.py" now leading to "/data/a.py". Its changes would otherwise stop being reloaded
// without a word.
void SourceWatcher::note_link_out(py::handle path, const std::string& normal_path) {
  py::object os_path = py::module_::import("os.path");
  const std::string given = utf8_text(os_path.attr("abspath")(path));
  // `abspath` does not follow links, so a result equal to the normalised path means that no link
  // is involved. This comparison and the lookup come before `islink`, which has to ask the disk.
  if (given == normal_path || links_out_.contains(given)) return;
  if (!truthy(os_path.attr("islink")(given)) || !guarded_tracks(given)) return;
  // Remembered so that further events for the same link do not repeat the message.
  links_out_.insert(given);
  support::runtime_utils::print_stderr(
      "tovarin: " + support::runtime_utils::console_path(given) + " is now a link to " +
      normal_path + ", which is not watched: its changes are not reloaded. Put the file itself "
      "back, or add its directory to TOVARIN_PATH.");
}

// Passes the event on as it is: unlike `dispatch`, it checks neither the type nor whether the path
// is tracked.
void SourceWatcher::on_any_event(py::handle event) { queue_of(event_queue).enqueue(event); }

// ---- The queue's worker thread

void SourceWatcher::log_step(const char* text, py::handle event) {
  // Leaves early so that shortening the name and describing the event cost nothing when the level
  // is off.
  if (!diagnostics::log_enabled(Level::Info)) return;
  const std::string shown =
      support::display_names::registry().shorten_name(text_of(event.attr("src_path")));
  diagnostics::log(Level::Info, std::string(text) + shown + ".", events::describe_event(event));
}

// Handles one event through the hooks: `on_file_event` first, whatever the type, then the hook for
// the type. The flag decides for deletions and moves; for a modification the suffix ".py" is
// enough.
void SourceWatcher::handle_event(py::handle event, bool is_module_file) {
  errors::internal_error_guard([&] {
    const auto& kinds = events::watchdog_events();
    py::object path = path_of(event);
    hook(&Hooks::on_file_event, "on_file_event")(path);
    if (is_instance(event, kinds.modified)) {
      // A Python file is a module file even before any module was loaded from it: the core
      // skips it then, and the plug-ins do not hear of it.
      if (is_module_file || utf8_text(path.attr("suffix")) == ".py") {
        log_step("Handling modify event for ", event);
        hook(&Hooks::on_module_file_modified, "on_module_file_modified")(path);
      } else {
        log_step("Handling other source modify event for ", event);
        hook(&Hooks::on_other_file_modified, "on_other_file_modified")(path);
      }
    } else if (is_instance(event, kinds.deleted)) {
      log_step("Handling delete event for ", event);
      // Only a module file that disappears concerns the running program; another watched file
      // (a template, say) is only gone.
      if (is_module_file) hook(&Hooks::on_file_deleted, "on_file_deleted")(path);
    } else if (is_instance(event, kinds.moved)) {
      log_step("Handling move event for ", event);
      if (is_module_file) {
        hook(&Hooks::on_file_moved, "on_file_moved")(path, as_path(normal(event.attr("dest_path"))));
      }
    } else if (is_instance(event, kinds.created)) {
      log_step("Handling create event for ", event);
    }
    // Reached only if the hooks above did not throw. `grace_check` later compares the next module
    // file with this event, so other files must not replace it.
    if (is_module_file) {
      last_event = borrow(events::watch_event_class())(event);
    }
  });
}

// Remembers which hook objects the receiver stands for. The later comparisons are by identity, so
// replacing a hook in the record is enough to have the new one called in place of the receiver.
void SourceWatcher::set_receiver(SaveReceiver* receiver, py::object hooks_record) {
  receiver_ = receiver;
  receiver_single_ = events::hook_of(hooks_record, &Hooks::on_module_file_modified,
                                     "on_module_file_modified");
  receiver_together_ = events::hook_of(hooks_record, &Hooks::on_module_files_modified,
                                       "on_module_files_modified");
  receiver_file_event_ = events::hook_of(hooks_record, &Hooks::on_file_event, "on_file_event");
}

// Gives the receiver only if the hook in `field` is still the one seen by `set_receiver`; on null
// the caller must go through the hook. Only the single-file and the together field may be passed,
// because anything but the first is compared with the second.
SaveReceiver* SourceWatcher::receiver_for(py::object Hooks::*field) const {
  if (!receiver_) return nullptr;
  auto* record = dynamic_cast<Hooks*>(objects::PyRecord::of(hooks.ptr()));
  if (!record) return nullptr;
  const py::object& registered = field == &Hooks::on_module_file_modified ? receiver_single_
                                                                         : receiver_together_;
  return (record->*field).is(registered) ? receiver_ : nullptr;
}

void SourceWatcher::note_file_event(py::handle path) {
  // The core's own handler does nothing: it is not called.
  auto* record = dynamic_cast<Hooks*>(objects::PyRecord::of(hooks.ptr()));
  if (receiver_ && record && record->on_file_event.is(receiver_file_event_)) return;
  hook(&Hooks::on_file_event, "on_file_event")(path);
}

// Needs both `verdict.saved` and a receiver, which the callers check first. It has no guard of its
// own, so they also wrap the call in one.
void SourceWatcher::route_saved(const events::Verdict& verdict) {
  const modules::patcher::SavedFile& saved = *verdict.saved;
  note_file_event(saved.path);
  log_step("Handling modify event for ", verdict.event);
  receiver_->on_saved(saved);
}

void SourceWatcher::handle_batch(py::handle verdicts) {
  std::vector<events::Verdict> typed;
  for (py::handle item : verdicts) {
    // `reinterpret_borrow` neither checks nor converts, so each item must really be a tuple of an
    // event and a flag. Verdicts that come this way carry no saved file and take the route by
    // path.
    py::tuple verdict = py::reinterpret_borrow<py::tuple>(item);
    typed.push_back(events::Verdict{verdict[0], truthy(verdict[1]), std::nullopt});
  }
  on_verdicts(typed);
}

// Modified module files are held back while a together hook is set, and the other verdicts are
// handled first, in their order. From a modified "a.py", a deleted "b.py" and a modified "c.py",
// the deletion is handled first and then "a.py" and "c.py" go out in one call.
void SourceWatcher::on_verdicts(std::vector<events::Verdict>& verdicts) {
  const auto& kinds = events::watchdog_events();
  py::object together = py::none();
  if (auto* record = dynamic_cast<Hooks*>(objects::PyRecord::of(hooks.ptr()))) {
    together = record->on_module_files_modified;
  } else {
    together = attr_or_none(hooks, "on_module_files_modified");
  }
  std::vector<events::Verdict*> module_files;  // the modified module files
  for (events::Verdict& verdict : verdicts) {
    const bool module_file =
        is_instance(verdict.event, kinds.modified) &&
        (verdict.flag || utf8_text(py::str(verdict.event.attr("src_path"))).ends_with(".py"));
    // Without a together hook nothing is held back, and each file is handled alone in its turn.
    if (module_file && !together.is_none()) {
      module_files.push_back(&verdict);
      continue;
    }
    if (verdict.saved && receiver_for(&Hooks::on_module_file_modified)) {
      errors::internal_error_guard([&] {
        route_saved(verdict);
        last_event = borrow(events::watch_event_class())(verdict.event);
      });
      continue;
    }
    handle_event(verdict.event, verdict.flag);
  }
  if (module_files.empty()) return;
  // One file alone takes the single-file route even when a together hook is set.
  if (module_files.size() == 1) {
    events::Verdict& verdict = *module_files[0];
    if (verdict.saved && receiver_for(&Hooks::on_module_file_modified)) {
      errors::internal_error_guard([&] {
        route_saved(verdict);
        last_event = borrow(events::watch_event_class())(verdict.event);
      });
    } else {
      handle_event(verdict.event, verdict.flag);
    }
    return;
  }
  errors::internal_error_guard([&] {
    SaveReceiver* receiver = receiver_for(&Hooks::on_module_files_modified);
    std::vector<modules::patcher::SavedFile> files;
    py::list paths;
    for (events::Verdict* verdict : module_files) {
      // `path` holds its own reference, so it stays valid when the saved file is moved away below.
      py::object path = verdict->saved ? verdict->saved->path : path_of(verdict->event);
      note_file_event(path);
      log_step("Handling modify event for ", verdict->event);
      if (receiver) {
        // The receiver needs an entry for each file, so a verdict without a saved file gets one
        // made from its path.
        files.push_back(verdict->saved ? std::move(*verdict->saved)
                                       : modules::patcher::SavedFile::of_path(path));
      }
      paths.append(path);
    }
    if (receiver) {
      receiver->on_saved_together(files);
    } else {
      together(paths);
    }
    // Only `saved` was moved from above; the verdict's event is intact. The last file of the group
    // becomes the previous event for `grace_check`.
    last_event = borrow(events::watch_event_class())(module_files.back()->event);
  });
}

// Reports two different module files that changed within the grace period, the earlier one first.
// With a period of 2.0 and a previous event at 10.0, a call at 11.5 or at exactly 12.0 reports
// both, and one at 12.1 does nothing. It must run before `last_event` is replaced by the current
// event, or the two paths are equal and it returns.
void SourceWatcher::grace_check(py::handle event, bool is_module_file) {
  if (!is_module_file || last_event.is_none()) return;
  const auto& previous = objects::object_tree::as<events::WatchEvent>(last_event);
  const std::string before = normal(previous.event.attr("src_path"));
  const std::string current = normal(event.attr("src_path"));
  if (before == current) return;
  const double elapsed = now() - previous.time;
  // Read from the Python class at each call, so a subclass or an assignment to the class attribute
  // can change it.
  const double grace = py::type::of(self()).attr("grace_period").cast<double>();
  if (elapsed > grace) return;
  py::list paths;
  paths.append(as_path(before));
  paths.append(as_path(current));
  hook(&Hooks::on_many_files_modified, "on_many_files_modified")(paths);
}

// ---- Start and stop

void SourceWatcher::start() {
  diagnostics::log(Level::Info, "Starting Watchdog");
  // Registered before the observer's thread exists, so the thread never runs without its exit
  // handler in place.
  borrow(state().atexit_register)(self().attr("_shutdown"));
  observer.attr("start")();
}

void SourceWatcher::stop() {
  if (stopped_) return;
  // Set before the closing steps, so that `dispatch` drops what still arrives during them and a
  // second call returns at once. `start` does not reset it.
  stopped_ = true;
  // First wake the observer's thread if it waits for the queue (this thread may hold the queue
  // for a batch): watchdog's stop waits for that thread to finish its notification.
  if (!observer.is_none()) {
    // Only to spare the close a wait: a failure here leaves the stop as it was.
    try {
      observer::release_watches(observer);
    } catch (py::error_already_set& error) {
      // KeyboardInterrupt and SystemExit do not derive from Exception and must go on to the
      // caller; an ordinary error is only logged, and the stop continues.
      if (!error.matches(PyExc_Exception)) throw;
      diagnostics::log(Level::Debug, "Releasing the watches before the stop failed");
    }
  }
  if (!event_queue.is_none()) queue_of(event_queue).close(kCloseGrace);
  if (!observer.is_none()) observer.attr("stop")();
}

void SourceWatcher::shutdown() {
  stop();
  py::object worker = queue_of(event_queue).worker;
  if (worker.is_none() || !truthy(worker.attr("is_alive")())) return;
  // The stop may come from the worker itself, and a Python thread that joins itself gets a
  // RuntimeError.
  if (worker.is(borrow(state().current_thread)())) return;
  worker.attr("join")(kWorkerJoinTimeout);
}

// Gives the collector the references that can close a cycle, such as the core or hooks bound to
// it. A nonzero result from `visit` must be returned at once.
int SourceWatcher::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&core, &hooks, &event_queue, &last_event, &observer,
                                &receiver_single_, &receiver_together_, &receiver_file_event_}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  return PyRecord::traverse(visit, arg);
}

void SourceWatcher::clear_references() {
  core = py::none();
  hooks = py::none();
  event_queue = py::none();
  last_event = py::none();
  // A plain pointer that owns nothing. It is reset together with the hooks it was registered for,
  // after which `receiver_for` returns null.
  receiver_ = nullptr;
  receiver_single_ = py::object();
  receiver_together_ = py::object();
  receiver_file_event_ = py::object();
}

py::handle source_watcher_class() { return state().watcher_class; }
py::handle hooks_class() { return state().hooks_class; }

}  // namespace vessik::core::source_watcher
