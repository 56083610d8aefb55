#include "pyhost/errors.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <new>
#include <stdexcept>
#include <string_view>

namespace pyhost {

bool is_true(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object compare(py::handle a, py::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool equal(py::handle a, py::handle b) { return is_true(compare(a, b, Py_EQ)); }

namespace {

// What `raise exc` raises: an exception class is called with no arguments and
// must give an instance; anything else that is not an instance is refused with
// the interpreter's own type error.
py::object exception_instance(py::handle exc, const char* refusal) {
    if (PyExceptionClass_Check(exc.ptr())) {
        py::object instance = checked(PyObject_CallNoArgs(exc.ptr()));
        if (!PyExceptionInstance_Check(instance.ptr())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         exc.ptr(), Py_TYPE(instance.ptr()));
            throw py::error_already_set();
        }
        return instance;
    }
    if (PyExceptionInstance_Check(exc.ptr())) return py::reinterpret_borrow<py::object>(exc);
    raise_type_error(refusal);
}

[[noreturn]] void raise_instance(py::handle instance) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
    throw py::error_already_set();
}

}  // namespace

void raise(py::handle exc) {
    raise_instance(exception_instance(exc, "exceptions must derive from BaseException"));
}

void raise_from(py::handle exc, py::handle cause) {
    py::object instance = exception_instance(exc, "exceptions must derive from BaseException");
    py::object fixed_cause = cause.is_none()
                                 ? py::none()
                                 : exception_instance(cause, "exception causes must derive from BaseException");
    // Setting the cause also sets __suppress_context__, as `raise ... from` does.
    instance.attr("__cause__") = fixed_cause;
    raise_instance(instance);
}

void set_context(py::handle exc, py::handle context) {
    if (exc.is(context)) return;
    exc.attr("__context__") = context;
}

void raise_new(py::handle exc_type, const std::string& message) {
    raise(exc_type(message));
}

void raise_type_error(const std::string& message) { raise_new(PyExc_TypeError, message); }
void raise_value_error(const std::string& message) { raise_new(PyExc_ValueError, message); }
void raise_not_implemented(const std::string& message) {
    raise_new(PyExc_NotImplementedError, message);
}

HandledException::HandledException(py::handle exc)
    : previous_(py::reinterpret_steal<py::object>(PyErr_GetHandledException())) {
    PyErr_SetHandledException(exc.ptr());
}

HandledException::~HandledException() { PyErr_SetHandledException(previous_.ptr()); }

bool is_exception(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

namespace {

// Stands for a failure to report an error (call it where that failure is
// handled), unless the host has an error to report already: memory ran out,
// as translating allocates, and the host's MemoryError needs no allocation;
// any other failure is the host's SystemError.
void report_failed_report() noexcept {
    if (PyErr_Occurred()) return;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "an error could not be reported");
    }
}

// pybind11 reports a host object that it could not allocate as a runtime
// error of its own ("Could not allocate dict object!"), thrown after the host
// set its MemoryError. The objects released while that C++ error unwinds may
// take the host error away: 3.13.0 reports a failure to release an instance's
// dictionary as unraisable, and reporting takes the pending error. Such a
// failure stands for the MemoryError it came from.
bool is_failed_allocation(const std::runtime_error& failure) {
    return std::string_view(failure.what()).find("Could not allocate") != std::string_view::npos;
}

}  // namespace

void report_error(py::error_already_set& error) noexcept {
    try {
        error.restore();
    } catch (...) {
        report_failed_report();
    }
}

void report_handled_exception() noexcept {
    try {
        try {
            throw;
        } catch (py::error_already_set& error) {
            error.restore();
        } catch (const std::runtime_error& failure) {
            if (PyErr_Occurred()) return;
            if (is_failed_allocation(failure)) {
                PyErr_NoMemory();
            } else {
                py::detail::try_translate_exceptions();
            }
        } catch (...) {
            if (!PyErr_Occurred()) py::detail::try_translate_exceptions();
        }
    } catch (...) {
        report_failed_report();
    }
}

py::error_already_set handled_as_host_error() {
    report_handled_exception();
    return py::error_already_set();
}

bool assertions_enabled() {
    // -O is fixed when the interpreter starts, so it is read once.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<bool> enabled;
    return enabled
        .call_once_and_store_result([] {
            auto flags = py::module_::import("sys").attr("flags");
            return flags.attr("optimize").cast<int>() == 0;
        })
        .get_stored();
}

void check_assert(bool condition) {
    if (!condition && assertions_enabled()) raise(PyExc_AssertionError);
}

void check_assert(bool condition, const std::string& message) {
    if (!condition && assertions_enabled()) raise_new(PyExc_AssertionError, message);
}

void check_assert(bool condition, py::handle message) {
    if (!condition && assertions_enabled()) raise(py::handle(PyExc_AssertionError)(message));
}

}  // namespace pyhost
