/*
 * Argument checks for functions that the host exposes to Python. The `require_*` functions accept
 * only the exact builtin type, refuse subclasses, and raise a TypeError naming the argument and
 * both types. to_integer passes an exact int through and converts other numbers with int().
 * text_of gives an exact str from any object's str(), and unpack takes exactly a given number of
 * items, with the messages of Python's own unpacking.
 */
#include "pyhost/args.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "pyhost/errors.hpp"

namespace pyhost {

std::string type_name(py::handle type) { return py::str(type.attr("__name__")); }

py::str text_of(py::handle value) {
    py::object text = checked(PyObject_Str(value.ptr()));
    // If __str__ returned a str subclass, PyUnicode_FromObject copies it into an exact str, so the
    // result passes require_str.
    if (!PyUnicode_CheckExact(text.ptr())) text = checked(PyUnicode_FromObject(text.ptr()));
    return py::reinterpret_steal<py::str>(text.release());
}

std::string incorrect_type_text(const char* arg_name, py::handle expected_type, py::handle value) {
    py::handle given = py::type::handle_of(value);
    std::string text = std::string("Argument '") + arg_name + "' has incorrect type (expected " +
                       type_name(expected_type) + ", got " + type_name(given) + ")";
    // Example: a str subclass MyStr passed as 'name' gives "Argument 'name' has incorrect type
    // (expected str, got MyStr). Values of a type derived from str are refused; pass an exact
    // str."
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(given.ptr()),
                         reinterpret_cast<PyTypeObject*>(expected_type.ptr()))) {
        text += ". Values of a type derived from " + type_name(expected_type) +
                " are refused; pass an exact " + type_name(expected_type) + ".";
    }
    return text;
}

void raise_incorrect_type(const char* arg_name, py::handle expected_type, py::handle value) {
    raise_type_error(incorrect_type_text(arg_name, expected_type, value));
}

void require_exact(py::handle value, py::handle expected_type, const char* arg_name) {
    // The type is compared by identity, so subclasses fail.
    if (!py::type::handle_of(value).is(expected_type)) raise_incorrect_type(arg_name, expected_type, value);
}

namespace {
template <class T>
T require_exact_as(py::handle value, PyTypeObject& type, const char* arg_name) {
    require_exact(value, builtin(type), arg_name);
    return py::reinterpret_borrow<T>(value);
}

py::handle number_abc() {
    // numbers is imported on first use, and the class is kept for later calls; the once-guard
    // holds while other threads take the GIL.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> number;
    return number
        .call_once_and_store_result(
            [] { return py::module_::import("numbers").attr("Number"); })
        .get_stored();
}
// A number for the integer rule: anything with an integer, index or float
// conversion, or registered as a number.
bool counts_as_number(py::handle value) {
    // PyNumber_Check holds for objects with __index__, __int__ or __float__, and for complex.
    return PyNumber_Check(value.ptr()) != 0 || py::isinstance(value, number_abc());
}
}  // namespace

py::str require_str(py::handle v, const char* name) {
    return require_exact_as<py::str>(v, PyUnicode_Type, name);
}
py::tuple require_tuple(py::handle v, const char* name) {
    return require_exact_as<py::tuple>(v, PyTuple_Type, name);
}
py::set require_set(py::handle v, const char* name) {
    return require_exact_as<py::set>(v, PySet_Type, name);
}
py::list require_list(py::handle v, const char* name) {
    return require_exact_as<py::list>(v, PyList_Type, name);
}
py::dict require_dict(py::handle v, const char* name) {
    return require_exact_as<py::dict>(v, PyDict_Type, name);
}

py::int_ to_integer(py::handle value, const char* arg_name) {
    // Only an exact int passes through; a bool is converted, so True becomes 1.
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
    py::handle int_type = builtin(PyLong_Type);
    if (!counts_as_number(value)) raise_incorrect_type(arg_name, int_type, value);
    // int() may still fail on a value counted as a number: int(float('inf')) raises OverflowError,
    // which propagates.
    return py::reinterpret_steal<py::int_>(
        py::handle(int_type)(value).release());
}

namespace {
bool is_iterable(py::handle value) {
    return Py_TYPE(value.ptr())->tp_iter != nullptr || PySequence_Check(value.ptr());
}

// The next item of `iterator`, or a null object when it is exhausted.
py::object next_item(py::handle iterator) {
    py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    // PyIter_Next returns null both at the end and on error, so an error is raised only if one is
    // set.
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return item;
}
}  // namespace

std::vector<py::object> unpack(py::handle value, size_t count) {
    if (!is_iterable(value)) {
        raise_type_error("cannot unpack non-iterable " + type_name(py::type::handle_of(value)) + " object");
    }
    py::iterator iterator = py::iter(value);
    std::vector<py::object> items;
    items.reserve(count);
    // At most count + 1 items are read, so an endless iterator works. unpack([1], 2) raises "not
    // enough values to unpack (expected 2, got 1)", and unpack((1, 2, 3), 2) raises "too many
    // values to unpack (expected 2)".
    while (items.size() < count) {
        py::object item = next_item(iterator);
        if (!item) {
            raise_value_error("not enough values to unpack (expected " + std::to_string(count) +
                              ", got " + std::to_string(items.size()) + ")");
        }
        items.push_back(std::move(item));
    }
    if (next_item(iterator)) {
        raise_value_error("too many values to unpack (expected " + std::to_string(count) + ")");
    }
    return items;
}

}  // namespace pyhost
