// tovarin.vessik.core.source_watcher: which files the engine watches, and what a change of one
// of them leads to.
//
// Paths are tracked by glob patterns (wcmatch's globmatch with GLOBSTAR and DOTGLOB, patterns
// anchored at the core's root): the configuration's watched and ignored paths, DEFAULT_IGNORED,
// and patterns that plug-ins add while the program runs; an ignored pattern always wins. The
// observer watches, recursively, the directory of each watched pattern of the configuration.
//
// On the observer's thread, `dispatch` keeps the notifications of the four kinds whose path is
// tracked (a move counts for its source when the source is tracked, and as a modification of its
// destination when the destination is tracked) and hands them to the event queue. A failure there
// is logged and drops that notification only: watchdog's thread dies on any exception. On the
// queue's worker thread, `handle_event` routes each verdict to the core's hooks; the saves of
// module files reach the core by C++ calls (`SaveReceiver`) while its hooks are in place.
//
// Every path goes through one normaliser (absolute, links resolved: the source registry's), so
// a module imported through a linked directory is tracked and reloaded like any other; hooks
// receive pathlib.Path objects.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vessik/core/event_queue.h"
#include "vessik/core/glob_translation.h"
#include "vessik/modules/patcher.h"
#include "vessik/objects/record_base.h"

namespace vessik::core::source_watcher {

namespace py = pybind11;

// The ignored patterns that every watcher has, in this order.
inline constexpr const char* kDefaultIgnored[] = {
    "**/.*", ".**/*", "**/venv/*", "**/*~", "**/__pycache__", "**/tovarin_config.py"};

// The core's side of the modified module files, reached by C++ calls with the saves as the
// event queue judged them, while the hooks' handlers are still the ones the core registered.
class SaveReceiver {
 public:
  virtual ~SaveReceiver() = default;
  virtual void on_saved(const modules::patcher::SavedFile& saved) = 0;
  // Several module files of one batch.
  virtual void on_saved_together(std::vector<modules::patcher::SavedFile>& files) = 0;
};

class SourceWatcher : public objects::PyRecord, public event_queue::BatchReceiver {
 public:
  // The core's handlers, each a callable whose result is ignored.
  class Hooks : public objects::PyRecord {
   public:
    py::object on_module_file_modified = py::none();
    py::object on_other_file_modified = py::none();
    py::object on_file_created = py::none();
    py::object on_file_deleted = py::none();
    py::object on_many_files_modified = py::none();
    py::object on_file_moved = py::none();
    py::object on_file_event = py::none();
    // The modified module files of one batch, when there are several (a list of paths).
    py::object on_module_files_modified = py::none();

    int traverse(visitproc visit, void* arg) const override;
    void clear_references() override;
  };

  // Fields, in order.
  py::object core = py::none();
  py::object hooks = py::none();
  py::object event_queue = py::none();
  py::object last_event = py::none();
  py::object observer = py::none();

  void post_init();

  void add_watched(py::handle glob);
  void add_ignored(py::handle glob);
  py::list watched_globs() const;
  py::list ignored_globs() const;
  py::list watch_roots();
  std::string normalise_glob(const std::string& glob);
  py::object make_absolute(py::handle path);
  // Guarded: a failure is reported as an internal error and comes out as GuardedFailure.
  bool should_track(py::handle path);
  // The same on a path already normalised.
  bool should_track_normal(const std::string& normal_path) { return guarded_tracks(normal_path); }

  void dispatch(py::handle event);
  void on_any_event(py::handle event);
  void handle_event(py::handle event, bool is_module_file);
  // The verdicts of one batch, (event, flag) each: every verdict but the modified module files
  // is routed alone, in order; those are then routed together, as one reload.
  void handle_batch(py::handle verdicts);
  void on_verdicts(std::vector<event_queue::Verdict>& verdicts) override;
  // The core's C++ side, and the hooks record whose handlers are the core's own.
  void set_receiver(SaveReceiver* receiver, py::object hooks_record);
  void grace_check(py::handle event, bool is_module_file);

  void start();
  void stop();
  // At interpreter exit: stops watching and waits (at most 3 seconds) for the event worker.
  void shutdown();

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  // The normalised globs, each translated once into wcmatch's regular expressions, so that a
  // test matches no glob anew: made and matched by `glob_translation` where it can (`own`), and
  // otherwise made by wcmatch and held as their fullmatch (positive ones; negative ones exclude).
  struct Matchers {
    std::vector<glob_translation::Expression> own;
    py::list positive;
    py::list negative;
  };
  struct Patterns {
    Matchers ignored;
    Matchers watched;
  };

  // The core's handler `field` of the hooks.
  py::object hook(py::object Hooks::*field, const char* name) const;
  void rebuild_patterns();
  // The filter on a normalised path.
  bool tracks(const std::string& normal);
  bool guarded_tracks(const std::string& normal);
  void log_step(const char* text, py::handle event);
  // One line (once per path) when a watched file became a link to a file that is not watched:
  // its changes would go unseen.
  void note_link_out(py::handle path, const std::string& normal_path);
  // The core's C++ side, when the hook `field` is still the one the core registered.
  SaveReceiver* receiver_for(py::object Hooks::*field) const;
  void route_saved(const event_queue::Verdict& verdict);
  void note_file_event(py::handle path);

  SaveReceiver* receiver_ = nullptr;
  py::object receiver_single_;
  py::object receiver_together_;
  py::object receiver_file_event_;

  std::vector<std::string> watched_;
  std::set<std::string> links_out_;
  std::vector<std::string> ignored_;
  std::shared_ptr<const Patterns> patterns_;
  bool stopped_ = false;
};

// The class, valid once the module is initialised.
py::handle source_watcher_class();
py::handle hooks_class();

void init(py::module_& m);

namespace detail {

// The module's Python objects and class-level values, set when it initialises
// (source_watcher_bind.cpp).
struct State {
  py::handle watcher_class;
  py::handle hooks_class;
  py::handle path_type;
  py::handle pure_path_type;
  py::handle time;
  py::handle atexit_register;
  py::handle current_thread;  // threading.current_thread
  // wcmatch, imported where a glob needs it (see glob_translation).
  py::handle glob_translate;
  py::handle glob_flags;
  py::handle re_compile;
};
State& state();

}  // namespace detail

}  // namespace vessik::core::source_watcher
