#include "pyhost/errors.hpp"

#include <pybind11/gil_safe_call_once.h>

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

void raise(py::handle exc) {
    if (PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetNone(exc.ptr());
    } else {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
    throw py::error_already_set();
}

void raise_from(py::handle exc, py::handle cause) {
    // Setting __cause__ also sets __suppress_context__, as `raise ... from` does.
    exc.attr("__cause__") = cause;
    raise(exc);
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
