#include "pyhost/context.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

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

// The soft stack limit (RLIMIT_STACK) in force, as the last pass run read
// it. The main thread's stack may grow only within that limit, and a program
// may lower it between compilations, so each thread's bound below is computed
// again when the limit read differs from the one it was computed under. Every
// module links its own copy of this layer: the one value is kept in the
// interpreter's dictionary, where the copies find it, and lives as long as
// the process.
using StackLimit = std::atomic<rlim_t>;

rlim_t soft_stack_limit() {
    struct rlimit limits {};
    if (getrlimit(RLIMIT_STACK, &limits) != 0) return RLIM_INFINITY;
    return limits.rlim_cur;
}

constexpr const char* STACK_LIMIT_KEY = "pyhost.stack_limit_in_force";

// The shared value, published by the first copy that needs it. Called under
// the GIL, which orders the copies.
StackLimit& find_or_publish_stack_limit() {
    PyObject* shared_state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared_state == nullptr) {
        static StackLimit unshared{soft_stack_limit()};
        return unshared;
    }
    py::dict state = py::reinterpret_borrow<py::dict>(shared_state);
    py::str key(STACK_LIMIT_KEY);
    PyObject* found = PyDict_GetItemWithError(state.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found != nullptr) {
        void* limit = PyCapsule_GetPointer(found, STACK_LIMIT_KEY);
        if (limit == nullptr) throw py::error_already_set();
        return *static_cast<StackLimit*>(limit);
    }
    auto limit = std::make_unique<StackLimit>(soft_stack_limit());
    state[key] = checked(PyCapsule_New(limit.get(), STACK_LIMIT_KEY, nullptr));
    return *limit.release();
}

StackLimit& stack_limit_in_force() {
    static StackLimit* limit = nullptr;
    if (limit == nullptr) limit = &find_or_publish_stack_limit();
    return *limit;
}

// The lowest address the running thread's stack may use, plus the margin that
// must stay free below the deepest guarded level: whatever runs between two
// guards (host calls, handlers written in Python, error reporting) uses it.
std::uintptr_t read_stack_bound() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* lowest = nullptr;
    size_t size = 0;
    int failed = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (failed != 0) return 0;
    constexpr size_t margin = 1024 * 1024;
    return reinterpret_cast<std::uintptr_t>(lowest) + std::min(margin, size / 4);
}

// The running thread's bound, computed under the stack limit in force.
std::uintptr_t stack_bound() {
    struct Bound {
        std::uintptr_t address = 0;
        rlim_t computed_under = 0;
        bool known = false;
    };
    thread_local Bound bound;
    rlim_t in_force = stack_limit_in_force().load(std::memory_order_relaxed);
    if (!bound.known || bound.computed_under != in_force) {
        bound = Bound{read_stack_bound(), in_force, true};
    }
    return bound.address;
}

bool stack_nearly_exhausted() {
    char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here) < stack_bound();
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

void read_stack_limit_in_force() {
    stack_limit_in_force().store(soft_stack_limit(), std::memory_order_relaxed);
}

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
