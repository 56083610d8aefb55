// The size limit on integers that the compiler computes from a program's
// constants or takes from its literals and input values. Integers from source
// text are unbounded, and a short expression such as `1 << 8000000000` or
// `2 ** (10**9)` would take minutes and gigabytes, so the operations that can
// grow without bound are judged from the sizes of their operands before the
// host computes them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pyhost/classes.hpp"
#include "pyhost/errors.hpp"
#include "pyhost/function.hpp"
#include "pyhost/names.hpp"

namespace pyhost {
namespace py = pybind11;

// The largest integer result, in bits, that is computed.
inline constexpr long long max_integer_bits = 4096;

// The integer operations whose result can outgrow their operands without bound.
enum class IntegerGrowth { ShiftLeft, Multiply, Power };

namespace detail {

inline long long bit_length(py::handle value) {
    using namespace literals;
    return value.attr("bit_length"_name)().cast<long long>();
}

inline double as_double(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

inline bool is_integer(py::handle value) { return PyLong_Check(value.ptr()); }

// Whether `value` is an integer of more than `bits` bits (64 or more).
inline bool has_more_bits(py::handle value, long long bits) {
    if (!is_integer(value)) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) return false;  // fits in 64 bits: no need to count them
    return bit_length(value) > bits;
}

inline bool is_negative(py::handle value) { return is_true(compare(value, py::int_(0), Py_LT)); }

// Whether |base| ** exponent clearly has more than max_integer_bits bits: for
// |base| of n > 1 bits, when the exponent or (n - 1) * exponent lies beyond the
// limit (the power is at least 2 ** ((n - 1) * exponent)), or when exponent *
// log2 |base|, estimated in floating point, lies more than one beyond it. A
// power that is not clearly too large has at most two bits beyond the limit:
// it is computed, and judged by `integer_too_large`.
inline bool power_too_large(py::handle base, py::handle exponent) {
    long long base_bits = bit_length(base);
    if (base_bits <= 1) return false;          // 0, 1, -1: no growth
    if (is_negative(exponent)) return false;  // a float
    if (is_true(compare(exponent, py::int_(max_integer_bits), Py_GT))) return true;
    long long power = exponent.cast<long long>();
    if ((base_bits - 1) * power >= max_integer_bits) return true;
    double log2_base = as_double(import_attr("math", "log2")(checked(PyNumber_Absolute(base.ptr()))));
    return static_cast<double>(power) * log2_base > static_cast<double>(max_integer_bits) + 1.0;
}

}  // namespace detail

// Whether `x <op> y` would give an integer of more than max_integer_bits bits,
// judged before it is computed. Only two host integers (truth values
// included) are judged; any other pair is left to the host.
inline bool integer_result_too_large(IntegerGrowth op, py::handle x, py::handle y) {
    using detail::bit_length;
    if (!detail::is_integer(x) || !detail::is_integer(y)) return false;
    switch (op) {
        case IntegerGrowth::ShiftLeft: {
            bool grows = !is_true(compare(x, py::int_(0), Py_EQ)) && is_true(compare(y, py::int_(0), Py_GT));
            if (!grows) return false;
            return bit_length(y) > 32 || bit_length(x) + y.cast<long long>() > max_integer_bits;
        }
        case IntegerGrowth::Multiply: return bit_length(x) + bit_length(y) - 1 > max_integer_bits;
        case IntegerGrowth::Power: return detail::power_too_large(x, y);
    }
    return false;
}

// Whether a computed `value` is an integer of more than max_integer_bits bits:
// for the results that the estimate above lets through.
inline bool integer_too_large(py::handle value) { return detail::has_more_bits(value, max_integer_bits); }

// Whether the power `base ** exponent` of two host integers (truth values
// included) is an integer of more than max_integer_bits bits, judged exactly
// where it is not computed for its value: a power that the estimate above lets
// through is computed (it has then at most two bits beyond the limit) and
// measured. Any other pair is left to the host.
inline bool integer_power_too_large(py::handle base, py::handle exponent) {
    if (!detail::is_integer(base) || !detail::is_integer(exponent)) return false;
    if (integer_result_too_large(IntegerGrowth::Power, base, exponent)) return true;
    if (detail::is_negative(exponent)) return false;
    return integer_too_large(checked(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None)));
}

// The text of an integer too large to print in full (the host refuses to
// print an integer of more than a few thousand digits): its sign and first and
// last hexadecimal digits.
inline std::string abbreviated_integer(py::handle value) {
    std::string digits = py::str(import_attr("builtins", "hex")(checked(PyNumber_Absolute(value.ptr()))));
    std::string sign = is_true(compare(value, py::int_(0), Py_LT)) ? "-" : "";
    if (digits.size() <= 2 + 16) return sign + digits;
    return sign + digits.substr(0, 2 + 8) + "\u2026" + digits.substr(digits.size() - 8);
}

// The most bits of an integer that a message writes out in full: some 300
// decimal digits.
inline constexpr long long max_written_bits = 1024;

// The host's text of `value` for a message, except that an integer of more
// than max_written_bits bits is abbreviated as above.
inline py::str value_text(py::handle value) {
    if (detail::has_more_bits(value, max_written_bits)) return py::str(abbreviated_integer(value));
    return py::str(value);
}

// Whether `value` is a negative integer or float.
inline bool is_negative_number(py::handle value) {
    bool number = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
    return number && detail::is_negative(value);
}

namespace detail {

// `node` as the program text writes it: a power whose base is a negative
// number literal (folding makes one of `(-2) ** 5001`) as the power of the unary
// minus that the literal stands for, which the printer writes in parentheses,
// as `-2 ** 5001` would read as -(2 ** 5001); any other node as it is.
inline py::object with_negative_base_written(py::handle node) {
    using namespace literals;
    py::object ast = py::module_::import("openqasm3.ast");
    py::object op = node.attr("op"_name);
    py::object base = node.attr("lhs"_name);
    if (!op.is(ast.attr("BinaryOperator"_name)[py::str("**")])) return py::reinterpret_borrow<py::object>(node);
    for (py::handle literal_class : {ast.attr("IntegerLiteral"_name), ast.attr("FloatLiteral"_name)}) {
        if (!py::isinstance(base, literal_class)) continue;
        py::object value = base.attr("value"_name);
        if (!is_negative_number(value)) break;
        py::object magnitude = literal_class(checked(PyNumber_Negative(value.ptr())));
        py::object minus = ast.attr("UnaryExpression"_name)(ast.attr("UnaryOperator"_name)[py::str("-")], magnitude);
        return ast.attr("BinaryExpression"_name)(op, minus, node.attr("rhs"_name));
    }
    return py::reinterpret_borrow<py::object>(node);
}

}  // namespace detail

// The position of the value that the integer `index` names among the `size`
// values of `name`, a register or array as the program writes it: counted from
// the start, or from the end when negative (-1 is the last). An index beyond
// either end is refused with IndexError, naming the register or array.
inline py::object position_in(py::handle index, py::handle size, py::handle name) {
    py::int_ zero(0);
    py::object position = py::reinterpret_borrow<py::object>(index);
    if (is_true(compare(index, zero, Py_LT))) position = checked(PyNumber_Add(index.ptr(), size.ptr()));
    if (is_true(compare(position, zero, Py_LT)) || !is_true(compare(position, size, Py_LT))) {
        py::handle error = PyExc_IndexError;
        raise(error(py::str("The index {} is out of range for '{}', which holds {} values")
                        .format(value_text(index), name, value_text(size))));
    }
    return position;
}

// The program text of the syntax-tree node `node`, as openqasm3's `dumps`
// writes it, but with every integer literal written by `value_text`, so that a
// node text in a message stays short whatever integers the node holds, and
// with the base of a power that is a negative literal in parentheses.
inline py::str program_text(py::handle node) {
    using namespace literals;
    py::object stream = import_attr("io", "StringIO")();
    py::object printer_class = import_attr("openqasm3.printer", "Printer");
    py::object printer = printer_class(stream);
    py::object write = stream.attr("write"_name);
    printer.attr("visit_IntegerLiteral"_name) = native_function(
        "visit_IntegerLiteral", "program_text.<locals>.visit_IntegerLiteral", py::str("pyhost"), Receiver::None,
        [write](py::object literal, py::object) { write(value_text(literal.attr("value"_name))); },
        py::arg("node"), py::arg("context"));
    // The printer is held weakly: it holds this function.
    py::object print_binary = printer_class.attr("visit_BinaryExpression"_name);
    printer.attr("visit_BinaryExpression"_name) = native_function(
        "visit_BinaryExpression", "program_text.<locals>.visit_BinaryExpression", py::str("pyhost"),
        Receiver::None,
        [print_binary, held = py::weakref(printer)](py::object binary, py::object context) {
            print_binary(held(), detail::with_negative_base_written(binary), context);
        },
        py::arg("node"), py::arg("context"));
    printer.attr("visit"_name)(node);
    return stream.attr("getvalue"_name)();
}

// Refuses an integer of more than max_integer_bits bits that the program brings
// in as it is (a literal, a value given for an input), with the error that an
// oversized computed integer gets: `what` names the value ("The integer
// literal 0x...", "The value given for 'k'").
inline void require_integer_size(py::handle value, const std::string& what) {
    if (!integer_too_large(value)) return;
    raise_new(PyExc_OverflowError, what + " has " + std::to_string(detail::bit_length(value)) +
                                       " bits, more than the limit of " +
                                       std::to_string(max_integer_bits) + " bits");
}

// `require_integer_size` for an integer literal's value, named by its digits.
inline void require_literal_size(py::handle value) {
    if (!integer_too_large(value)) return;
    require_integer_size(value, "The integer literal " + abbreviated_integer(value));
}

// The value of the literal node `literal`, refused beyond the size limit.
inline py::object literal_value(py::handle literal) {
    using namespace literals;
    py::object value = literal.attr("value"_name);
    require_literal_size(value);
    return value;
}

}  // namespace pyhost
