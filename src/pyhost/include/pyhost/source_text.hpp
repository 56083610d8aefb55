// Facts about OpenQASM source text that several modules need before they hand
// a text to the reference parser.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {
namespace py = pybind11;

// True when the text holds nothing but what the OpenQASM 3 lexer skips:
// spaces, tabs, line ends, "//" comments up to the line end and "/*" comments
// up to the first "*/". An unclosed comment or any other character is a token
// (or a lexer error) and leaves the text to the parser. The reference parser
// fails with an internal AttributeError on such a text (an empty program), so
// callers that accept an empty program test for it first.
inline bool holds_no_token(const py::str& text) {
    PyObject* s = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    auto char_at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(s, i); };
    auto is_line_end = [](Py_UCS4 c) { return c == '\r' || c == '\n'; };
    auto comment_opens_with = [&](Py_ssize_t i, Py_UCS4 second) {
        return char_at(i) == '/' && i + 1 < length && char_at(i + 1) == second;
    };
    Py_ssize_t i = 0;
    while (i < length) {
        Py_UCS4 c = char_at(i);
        if (c == ' ' || c == '\t' || is_line_end(c)) {
            ++i;
        } else if (comment_opens_with(i, '/')) {
            i += 2;
            while (i < length && !is_line_end(char_at(i))) ++i;
        } else if (comment_opens_with(i, '*')) {
            Py_ssize_t close = PyUnicode_Find(s, py::str("*/").ptr(), i + 2, length, 1);
            if (close == -2) throw py::error_already_set();
            if (close == -1) return false;
            i = close + 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace pyhost
