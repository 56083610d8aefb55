// Raising, chaining and catching host errors from C++, with the semantics a
// Python `raise` / `except Exception` / `assert` would have.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace pyhost {
namespace py = pybind11;

// The host's truth value of `value` (`bool(value)`), errors included.
bool is_true(py::handle value);

// Owns the new reference a C API call returned, or raises the error it set.
py::object checked(PyObject* result);

// `a <op> b` as the host evaluates it (op is Py_EQ, Py_LT, ...): on SDK values
// this builds an expression, so the result is never reduced to a C++ bool.
py::object compare(py::handle a, py::handle b, int op);
// `bool(a == b)`.
bool equal(py::handle a, py::handle b);

// Raise `exc`, an exception instance or class, as a Python `raise exc` would.
[[noreturn]] void raise(py::handle exc);

// `raise exc from cause`: sets `__cause__` (which suppresses the context).
[[noreturn]] void raise_from(py::handle exc, py::handle cause);

// Python sets `__context__` implicitly when raising inside `except`; a C++
// catch block does not, so callers set it by hand.
void set_context(py::handle exc, py::handle context);

// Raise a new instance of `exc_type` built from one message.
[[noreturn]] void raise_new(py::handle exc_type, const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_not_implemented(const std::string& message);

// True when the error belongs to the `Exception` family, i.e. what
// `except Exception` catches; interrupts and exit requests do not.
bool is_exception(const py::error_already_set& error);

// Sets the host error that stands for the C++ exception being handled (call
// it in a catch block), and throws nothing, so that code which the
// interpreter's C code called can return to it. A C++ exception must not cross
// C frames: unwinding them skips their cleanup. A bound method call, for one,
// lends `self` to the first slot of its caller's argument array and restores
// the slot after the call, so a caller that owns that array (as pybind11's
// calls do) would then release `self` once too often.
//
// A host error travels as it is; a C++ failure that follows a host error
// (pybind11 reports a failed allocation as a runtime error of its own)
// reports that host error; other C++ exceptions go through pybind11's
// translators. Reporting may fail in turn: translating allocates, so when
// memory runs out the host's MemoryError, which needs no allocation, stands
// for the failure; any other failure to report is a SystemError.
void report_handled_exception() noexcept;
// The same for a host error at hand: sets it as the host's error.
void report_error(py::error_already_set& error) noexcept;

// The C++ exception being handled (call it in a catch block), as the host
// error that stands for it.
py::error_already_set handled_as_host_error();


// Makes `exc` the exception being handled (what `sys.exc_info()` shows and
// what a new error is chained to) for its lifetime, as an `except` block does.
class HandledException {
public:
    explicit HandledException(py::handle exc);
    ~HandledException();
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    py::object previous_;
};

// Runs `body` as code inside an `except` block that handles `handled`: errors
// raised within it, in Python or in C++, carry the handled error as their
// context, as Python chains them.
template <class Body>
decltype(auto) while_handling(const py::error_already_set& handled, Body&& body) {
    try {
        HandledException scope(handled.value());
        return std::forward<Body>(body)();
    } catch (py::error_already_set& raised) {
        // An error object restored rather than raised was not chained yet.
        if (raised.value().attr("__context__").is_none()) set_context(raised.value(), handled.value());
        throw;
    }
}

// `try: body() except Exception: handler(error)`: an error of the `Exception`
// family is handed to `handler`, which runs as an `except` block does; every
// other error (KeyboardInterrupt, SystemExit, ...) travels on.
template <class Body, class Handler>
decltype(auto) catch_exception(Body&& body, Handler&& handler) {
    try {
        return std::forward<Body>(body)();
    } catch (py::error_already_set& error) {
        if (!is_exception(error)) throw;
        return while_handling(error, [&]() -> decltype(auto) {
            return std::forward<Handler>(handler)(error);
        });
    }
}

// `assert condition` and `assert condition, message`; both are skipped when the
// interpreter runs with -O, exactly as Python's statement is.
bool assertions_enabled();
void check_assert(bool condition);
void check_assert(bool condition, const std::string& message);
void check_assert(bool condition, py::handle message);

// `assert <condition>[, message]` whose condition does host work (reads an
// attribute, takes a length, tests a class): `condition()` runs only when
// assertions do, as Python evaluates an assert's expression only then.
template <class Condition>
void assert_that(Condition&& condition) {
    if (assertions_enabled() && !std::forward<Condition>(condition)()) check_assert(false);
}
template <class Condition, class Message>
void assert_that(Condition&& condition, const Message& message) {
    if (assertions_enabled() && !std::forward<Condition>(condition)()) check_assert(false, message);
}

}  // namespace pyhost
