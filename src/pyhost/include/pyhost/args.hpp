// Argument checks shared by every module: exact-type checks and the integer rule.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace pyhost {
namespace py = pybind11;

// "Argument '<name>' has incorrect type (expected <T>, got <U>)", plus one
// sentence when the value's type derives from the expected one.
std::string incorrect_type_text(const char* arg_name, py::handle expected_type,
                                py::handle value);
[[noreturn]] void raise_incorrect_type(const char* arg_name, py::handle expected_type,
                                       py::handle value);

// Refuses anything whose type is not exactly `expected_type`.
void require_exact(py::handle value, py::handle expected_type, const char* arg_name);

py::str require_str(py::handle value, const char* arg_name);
py::tuple require_tuple(py::handle value, const char* arg_name);
py::set require_set(py::handle value, const char* arg_name);
py::list require_list(py::handle value, const char* arg_name);
py::dict require_dict(py::handle value, const char* arg_name);

// The integer rule: an exact int is kept as it is, any other number (a value
// with an integer, index or float conversion) goes through the host's int() (2.9 -> 2, True -> 1, inf -> OverflowError,
// nan -> ValueError), anything else is refused with the type error.
py::int_ to_integer(py::handle value, const char* arg_name);

// `a, b, ... = value` with `count` targets: the items of the iterable, with the
// host's errors for a value that is not iterable or has another length.
std::vector<py::object> unpack(py::handle value, size_t count);

// `str(value)` as an exact host text: a text of a type derived from str, which
// `str()` may hand back, becomes a plain str.
py::str text_of(py::handle value);

// A builtin type as a handle, without a lookup: builtin(PyUnicode_Type) is str.
inline py::handle builtin(PyTypeObject& type) { return reinterpret_cast<PyObject*>(&type); }

// The text form of an object's type name, as the host writes it.
std::string type_name(py::handle type);

}  // namespace pyhost
