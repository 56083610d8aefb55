// The `with` statement, the logging convention and recursion guards.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "pyhost/errors.hpp"

namespace pyhost {
namespace py = pybind11;

namespace detail {
// Calls `exit(manager, type, value, trace)` for the body's `error`, as an
// `except` block would; true when it swallows the error.
bool exit_swallows(py::handle manager, py::handle exit, const py::error_already_set& error);
}  // namespace detail

// `with manager as value: body(value)`. `__enter__` and `__exit__` are looked up
// on the manager's type; on an error `__exit__` receives it and may swallow it
// by returning a true value; an error raised by `__exit__` itself carries the
// body's error as its context. A C++ failure of the body (memory running out,
// for one) reaches `__exit__` as the host error that stands for it, and
// travels on as that error, so that the manager is always left.
template <class Body>
void with_block(py::handle manager, Body&& body) {
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(manager));
    py::object enter = type.attr("__enter__");
    py::object exit = type.attr("__exit__");
    py::object value = enter(manager);
    try {
        std::forward<Body>(body)(value);
    } catch (py::error_already_set& error) {
        if (!detail::exit_swallows(manager, exit, error)) throw;
        return;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::error_already_set error = handled_as_host_error();
        if (!detail::exit_swallows(manager, exit, error)) throw error;
        return;
    }
    exit(manager, py::none(), py::none(), py::none());
}

// `logging.getLogger(name)`; modules keep it as their `logger` attribute.
py::object get_logger(const char* name);

// Emit one record whose message is already complete (no %-arguments). The
// record is only built when the logger is enabled for the level. A message
// built from host texts is best passed as a host text: any name, even one that
// is not valid UTF-8, then reaches the record unchanged.
void log(py::handle logger, int level, py::handle message);
void log(py::handle logger, int level, const std::string& message);
// `logger.isEnabledFor(level)`.
bool log_enabled(py::handle logger, int level);

// Emit one record whose message `build()` makes, only when the logger is
// enabled for the level: for a message that costs work on a frequent path.
template <class Build>
void log_built(py::handle logger, int level, Build&& build) {
    if (log_enabled(logger, level)) logger.attr("log")(level, std::forward<Build>(build)());
}
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;

// Guards one level of C++ recursion over host data: deep input raises
// RecursionError instead of overflowing the C stack. Guarded levels count
// against the host's recursion limit (`sys.getrecursionlimit()`) on every
// supported release, and the C stack itself is watched too, against a bound
// computed under the stack limit that `read_stack_limit_in_force` last read.
// Reads the stack limit in force (RLIMIT_STACK), which the program may have
// lowered since the last read, for the guards of every module and thread: a
// thread's stack bound is computed again when the limit changed. Cheap when it
// did not; called whenever a pass starts to run.
void read_stack_limit_in_force();

class RecursionGuard {
public:
    explicit RecursionGuard(const char* where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Pauses the host's cyclic garbage collector for its lifetime, and restores
// the state it found. Building and rewriting a large syntax tree allocates
// hundreds of thousands of objects and no garbage cycles; meanwhile the
// collector would traverse the whole growing tree again and again.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// A package module implemented as an extension `__init__` makes itself a
// package when the importer did not (editable installs): it gets `__path__`,
// its own name as `__package__`, and its spec gets the search locations.
void make_package(py::module_& module);

}  // namespace pyhost
