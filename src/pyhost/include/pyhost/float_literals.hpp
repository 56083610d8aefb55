// Whole numbers written where a float is meant. A gate's parameters are
// angles and a constant declared with a float type is a float, yet the program
// may write them as `3`, `true` or `-4`; read as integers, `a / 2` would then
// divide two integers. Such a literal is turned into the float literal of the
// same value before anything computes with it.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "pyhost/classes.hpp"
#include "pyhost/errors.hpp"
#include "pyhost/names.hpp"

namespace pyhost {
namespace py = pybind11;

class FloatLiterals {
public:
    FloatLiterals()
        : whole_(py::make_tuple(import_attr("openqasm3.ast", "IntegerLiteral"),
                                import_attr("openqasm3.ast", "BooleanLiteral"))),
          float_literal_(import_attr("openqasm3.ast", "FloatLiteral")),
          unary_expression_(import_attr("openqasm3.ast", "UnaryExpression")),
          minus_(import_attr("openqasm3.ast", "UnaryOperator")[py::str("-")]) {}

    // A new float literal of the value of `expression`, at its place in the
    // source, when `expression` is an integer or truth literal, or one under
    // unary minus signs (`-3` is a minus applied to the literal 3). Nothing for
    // any other expression, nor for an integer too large for a float, which
    // stays as it is written.
    std::optional<py::object> of(py::handle expression) const {
        using namespace literals;
        bool negative = false;
        py::handle number = expression;
        while (py::isinstance(number, unary_expression_) && py::object(number.attr("op"_name)).is(minus_)) {
            negative = !negative;
            number = number.attr("expression"_name);
        }
        if (!py::isinstance(number, whole_)) return std::nullopt;
        py::object value = number.attr("value"_name);
        if (!PyLong_Check(value.ptr())) return std::nullopt;
        PyObject* converted = PyNumber_Float(value.ptr());
        if (!converted) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return std::nullopt;
        }
        py::object result = py::reinterpret_steal<py::object>(converted);
        if (negative) result = checked(PyNumber_Negative(result.ptr()));
        py::object literal = float_literal_(std::move(result));
        literal.attr("span"_name) = expression.attr("span"_name);
        return literal;
    }

private:
    py::tuple whole_;
    py::object float_literal_;
    py::object unary_expression_;
    py::object minus_;
};

}  // namespace pyhost
