// Attribute names made once. `obj.attr("x")` builds a new string at every
// lookup, which also misses the host's attribute cache; `obj.attr("x"_name)`
// looks up by one interned string, made at its first use and kept for the
// process.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

#include "pyhost/errors.hpp"

namespace pyhost {
namespace py = pybind11;

template <std::size_t N>
struct NameText {
    constexpr NameText(const char (&text)[N]) { std::copy_n(text, N, chars); }
    char chars[N];
};

inline namespace literals {

template <NameText Text>
py::handle operator""_name() {
    static PyObject* const name = checked(PyUnicode_InternFromString(Text.chars)).release().ptr();
    return name;
}

}  // namespace literals
}  // namespace pyhost
