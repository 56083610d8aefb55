/*
 * Converts openqasm3 expressions to a target kind of value. A number is read from a literal,
 * possibly under unary minus signs, converted, and rebuilt as a literal with the original span.
 * Any other expression is wrapped in a `Cast` node. The AST classes are loaded once and shared by
 * every call. `stored_as` keeps a number that has no value of the kind as written, while
 * `required_as` lets the conversion error propagate.
 */
#include "pyhost/typed_values.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "pyhost/classes.hpp"
#include "pyhost/context.hpp"
#include "pyhost/errors.hpp"
#include "pyhost/names.hpp"

namespace pyhost {
namespace {

using namespace literals;

struct ValueClasses {
    py::tuple literals;  // the literal classes whose value is a number
    py::object boolean_literal, integer_literal, float_literal;
    py::object unary_expression, cast;
    py::object minus;
};

// `minus` is the member of `UnaryOperator` indexed by "-", compared by identity in
// `negated_literal`.
ValueClasses load_classes() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    py::object boolean = ast.attr("BooleanLiteral"_name);
    py::object integer = ast.attr("IntegerLiteral"_name);
    py::object floating = ast.attr("FloatLiteral"_name);
    return {py::make_tuple(boolean, integer, floating),
            boolean,
            integer,
            floating,
            ast.attr("UnaryExpression"_name),
            ast.attr("Cast"_name),
            ast.attr("UnaryOperator"_name)[py::str("-")]};
}

// Loaded at most once, under the interpreter lock, on first use.
const ValueClasses& classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ValueClasses> loaded;
    return loaded.call_once_and_store_result(load_classes).get_stored();
}

bool is_number(py::handle value) {
    PyObject* p = value.ptr();
    return PyLong_Check(p) || PyFloat_Check(p);  // truth values are integers to the host
}

// The number of a literal of one of `literal_classes`, or of one under unary
// minus signs, negated once for each.
std::optional<py::object> negated_literal(py::handle expression, py::handle literal_classes) {
    const ValueClasses& c = classes();
    // Bounds the recursion over nested minus signs. For example, `-(-(3))` reads 3, negates it to
    // -3, then back to 3.
    RecursionGuard guard(" while reading a number");
    if (py::isinstance(expression, c.unary_expression) &&
        py::object(expression.attr("op"_name)).is(c.minus)) {
        std::optional<py::object> operand = negated_literal(expression.attr("expression"_name), literal_classes);
        if (!operand) return std::nullopt;
        // `checked` raises the host error if the negation fails.
        return checked(PyNumber_Negative(operand->ptr()));
    }
    // `literal_classes` may be a tuple of classes or a single class, since `isinstance` accepts
    // both.
    if (!py::isinstance(expression, literal_classes)) return std::nullopt;
    py::object value = expression.attr("value"_name);
    if (!is_number(value)) return std::nullopt;
    return value;
}

// `converted`, or nothing when the number has no value of that kind.
std::optional<py::object> converted_if_possible(py::handle value, Kind kind) {
    try {
        return converted(value, kind);
    } catch (py::error_already_set& error) {
        // Only these two errors mean that no value of the kind exists. For example, an infinite
        // float converted to int raises `OverflowError`, and NaN converted to int raises
        // `ValueError`. Any other error still propagates.
        if (!error.matches(PyExc_OverflowError) && !error.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
}

// What a number without a value of the target kind becomes.
enum class Unconvertible { StaysAsWritten, Raises };

py::object typed_value(ExpressionKinds& kinds, py::object value, Kind kind, const std::function<py::object()>& type,
                       Unconvertible unconvertible) {
    // An unknown target, or an expression already of the kind, is returned unchanged.
    if (kind == Kind::Unknown || kinds.of(value) == kind) return value;
    if (std::optional<py::object> number = literal_number(value)) {
        std::optional<py::object> stored = unconvertible == Unconvertible::Raises
                                               ? converted(*number, kind)
                                               : converted_if_possible(*number, kind);
        // Only `converted_if_possible` yields nothing, and then the expression stays as written.
        if (!stored) return value;
        return literal_at(*stored, value.attr("span"_name));
    }
    // `type` is called only here, so the type node is built only when a cast is needed.
    return cast_to(type(), value);
}

}  // namespace

py::object stored_as(ExpressionKinds& kinds, py::object value, Kind kind,
                     const std::function<py::object()>& type) {
    return typed_value(kinds, std::move(value), kind, type, Unconvertible::StaysAsWritten);
}

py::object required_as(ExpressionKinds& kinds, py::object value, Kind kind,
                       const std::function<py::object()>& type) {
    return typed_value(kinds, std::move(value), kind, type, Unconvertible::Raises);
}

std::optional<py::object> literal_number(py::handle expression) {
    return negated_literal(expression, classes().literals);
}

std::optional<py::object> literal_integer(py::handle expression) {
    std::optional<py::object> value = negated_literal(expression, classes().integer_literal);
    // A minus sign negates a float just as it does an int, so the value's own type is rechecked
    // and floats are rejected.
    if (value && !PyLong_Check(value->ptr())) return std::nullopt;
    return value;
}

py::object converted(py::handle value, Kind kind) {
    switch (kind) {
        // Truth of the number, so 0.0 gives False.
        case Kind::Bool: return py::bool_(is_true(value));
        // Truncates, so 2.7 gives 2.
        case Kind::Int: return checked(PyNumber_Long(value.ptr()));
        case Kind::Float: return checked(PyNumber_Float(value.ptr()));
        // Duration and unknown targets return the value unchanged, as a new reference.
        case Kind::Duration:
        case Kind::Unknown: break;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object literal_at(py::handle value, py::handle span) {
    const ValueClasses& c = classes();
    // `bool` is tested first because it is a subclass of `int`, so True gives a `BooleanLiteral`.
    // Anything neither bool nor int gives a `FloatLiteral`.
    py::object literal_class = PyBool_Check(value.ptr())   ? c.boolean_literal
                               : PyLong_Check(value.ptr()) ? c.integer_literal
                                                           : c.float_literal;
    py::object literal = literal_class(py::arg("value") = value);
    literal.attr("span"_name) = span;
    return literal;
}

py::object cast_to(py::handle type, py::handle argument) {
    py::object cast = classes().cast(py::arg("type") = type, py::arg("argument") = argument);
    // The cast takes the argument's span, so errors point at the original expression.
    cast.attr("span"_name) = argument.attr("span"_name);
    return cast;
}

}  // namespace pyhost
