// tovarin.vessik.core.event_queue: turns the burst of notifications that one save of a file makes
// (created then modified, modified twice, deleted and created again, a temporary file renamed over
// the file) into at most one verdict per file.
//
// The source watcher hands every accepted notification to EventQueue.enqueue on the observer's
// thread. The first notification of a batch starts a merge worker (a daemon Python thread with a
// C++ target) that waits the merge period, takes the queue's lock, groups the pending
// notifications by path and gives the watcher's hook one new event per path: created (a new file),
// deleted (the path is gone; flagged when it is a parsed module file) or modified (a parsed module
// file whose one read shows a change against its registry key, flagged, with that read as the
// save that the watcher, the core and the module update work on; or another watched file whose
// text changed). A
// file that existed before and was replaced (deleted or moved away, then created again: how most
// editors save) is judged as modified. The lock is held through every verdict of the batch, so the
// watcher's routing and the core's reloads run one at a time on the worker's thread.
//
// The lock's waits release the GIL, and closing the queue (the watcher's stop, interpreter exit)
// wakes every waiter, so no engine thread stays blocked in C++ while the interpreter finalises.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vessik/modules/patcher.h"
#include "vessik/objects/record_base.h"

namespace vessik::source_model {
class SourceRegistry;
class ModuleKey;
}

namespace vessik::core::event_queue {

namespace py = pybind11;

// A lock held by one thread at a time, for a whole batch. Every wait releases the GIL (waking
// every 50 ms to let a signal through on the main thread); once closed, waits end at once and the
// lock can no longer be taken. Callers hold the GIL.
class BatchLock {
 public:
  // Takes the lock, waiting for it; false when the lock is closed.
  bool acquire();
  void release();
  bool held_by_current_thread() const;
  // Waits `seconds`; false when the lock was closed meanwhile (or before).
  bool sleep(double seconds);
  // Waits until the time that `until` gives (asked again whenever it passes); false when the
  // lock was closed meanwhile (or before). `until` runs without the GIL, and so does
  // `before_take`, called once the wait is over, just before the GIL is taken back.
  bool sleep_until(const std::function<std::chrono::steady_clock::time_point()>& until,
                   const std::function<void()>& before_take = {});
  // Wakes every waiter and makes later waits end at once; then waits, at most `grace` seconds,
  // until no thread is inside a wait any more (each has the GIL back and is on its way out).
  void close(double grace);
  bool closed() const;

 private:
  // Waits with the GIL released until `done` holds (checked with the mutex held) or the deadline
  // passes; counted in `inside_` until the GIL is taken back.
  template <typename Done>
  void wait(Done done, double seconds);
  template <typename Done, typename Deadline>
  void wait_until(Done done, Deadline deadline_of,
                  const std::function<void()>* before_take = nullptr);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::thread::id owner_;
  bool closed_ = false;
  int inside_ = 0;
};

// The handler `field` of a hooks record (the queue's, the watcher's), read as the C++ member; an
// object of another kind put in the record's place is asked for its attribute `name`.
template <typename Hooks>
py::object hook_of(py::handle hooks, py::object Hooks::*field, const char* name) {
  if (auto* record = dynamic_cast<Hooks*>(objects::PyRecord::of(hooks.ptr()))) {
    return record->*field;
  }
  return hooks.attr(name);
}

// The classes of the watchdog events the queue tells apart and makes; watchdog is imported on
// first use.
struct WatchdogEvents {
  py::handle created;
  py::handle deleted;
  py::handle modified;
  py::handle moved;
};
const WatchdogEvents& watchdog_events();

// A watchdog event stamped with the wall-clock time at which it was recorded.
class WatchEvent : public objects::PyRecord {
 public:
  py::object event = py::none();
  double time = 0;

  void post_init();
  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;
};

// One verdict of a batch: the event, its flag (a parsed module file), and for a modified module
// file the save as the queue judged it (its normal path and the read it was judged by).
struct Verdict {
  py::object event;
  bool flag = false;
  std::optional<modules::patcher::SavedFile> saved;
};

// The C++ receiver of a batch's verdicts (the source watcher), called directly instead of the
// hooks' on_batch while that is still the handler the receiver registered.
class BatchReceiver {
 public:
  virtual ~BatchReceiver() = default;
  virtual void on_verdicts(std::vector<Verdict>& verdicts) = 0;
};

class EventQueue : public objects::PyRecord {
 public:
  // The receiver of the verdicts: on_event(event, flag), or, when set, on_batch with the list of
  // the (event, flag) verdicts of one batch, in the order they were made.
  class Hooks : public objects::PyRecord {
   public:
    py::object on_event = py::none();
    py::object on_batch = py::none();
    int traverse(visitproc visit, void* arg) const override;
    void clear_references() override;
  };

  // Fields, in order.
  py::object hooks = py::none();
  py::list events;  // pending notifications, newest first
  py::object worker = py::none();
  py::object source_registry = py::none();
  py::dict last_content;  // absolute path text -> last stripped text of a non-module file

  void set_source_registry(py::object registry);

  void enqueue(py::handle event);
  // A notification whose paths are in normal form already (the watcher's): the batch does not
  // normalise them again.
  void enqueue_normal(py::handle event);
  // Calls `receiver` with the verdicts while the hooks' on_batch is `hook`.
  void set_receiver(BatchReceiver* receiver, py::object hook);
  void ensure_worker();
  void join_worker();
  void process_events();
  bool dispatch_created(py::list group);
  bool dispatch_deleted(py::list group);
  bool dispatch_modified(py::list group);
  // The same, on the group's path in normal form.
  bool dispatch_created(py::list group, const std::string& normal);
  bool dispatch_deleted(py::list group, const std::string& normal);
  bool dispatch_modified(py::list group, const std::string& normal);
  // Ends every wait and drops later notifications (see BatchLock::close).
  void close(double grace);

  int traverse(visitproc visit, void* arg) const override;
  void clear_references() override;

 private:
  void add(py::handle event);
  // The worker thread made and set, under the queue's lock, unless one is set (then null); it
  // is started once that lock is free (Thread.start waits for the new thread, which takes a
  // while under busy threads, and the worker's first step is to take the queue's lock).
  py::object claim_worker();
  void start_worker(py::handle thread);
  void run_batch();
  void end_batch();
  bool is_known(const std::string& normal);
  void on_event(py::handle event_class, py::handle path, bool flag);
  void hand_over(py::handle event, bool flag,
                 std::optional<modules::patcher::SavedFile> saved = std::nullopt);
  // The save of a parsed module file when its one read shows a change against the registry's
  // version, else nothing.
  std::optional<modules::patcher::SavedFile> judge_save(const source_model::ModuleKey& key,
                                                        const std::string& normal);
  // Waits the merge period and then, while a notification of a Python file came in, until the
  // grace period has passed since the newest one, so that files saved together are one batch
  // (at most kGraceWaitLimit periods after the merge period). The interpreter lock is let go
  // for the whole wait and taken back once, at its end (on the main thread, also between
  // slices). False when the queue was closed meanwhile.
  bool wait_for_batch(unsigned long program_interval);

  BatchLock lock_;
  // The steady-clock time of the newest notification of a Python file, and whether one came
  // since the last batch began.
  std::atomic<std::int64_t> last_source_notice_{0};
  std::atomic<bool> source_notice_pending_{false};
  // The program's switch interval when the worker was started (in microseconds).
  unsigned long program_interval_ = 0;
  // The verdicts of the batch under way, when the hooks take them together.
  std::vector<Verdict>* verdicts_ = nullptr;
  std::shared_ptr<source_model::SourceRegistry> registry_;
  // The path texts that came in normal form since the last batch began.
  std::set<std::string> normal_paths_;
  BatchReceiver* receiver_ = nullptr;
  py::object receiver_hook_;
};

// The log data of a watchdog event: its event type and its shortened source path.
py::dict describe_event(py::handle event);

// The classes, valid once the module is initialised.
py::handle event_queue_class();
py::handle queue_hooks_class();
py::handle watch_event_class();

void init(py::module_& m);

namespace detail {

// Module-level handles, resolved at init (event_queue_bind.cpp: the standard library) or on
// first use (watchdog).
struct State {
  unsigned long main_ident = 0;  // the interpreter's main thread
  py::handle queue_class;
  py::handle hooks_class;
  py::handle watch_event_class;
  py::handle time;
  py::handle exists;
  py::handle isfile;
  py::handle open;
  py::handle pure_path;
  py::handle path_type;
  py::handle thread_class;
  WatchdogEvents watchdog;
  py::handle live_workers;  // the workers started and maybe still running (a list, made on use)
  bool exit_hook = false;   // threading's exit hook joins them
};
State& state();

}  // namespace detail

}  // namespace vessik::core::event_queue
