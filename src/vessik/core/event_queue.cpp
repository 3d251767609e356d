#include "vessik/core/event_queue.h"

#include <chrono>
#include <string>

#include "vessik/base/engine_state.h"
#include "vessik/diagnostics/errors.h"
#include "vessik/diagnostics/log.h"
#include "vessik/engine_settings/engine_settings.h"
#include "vessik/objects/object_tree.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/registry.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/disk_cache.h"
#include "vessik/support/display_names.h"
#include "vessik/support/thread_exit.h"

namespace vessik::core::event_queue {

detail::State& detail::state() { return base::engine_state<detail::State>(); }

namespace {

using detail::state;

using diagnostics::Level;
using objects::visit_ref;


constexpr double kWaitSlice = 0.05;
// The longest wait for quiet sources, in grace periods: a steady stream of saves still reloads.
constexpr double kGraceWaitLimit = 10.0;

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool is_python_path(py::handle path) {
  return utf8_text(py::str(path)).ends_with(".py");
}

// The switch interval from the end of the worker's wait to the end of its batch. The worker's
// thread asks for the interpreter lock after this long instead of the program's interval, and the
// lock passes among waiting threads that often, so that each taking-back from busy threads costs
// about a millisecond instead of a program interval or more per waiting thread. It is kept short
// for the whole batch: a thread that began to wait under it asks for the lock soon after the
// worker took it, and under a raised interval the worker would then wait a raised interval or
// more for it; under the short one, such a loss costs a millisecond.
constexpr unsigned long kTakeBackInterval = 100;  // microseconds

// Called with or without the interpreter lock: the interval is a plain word of the lock's state,
// read by each waiting thread as it begins a wait.
void lower_interval(unsigned long program) {
  if (program > kTakeBackInterval) interpreter::set_switch_interval(kTakeBackInterval);
}

// With the lock held again: the program's interval, unless the program set its own meanwhile.
void restore_interval(unsigned long program) {
  if (program > kTakeBackInterval && interpreter::switch_interval() == kTakeBackInterval) {
    interpreter::set_switch_interval(program);
  }
}

bool exists(py::handle path) { return truthy(borrow(state().exists)(path)); }

// A worker is a daemon thread: one still in a batch when the interpreter finalises would be
// stopped inside engine code. threading's exit hooks run before that; this one gives each
// running worker up to this long to finish its batch.
constexpr double kExitJoinSeconds = 3.0;

void join_workers_at_exit() {
  py::object this_thread = py::module_::import("threading").attr("current_thread")();
  for (py::handle thread : py::reinterpret_borrow<py::list>(state().live_workers)) {
    if (!thread.is(this_thread) && truthy(thread.attr("is_alive")())) {
      thread.attr("join")(kExitJoinSeconds);
    }
  }
}

// Keeps the started worker for the exit hook, dropping those that have ended.
void note_started_worker(py::handle thread) {
  if (!state().live_workers) state().live_workers = keep(py::list());
  auto workers = py::reinterpret_borrow<py::list>(state().live_workers);
  py::list alive;
  for (py::handle each : workers) {
    if (truthy(each.attr("is_alive")())) alive.append(each);
  }
  alive.append(thread);
  if (PyList_SetSlice(workers.ptr(), 0, PyList_GET_SIZE(workers.ptr()), alive.ptr()) < 0) {
    throw py::error_already_set();
  }
  if (!state().exit_hook) {
    state().exit_hook = support::thread_exit::at_exit(py::cpp_function(&join_workers_at_exit));
  }
}

// Releases a BatchLock when the scope ends; touches no Python object.
class Releaser {
 public:
  explicit Releaser(BatchLock& lock) : lock_(lock) {}
  ~Releaser() { lock_.release(); }
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

 private:
  BatchLock& lock_;
};

// Logs a failure while a batch was handled; the failure is the exception being handled.
void log_batch_failure(py::error_already_set& error, py::handle group) {
  py::object exc = diagnostics::errors::exception_of(error);
  // The guard of the watcher's routing has reported its failure already.
  if (is_instance(exc, diagnostics::errors::guarded_failure())) {
    diagnostics::log(Level::Debug, "File event dropped after a reported failure");
    return;
  }
  diagnostics::errors::HandlingException handling(exc);
  py::object data = py::none();
  if (diagnostics::log_enabled(Level::Error)) data = describe_event(group[py::int_(0)]);
  diagnostics::log(Level::Error, "Failed to handle file event", data, /*with_traceback=*/true);
}

}  // namespace

// ---- BatchLock

template <typename Done, typename Deadline>
void BatchLock::wait_until(Done done, Deadline deadline_of,
                           const std::function<void()>* before_take) {
  using Clock = std::chrono::steady_clock;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++inside_;
  }
  auto leave = [this] {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      --inside_;
    }
    changed_.notify_all();
  };
  // Only the main thread takes the interpreter lock back between slices, to let a signal
  // through: on another thread each taking-back waits for busy threads, often far longer than a
  // slice.
  const bool main = PyThread_get_thread_ident() == state().main_ident;
  while (true) {
    bool finished = false;
    {
      py::gil_scoped_release released;
      std::unique_lock<std::mutex> guard(mutex_);
      while (true) {
        const Clock::time_point deadline = deadline_of();
        if (done() || Clock::now() >= deadline) {
          finished = true;
          if (before_take && *before_take) (*before_take)();
          break;
        }
        const Clock::time_point until =
            main ? std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(kWaitSlice)))
                 : deadline;
        changed_.wait_until(guard, until, [&] { return done(); });
        if (main && !done() && Clock::now() < deadline_of()) break;  // the slice is over
      }
    }
    if (finished) break;
    if (PyErr_CheckSignals() != 0) {
      leave();
      throw py::error_already_set();
    }
  }
  leave();
}

template <typename Done>
void BatchLock::wait(Done done, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  wait_until(done, [deadline] { return deadline; });
}

bool BatchLock::sleep_until(const std::function<std::chrono::steady_clock::time_point()>& until,
                            const std::function<void()>& before_take) {
  wait_until([this] { return closed_; }, until, &before_take);
  return !closed();
}

bool BatchLock::acquire() {
  while (true) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_) return false;
      if (!held_) {
        held_ = true;
        owner_ = std::this_thread::get_id();
        return true;
      }
    }
    wait([this] { return closed_ || !held_; }, 3600.0);
  }
}

void BatchLock::release() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
    owner_ = std::thread::id();
  }
  changed_.notify_all();
}

bool BatchLock::held_by_current_thread() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_ && owner_ == std::this_thread::get_id();
}

bool BatchLock::sleep(double seconds) {
  if (seconds > 0) wait([this] { return closed_; }, seconds);
  return !closed();
}

void BatchLock::close(double grace) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  // The waiters need the GIL to leave; this thread's own count (none) never holds it up.
  wait([this] { return inside_ <= 1; }, grace);
}

bool BatchLock::closed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

// ---- Watchdog's events

const WatchdogEvents& watchdog_events() {
  if (!state().watchdog.created) {
    py::object events = py::module_::import("watchdog.events");
    state().watchdog.deleted = keep(events.attr("FileDeletedEvent"));
    state().watchdog.modified = keep(events.attr("FileModifiedEvent"));
    state().watchdog.moved = keep(events.attr("FileSystemMovedEvent"));
    state().watchdog.created = keep(events.attr("FileCreatedEvent"));
  }
  return state().watchdog;
}

py::dict describe_event(py::handle event) {
  py::dict data;
  data["event_type"] = event.attr("event_type");
  data["src_path"] = support::display_names::display_path(event.attr("src_path"));
  return data;
}

// ---- WatchEvent

void WatchEvent::post_init() { time = borrow(state().time)().cast<double>(); }

int WatchEvent::traverse(visitproc visit, void* arg) const {
  if (int error = visit_ref(event, visit, arg)) return error;
  return PyRecord::traverse(visit, arg);
}

void WatchEvent::clear_references() { event = py::none(); }

// ---- EventQueue

int EventQueue::Hooks::traverse(visitproc visit, void* arg) const {
  if (int error = visit_ref(on_event, visit, arg)) return error;
  if (int error = visit_ref(on_batch, visit, arg)) return error;
  return PyRecord::traverse(visit, arg);
}

void EventQueue::Hooks::clear_references() {
  on_event = py::none();
  on_batch = py::none();
}

void EventQueue::set_source_registry(py::object registry) {
  registry_ = registry.cast<std::shared_ptr<source_model::SourceRegistry>>();
  source_registry = std::move(registry);
}

void EventQueue::add(py::handle event) {
  if (diagnostics::log_enabled(Level::Info)) {
    diagnostics::log(Level::Info,
                     "Enqueuing \"" + type_name(py::type::of(event)) + "\" event",
                     describe_event(event));
  }
  if (PyList_Insert(events.ptr(), 0, event.ptr()) < 0) throw py::error_already_set();
  py::object dest = attr_or_none(event, "dest_path");
  if (is_python_path(event.attr("src_path")) || (!dest.is_none() && is_python_path(dest))) {
    last_source_notice_ = steady_now();
    source_notice_pending_ = true;
  }
}

void EventQueue::enqueue_normal(py::handle event) {
  if (lock_.held_by_current_thread()) {
    add(event);
    normal_paths_.insert(utf8_text(py::str(event.attr("src_path"))));
    return;
  }
  py::object worker_to_start;
  {
    if (!lock_.acquire()) return;
    Releaser release(lock_);
    add(event);
    normal_paths_.insert(utf8_text(py::str(event.attr("src_path"))));
    worker_to_start = claim_worker();
  }
  start_worker(worker_to_start);
}

void EventQueue::set_receiver(BatchReceiver* receiver, py::object hook) {
  receiver_ = receiver;
  receiver_hook_ = std::move(hook);
}

void EventQueue::enqueue(py::handle event) {
  // From the worker itself (a hook that reports a change): the lock is this thread's already,
  // and the notification joins the next batch.
  if (lock_.held_by_current_thread()) {
    add(event);
    return;
  }
  py::object worker_to_start;
  {
    if (!lock_.acquire()) return;  // closed: the watcher has stopped
    Releaser release(lock_);
    add(event);
    worker_to_start = claim_worker();
  }
  start_worker(worker_to_start);
}

void EventQueue::ensure_worker() { start_worker(claim_worker()); }

py::object EventQueue::claim_worker() {
  if (!worker.is_none()) return py::object();
  py::object self = self_object();
  py::cpp_function body([self] { objects::object_tree::as<EventQueue>(self).process_events(); });
  py::object thread = borrow(state().thread_class)(
      py::arg("target") = body, py::arg("name") = "tovarin-events", py::arg("daemon") = true);
  worker = thread;
  return thread;
}

void EventQueue::start_worker(py::handle thread) {
  if (!thread) return;
  // The new thread's first taking of the interpreter lock is on the way of a save: it happens
  // under the short interval, which the worker puts back as soon as it runs. (Started by the
  // worker at the end of its batch, the interval now is the batch's: the program's stays.)
  if (!KeptLock::held()) program_interval_ = interpreter::switch_interval();
  lower_interval(program_interval_);
  try {
    thread.attr("start")();
  } catch (py::error_already_set&) {
    restore_interval(program_interval_);
    if (worker.is(thread)) worker = py::none();
    throw;
  }
  note_started_worker(thread);
}

void EventQueue::join_worker() {
  if (worker.is_none()) objects::raise_bare(PyExc_AssertionError);
  worker.attr("join")();
}

void EventQueue::process_events() {
  const unsigned long program = program_interval_;
  restore_interval(program);
  // The wait ends under the short interval (see `kTakeBackInterval`), which stays until the end
  // of the batch; then the program's returns.
  const bool batch = wait_for_batch(program);
  struct Restore {
    unsigned long program;
    ~Restore() { restore_interval(program); }
  } restore{program};
  if (!batch) return;
  // The queue's lock first: the thread that started this worker may still hold it, and a wait
  // for it lets the interpreter lock go.
  if (!lock_.acquire()) return;
  // The batch's reloads keep the interpreter lock to the end, under the short interval rather
  // than the raised one.
  KeptLock kept(KeptLock::kJustTaken);
  lower_interval(program);
  try {
    run_batch();
  } catch (py::error_already_set& error) {
    end_batch();
    // Nothing leaves this thread: the thread machinery would print a raw traceback.
    py::object exc = diagnostics::errors::exception_of(error);
    diagnostics::errors::HandlingException handling(exc);
    diagnostics::log(Level::Error, "A batch of file events stopped", py::none(),
                     /*with_traceback=*/true);
    return;
  }
  end_batch();
}

bool EventQueue::wait_for_batch(unsigned long program_interval) {
  using Clock = std::chrono::steady_clock;
  auto period = [](double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  const double merge = py::type::of(self()).attr("merge_period").cast<double>();
  const double grace = py::type::of(self()).attr("grace_period").cast<double>();
  const Clock::time_point merged = Clock::now() + period(merge);
  const Clock::time_point limit = merged + period(kGraceWaitLimit * grace);
  // Read without the interpreter lock: the newest notice is an atomic.
  return lock_.sleep_until([this, merged, limit, grace, period] {
    if (!source_notice_pending_) return merged;
    const Clock::time_point quiet =
        Clock::time_point(std::chrono::nanoseconds(last_source_notice_.load())) + period(grace);
    return std::max(merged, std::min(quiet, limit));
  }, [program_interval] { lower_interval(program_interval); });
}

void EventQueue::run_batch() {
  py::list batch = events;
  events = py::list();
  std::set<std::string> normal_paths;
  normal_paths.swap(normal_paths_);
  source_notice_pending_ = false;
  py::object on_batch = py::none();
  if (auto* record = dynamic_cast<Hooks*>(objects::PyRecord::of(hooks.ptr()))) {
    on_batch = record->on_batch;
  } else {
    on_batch = attr_or_none(hooks, "on_batch");
  }
  // The watcher's own handler is called in C++, with the verdicts as they are.
  BatchReceiver* receiver =
      receiver_ && !on_batch.is_none() && on_batch.is(receiver_hook_) ? receiver_ : nullptr;
  std::vector<Verdict> verdicts;
  verdicts_ = on_batch.is_none() ? nullptr : &verdicts;
  struct Reset {
    std::vector<Verdict>*& target;
    ~Reset() { target = nullptr; }
  } reset{verdicts_};
  // Groups by the exact path text, ordered by their newest notification.
  py::dict groups;
  for (py::handle event : batch) {
    py::object path = event.attr("src_path");
    PyObject* group = PyDict_SetDefault(groups.ptr(), path.ptr(), py::list().ptr());
    if (!group || PyList_Append(group, event.ptr()) < 0) throw py::error_already_set();
  }
  for (auto item : groups) {
    py::list group = py::reinterpret_borrow<py::list>(item.second);
    try {
      // The watcher's notifications carry the normal form; any other is normalised once here.
      std::string text = utf8_text(py::str(item.first));
      const std::string normal = normal_paths.contains(text)
                                     ? std::move(text)
                                     : source_model::SourceRegistry::normalise(item.first);
      if (!dispatch_created(group, normal) && !dispatch_deleted(group, normal)) {
        dispatch_modified(group, normal);
      }
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      log_batch_failure(error, group);
    }
  }
  verdicts_ = nullptr;
  if (on_batch.is_none() || verdicts.empty()) return;
  try {
    if (receiver) {
      receiver->on_verdicts(verdicts);
    } else {
      py::list items;
      for (const Verdict& verdict : verdicts) {
        items.append(py::make_tuple(verdict.event, py::bool_(verdict.flag)));
      }
      on_batch(items);
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    py::list first;
    first.append(verdicts.front().event);
    log_batch_failure(error, first);
  }
}

void EventQueue::end_batch() {
  worker = py::none();
  // Notifications that a hook of this batch added start the next one.
  py::object next = events.empty() ? py::object() : claim_worker();
  lock_.release();
  try {
    start_worker(next);
  } catch (py::error_already_set& error) {
    py::object exc = diagnostics::errors::exception_of(error);
    diagnostics::errors::HandlingException handling(exc);
    diagnostics::log(Level::Error, "Failed to start the file event worker", py::none(), true);
  }
}

bool EventQueue::is_known(const std::string& normal) {
  return (registry_ && registry_->lookup(normal)) || last_content.contains(text_of_utf8(normal));
}

void EventQueue::on_event(py::handle event_class, py::handle path, bool flag) {
  hand_over(borrow(event_class)(path), flag);
}

void EventQueue::hand_over(py::handle event, bool flag,
                           std::optional<modules::patcher::SavedFile> saved) {
  if (verdicts_) {
    verdicts_->push_back(
        Verdict{py::reinterpret_borrow<py::object>(event), flag, std::move(saved)});
    return;
  }
  hook_of(hooks, &Hooks::on_event, "on_event")(event, py::bool_(flag));
}

bool EventQueue::dispatch_created(py::list group) {
  return dispatch_created(group, source_model::SourceRegistry::normalise(group[0].attr("src_path")));
}

bool EventQueue::dispatch_deleted(py::list group) {
  return dispatch_deleted(group, source_model::SourceRegistry::normalise(group[0].attr("src_path")));
}

bool EventQueue::dispatch_modified(py::list group) {
  return dispatch_modified(group,
                           source_model::SourceRegistry::normalise(group[0].attr("src_path")));
}

bool EventQueue::dispatch_created(py::list group, const std::string& normal) {
  const auto& kinds = watchdog_events();
  std::size_t newest = group.size();
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (is_instance(group[i], kinds.created)) {
      newest = i;
      break;
    }
  }
  if (newest == group.size()) return false;
  py::object path = group[newest].attr("src_path");
  if (!exists(path)) return false;
  // A file that was there before (known to the engine, or deleted or moved away earlier in this
  // batch) and is there again was saved by replacing it: the modified test judges it.
  if (is_known(normal)) return false;
  for (std::size_t i = newest + 1; i < group.size(); ++i) {
    std::string type = py::str(group[i].attr("event_type"));
    if (type == "deleted" || type == "moved") return false;
  }
  const bool is_python = utf8_text(borrow(state().pure_path)(path).attr("suffix")) == ".py";
  on_event(kinds.created, path, is_python);
  return true;
}

bool EventQueue::dispatch_deleted(py::list group, const std::string& normal) {
  py::object path = group[0].attr("src_path");
  const bool parsed = registry_ && registry_->lookup(normal) != nullptr;
  if (exists(path)) return false;
  // Renamed: the newest move of the path names where it went.
  for (py::handle event : group) {
    if (std::string(py::str(event.attr("event_type"))) != "moved") continue;
    py::object dest = attr_or_none(event, "dest_path");
    if (dest.is_none()) break;
    hand_over(py::module_::import("watchdog.events").attr("FileMovedEvent")(path, dest), parsed);
    return true;
  }
  on_event(watchdog_events().deleted, path, parsed);
  return true;
}

std::optional<modules::patcher::SavedFile> EventQueue::judge_save(
    const source_model::ModuleKey& key, const std::string& normal) {
  namespace dc = support::disk_cache;
  modules::patcher::SavedFile saved;
  saved.normal = normal;
  try {
    saved.snapshot = dc::read_snapshot(normal);
  } catch (const dc::FileError&) {
    // A file that can no longer be read has changed: its update says why it cannot be read.
  }
  if (saved.snapshot) {
    switch (dc::compare_stamps(key.stamp, key.racy, saved.snapshot->stamp)) {
      case dc::Freshness::kUnchanged:
        return std::nullopt;
      case dc::Freshness::kChanged:
        saved.digest = source_model::md5_hex(saved.snapshot->data);
        break;
      case dc::Freshness::kHashNeeded:
        saved.digest = source_model::md5_hex(saved.snapshot->data);
        if (saved.digest == key.content_hash) return std::nullopt;
        break;
    }
    // Caught empty in the middle of a save: the update waits for the file's text.
    if (saved.snapshot->data.empty() && key.stamp.size != 0) {
      saved.snapshot.reset();
      saved.digest.clear();
    }
  }
  saved.path = borrow(state().path_type)(text_of_utf8(normal));
  return saved;
}

bool EventQueue::dispatch_modified(py::list group, const std::string& normal) {
  py::object path = group[0].attr("src_path");
  if (auto key = registry_ ? registry_->lookup(normal) : nullptr) {
    std::optional<modules::patcher::SavedFile> saved = judge_save(*key, normal);
    if (!saved) return false;
    hand_over(borrow(watchdog_events().modified)(path), true, std::move(saved));
    return true;
  }
  // A directory, or a file gone again, has no text to compare.
  if (!truthy(borrow(state().isfile)(path))) return false;
  py::object file =
      borrow(state().open)(path, py::arg("encoding") = "utf-8", py::arg("errors") = "strict");
  py::object text;
  try {
    text = file.attr("read")().attr("strip")();
  } catch (py::error_already_set&) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  py::str key = text_of_utf8(normal);
  py::object last = last_content.contains(key) ? py::object(last_content[key]) : py::str("");
  if (equal(text, last)) return false;
  last_content[key] = text;
  on_event(watchdog_events().modified, path, false);
  return true;
}

void EventQueue::close(double grace) { lock_.close(grace); }

int EventQueue::traverse(visitproc visit, void* arg) const {
  for (const py::object* ref : {&hooks, &worker, &source_registry}) {
    if (int error = visit_ref(*ref, visit, arg)) return error;
  }
  if (int error = visit_ref(events, visit, arg)) return error;
  if (int error = visit_ref(last_content, visit, arg)) return error;
  return PyRecord::traverse(visit, arg);
}

void EventQueue::clear_references() {
  hooks = py::none();
  worker = py::none();
  events = py::list();
}

py::handle event_queue_class() { return state().queue_class; }
py::handle queue_hooks_class() { return state().hooks_class; }
py::handle watch_event_class() { return state().watch_event_class; }

}  // namespace vessik::core::event_queue
