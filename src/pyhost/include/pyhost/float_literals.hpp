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
#include "pyhost/context.hpp"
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
        std::optional<py::object> value = float_value(expression);
        if (!value) return std::nullopt;
        py::object literal = float_literal_(std::move(*value));
        literal.attr("span"_name) = expression.attr("span"_name);
        return literal;
    }

private:
    // The float of a whole-number literal, negated once for each minus sign
    // over it. A hand-built tree may nest any depth, or loop: guarded.
    std::optional<py::object> float_value(py::handle expression) const {
        using namespace literals;
        RecursionGuard guard(" while reading a number");
        if (py::isinstance(expression, unary_expression_) &&
            py::object(expression.attr("op"_name)).is(minus_)) {
            std::optional<py::object> operand = float_value(expression.attr("expression"_name));
            if (!operand) return std::nullopt;
            return checked(PyNumber_Negative(operand->ptr()));
        }
        if (!py::isinstance(expression, whole_)) return std::nullopt;
        py::object value = expression.attr("value"_name);
        if (!PyLong_Check(value.ptr())) return std::nullopt;
        PyObject* converted = PyNumber_Float(value.ptr());
        if (!converted) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return std::nullopt;
        }
        return py::reinterpret_steal<py::object>(converted);
    }

    py::tuple whole_;
    py::object float_literal_;
    py::object unary_expression_;
    py::object minus_;
};

}  // namespace pyhost
