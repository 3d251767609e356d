// tovarin.vessik.support.waiting.wait_until: a bounded retry loop around a condition.
#pragma once

#include <pybind11/pybind11.h>

namespace vessik::support::waiting::wait_until {

namespace py = pybind11;

// Calls `condition` up to `attempts` times and returns its first true result. An attempt whose
// before_attempt or condition raises an Exception is followed at once by the next one (the last
// attempt's error propagates); a false result is followed by time.sleep(interval). When no
// attempt gives a true result: on_timeout(), then RuntimeError("Timeout waiting for condition")
// if raise_on_timeout, else the last completed result (none without one). KeyboardInterrupt,
// SystemExit and the engine's own BaseException classes end the wait at once.
py::object wait_for(py::handle attempts, py::handle interval, py::handle condition,
                    py::handle on_timeout, py::handle before_attempt, py::handle raise_on_timeout);

void init(py::module_& m);

}  // namespace vessik::support::waiting::wait_until
