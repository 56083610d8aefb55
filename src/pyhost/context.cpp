#include "pyhost/context.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace pyhost {

namespace detail {

bool exit_swallows(py::handle manager, py::handle exit, const py::error_already_set& error) {
    // An error raised where no Python frame ran carries no traceback yet.
    py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
    py::object suppressed =
        while_handling(error, [&] { return exit(manager, error.type(), error.value(), trace); });
    return is_true(suppressed);
}

}  // namespace detail

py::object get_logger(const char* name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

bool log_enabled(py::handle logger, int level) {
    return is_true(logger.attr("isEnabledFor")(level));
}

void log(py::handle logger, int level, py::handle message) {
    if (!log_enabled(logger, level)) return;
    logger.attr("log")(level, message);
}

void log(py::handle logger, int level, const std::string& message) {
    log(logger, level, py::str(message));
}

namespace {

// The lowest address the running thread's stack may use, plus the margin that
// must stay free below the deepest guarded level: whatever runs between two
// guards (host calls, handlers written in Python, error reporting) uses it.
std::uintptr_t stack_limit() {
    thread_local const std::uintptr_t limit = [] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return std::uintptr_t{0};
        void* lowest = nullptr;
        size_t size = 0;
        int failed = pthread_attr_getstack(&attributes, &lowest, &size);
        pthread_attr_destroy(&attributes);
        if (failed != 0) return std::uintptr_t{0};
        constexpr size_t margin = 1024 * 1024;
        return reinterpret_cast<std::uintptr_t>(lowest) + std::min(margin, size / 4);
    }();
    return limit;
}

bool stack_nearly_exhausted() {
    char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here) < stack_limit();
}

[[noreturn]] void raise_recursion_error(const char* where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw py::error_already_set();
}

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 on, the host's recursion check for C code counts against a fixed
// limit of its own (1,500 levels in 3.12.1, 10,000 in 3.13.0), whatever the
// program set with `sys.setrecursionlimit`: a deep tree that a raised limit
// admits on 3.11 would be refused there, and one that the default limit
// refuses would be walked. The guarded levels of each thread are counted here
// instead, against the limit the program set, as 3.11 counts them.
thread_local int guarded_levels = 0;

void enter_level(const char* where) {
    if (guarded_levels >= Py_GetRecursionLimit()) raise_recursion_error(where);
    ++guarded_levels;
}

void leave_level() { --guarded_levels; }
#else
void enter_level(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
}

void leave_level() { Py_LeaveRecursiveCall(); }
#endif

}  // namespace

RecursionGuard::RecursionGuard(const char* where) {
    // The host's limit counts levels, not bytes; a guarded level may use far
    // more C stack than a host frame, so the stack itself is watched too.
    if (stack_nearly_exhausted()) raise_recursion_error(where);
    enter_level(where);
}

RecursionGuard::~RecursionGuard() { leave_level(); }

void make_package(py::module_& module) {
    if (!py::hasattr(module, "__path__")) {
        py::object os_path = py::module_::import("os.path");
        py::list path;
        path.append(os_path.attr("dirname")(module.attr("__file__")));
        module.attr("__path__") = path;
    }
    // A package is its own `__package__`. An importer that took the module for
    // a plain one set its parent's name there, and left the spec without
    // search locations, so that the spec's parent disagreed too.
    module.attr("__package__") = module.attr("__name__");
    py::object spec = py::getattr(module, "__spec__", py::none());
    if (!spec.is_none() && spec.attr("submodule_search_locations").is_none()) {
        spec.attr("submodule_search_locations") = module.attr("__path__");
    }
}

}  // namespace pyhost
