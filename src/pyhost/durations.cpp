#include "pyhost/durations.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cmath>

#include "pyhost/classes.hpp"
#include "pyhost/context.hpp"
#include "pyhost/errors.hpp"
#include "pyhost/integers.hpp"
#include "pyhost/names.hpp"

namespace pyhost {
namespace {

using namespace literals;

struct DurationClasses {
    py::object duration_literal, integer_literal, float_literal, identifier, index_expression, cast,
        unary_expression, binary_expression, float_type;
    py::object plus, minus, times, divide, negate;  // operator members
    py::tuple comparisons;
    py::object fraction, lcm;
};

DurationClasses load_classes() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    py::object op = ast.attr("BinaryOperator"_name);
    return {ast.attr("DurationLiteral"_name),
            ast.attr("IntegerLiteral"_name),
            ast.attr("FloatLiteral"_name),
            ast.attr("Identifier"_name),
            ast.attr("IndexExpression"_name),
            ast.attr("Cast"_name),
            ast.attr("UnaryExpression"_name),
            ast.attr("BinaryExpression"_name),
            ast.attr("FloatType"_name),
            op[py::str("+")],
            op[py::str("-")],
            op[py::str("*")],
            op[py::str("/")],
            ast.attr("UnaryOperator"_name)[py::str("-")],
            py::make_tuple(op[py::str("==")], op[py::str("!=")], op[py::str("<")], op[py::str("<=")],
                           op[py::str(">")], op[py::str(">=")]),
            import_attr("fractions", "Fraction"),
            import_attr("math", "lcm")};
}

// Loaded once and never released: the objects must outlive every caller.
const DurationClasses& classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<DurationClasses> loaded;
    return loaded.call_once_and_store_result(load_classes).get_stored();
}

// The attribute that holds a node's note; private to the compiler.
py::handle note_name() { return "_orvane_reads_float"_name; }

// The node's own attribute dictionary, or None.
py::object attributes_of(py::handle node) { return py::getattr(node, "__dict__"_name, py::none()); }

bool is_finite_float(py::handle value) {
    return PyFloat_Check(value.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
}

// `value` as the program writes it: a finite float is the fraction of its
// shortest decimal form (float's own text, whatever a subclass prints).
py::object written_number(py::handle value) {
    if (!PyFloat_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (!is_finite_float(value)) return classes().fraction(value);
    py::object text = checked(PyFloat_Type.tp_repr(value.ptr()));
    return classes().fraction(text);
}

bool is_fraction(py::handle value) { return py::isinstance(value, classes().fraction); }

// Whether `op`, a member of openqasm3's BinaryOperator, compares two values
// (== != < <= > >=), or divides.
bool is_comparison(py::handle op) {
    for (py::handle comparison : classes().comparisons) {
        if (op.is(comparison)) return true;
    }
    return false;
}

bool is_division(py::handle op) { return op.is(classes().divide); }

}  // namespace

py::object written_nanoseconds(py::handle value, py::handle per_unit) {
    py::object nanoseconds = checked(PyNumber_Multiply(written_number(value).ptr(), per_unit.ptr()));
    if (is_fraction(nanoseconds) && equal(nanoseconds.attr("denominator"_name), py::int_(1))) {
        return nanoseconds.attr("numerator"_name);
    }
    return nanoseconds;
}

py::object truncated_quotient(py::handle numerator, py::handle divisor) {
    if (divisor.is_none()) return checked(PyNumber_Long(numerator.ptr()));
    if (!PyLong_Check(numerator.ptr()) || !PyLong_Check(divisor.ptr())) {
        return checked(PyNumber_Long(checked(PyNumber_TrueDivide(numerator.ptr(), divisor.ptr())).ptr()));
    }
    py::object magnitude = checked(PyNumber_FloorDivide(checked(PyNumber_Absolute(numerator.ptr())).ptr(),
                                                        checked(PyNumber_Absolute(divisor.ptr())).ptr()));
    bool negative = is_negative_number(numerator) != is_negative_number(divisor);
    return negative ? checked(PyNumber_Negative(magnitude.ptr())) : magnitude;
}

void note_reads_float(py::handle node) {
    py::object attributes = attributes_of(node);
    if (!PyDict_Check(attributes.ptr())) return;
    if (PyDict_SetItem(attributes.ptr(), note_name().ptr(), Py_True) != 0) throw py::error_already_set();
}

bool noted_reads_float(py::handle node) {
    py::object attributes = attributes_of(node);
    if (!PyDict_Check(attributes.ptr())) return false;
    PyObject* note = PyDict_GetItemWithError(attributes.ptr(), note_name().ptr());
    if (!note && PyErr_Occurred()) throw py::error_already_set();
    return note == Py_True;
}

void pass_note(py::handle replaced, py::handle replacement) {
    if (!replacement.is(replaced) && noted_reads_float(replaced)) note_reads_float(replacement);
}

// --- facts ---------------------------------------------------------------------------

bool DurationFacts::is_duration(py::handle expression) {
    return literal_or_operation(durations_, expression, &DurationFacts::compute_duration);
}

bool DurationFacts::is_duration_value(py::handle expression) {
    return literal_or_operation(values_, expression, &DurationFacts::compute_value);
}

bool DurationFacts::is_computation(py::handle expression) {
    const DurationClasses& c = classes();
    if (py::isinstance(expression, c.binary_expression)) {
        py::object op = expression.attr("op"_name);
        if ((is_comparison(op) || is_division(op)) && is_duration(expression.attr("lhs"_name)) &&
            is_duration(expression.attr("rhs"_name))) {
            return true;
        }
    }
    return is_duration_value(expression);
}

bool DurationFacts::reads_float(py::handle expression) {
    const DurationClasses& c = classes();
    if (py::isinstance(expression, c.float_literal)) return true;
    if (py::isinstance(expression, c.identifier)) {
        return float_name_ && float_name_(expression.attr("name"_name));
    }
    if (py::isinstance(expression, c.index_expression)) {
        py::object collection = expression.attr("collection"_name);
        return py::isinstance(collection, c.identifier) && float_name_ &&
               float_name_(collection.attr("name"_name));
    }
    if (py::isinstance(expression, c.cast) || py::isinstance(expression, c.unary_expression) ||
        py::isinstance(expression, c.binary_expression)) {
        return remembered(floats_, expression, &DurationFacts::compute_float);
    }
    return false;
}

// A duration literal is one; an operator node is one when `compute` finds
// it is (asked once); anything else is none.
bool DurationFacts::literal_or_operation(Known& known, py::handle expression,
                                         bool (DurationFacts::*compute)(py::handle)) {
    const DurationClasses& c = classes();
    if (py::isinstance(expression, c.duration_literal)) return true;
    if (py::isinstance(expression, c.binary_expression) || py::isinstance(expression, c.unary_expression)) {
        return remembered(known, expression, compute);
    }
    return false;
}

bool DurationFacts::remembered(Known& known, py::handle expression, bool (DurationFacts::*compute)(py::handle)) {
    auto found = known.find(expression.ptr());
    if (found != known.end()) return found->second.second;
    bool answer = (this->*compute)(expression);
    known.emplace(expression.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(expression), answer));
    return answer;
}

bool DurationFacts::compute_duration(py::handle expression) {
    const DurationClasses& c = classes();
    RecursionGuard guard(" while reading a duration");
    py::object op = expression.attr("op"_name);
    if (py::isinstance(expression, c.unary_expression)) {
        return op.is(c.negate) && is_duration(expression.attr("expression"_name));
    }
    if (op.is(c.plus) || op.is(c.minus) || op.is(c.times)) {
        return is_duration(expression.attr("lhs"_name)) || is_duration(expression.attr("rhs"_name));
    }
    if (op.is(c.divide)) {
        return is_duration(expression.attr("lhs"_name)) && !is_duration(expression.attr("rhs"_name));
    }
    return false;
}

// A duration value is a duration: a negated one, a sum or difference of
// two, or a product or quotient of which one side is a duration value and
// the other no duration.
bool DurationFacts::compute_value(py::handle expression) {
    if (!is_duration(expression)) return false;
    const DurationClasses& c = classes();
    RecursionGuard guard(" while reading a duration");
    if (py::isinstance(expression, c.unary_expression)) return is_duration_value(expression.attr("expression"_name));
    py::object op = expression.attr("op"_name);
    py::object lhs = expression.attr("lhs"_name);
    py::object rhs = expression.attr("rhs"_name);
    if (op.is(c.plus) || op.is(c.minus)) return is_duration_value(lhs) && is_duration_value(rhs);
    bool lhs_duration = is_duration(lhs);
    return lhs_duration != is_duration(rhs) && is_duration_value(lhs_duration ? lhs : rhs);
}

bool DurationFacts::compute_float(py::handle expression) {
    const DurationClasses& c = classes();
    RecursionGuard guard(" while reading a duration");
    if (py::isinstance(expression, c.cast)) {
        return py::isinstance(expression.attr("type"_name), c.float_type) ||
               reads_float(expression.attr("argument"_name));
    }
    if (py::isinstance(expression, c.unary_expression)) return reads_float(expression.attr("expression"_name));
    return reads_float(expression.attr("lhs"_name)) || reads_float(expression.attr("rhs"_name));
}

// --- arithmetic ----------------------------------------------------------------------

namespace {

using Part = DurationArithmetic::Part;
using Kind = DurationArithmetic::Kind;
using Mode = DurationArithmetic::Mode;

Kind either_duration(const Part& a, const Part& b) {
    return a.kind == Kind::Duration || b.kind == Kind::Duration ? Kind::Duration : Kind::Number;
}

Part number(py::handle node) { return {py::reinterpret_borrow<py::object>(node), py::none(), Kind::Number}; }

// The parser reads a duration literal's number as a float, so that too many
// digits (`1e309ns`, or 400 digits before `ns`) give an infinity, which
// neither arithmetic computes with. Its text cannot be had back; the literal's
// place can, when it has a span (line and column counted from 1).
void require_finite_number(py::handle literal) {
    py::object value = literal.attr("value"_name);
    if (!PyFloat_Check(value.ptr()) || is_finite_float(value)) return;
    py::str text("A duration literal too large to compute with: its number is no finite double");
    py::object span = py::getattr(literal, "span"_name, py::none());
    if (!span.is_none()) {
        py::object column = span.attr("start_column"_name);
        column = checked(PyNumber_Add(column.ptr(), py::int_(1).ptr()));
        text = py::str("{} (line {}, column {})").format(text, span.attr("start_line"_name), column);
    }
    raise(py::handle(PyExc_OverflowError)(text));
}

// Whether `part` is the number `node` as the program writes it.
bool is_written(const Part& part, py::handle node) {
    return part.kind == Kind::Number && part.denominator.is_none() && part.numerator.is(node);
}

// The product of two literal values, unless a value or the product is an
// integer beyond the size limit, which is left for translation to refuse.
std::optional<py::object> literal_product(py::handle a, py::handle b) {
    if (integer_too_large(a) || integer_too_large(b)) return std::nullopt;
    if (integer_result_too_large(IntegerGrowth::Multiply, a, b)) return std::nullopt;
    py::object product = checked(PyNumber_Multiply(a.ptr(), b.ptr()));
    if (integer_too_large(product)) return std::nullopt;
    return product;
}

bool is_operation(py::handle node, py::handle node_class, py::handle op) {
    return py::isinstance(node, node_class) && py::object(node.attr("op"_name)).is(op);
}

// The zero that an expression is known now to be: a product is zero when one
// of its factors is, whatever the other (folding makes `0 * n` the literal 0),
// a negation when its operand is, any other expression when its value is
// known now and zero. Each expression is asked about once, remembered by
// identity (the divisors hold every expression asked about), so that factors
// that many divisors share are not walked again.
class ZeroCheck {
public:
    explicit ZeroCheck(const DurationArithmetic::ValueNow& value_now) : value_now_(value_now) {}

    std::optional<py::object> zero(py::handle expression) {
        auto found = zeros_.find(expression.ptr());
        if (found != zeros_.end()) return found->second;
        std::optional<py::object> answer = compute(expression);
        zeros_.emplace(expression.ptr(), answer);
        return answer;
    }

private:
    std::optional<py::object> compute(py::handle expression) {
        const DurationClasses& c = classes();
        RecursionGuard guard(" while converting a duration");
        if (is_operation(expression, c.binary_expression, c.times)) {
            if (std::optional<py::object> lhs = zero(expression.attr("lhs"_name))) return lhs;
            return zero(expression.attr("rhs"_name));
        }
        if (is_operation(expression, c.unary_expression, c.negate)) return zero(expression.attr("expression"_name));
        std::optional<py::object> value = value_now_(expression);
        if (value && !is_true(*value)) return value;
        return std::nullopt;
    }

    const DurationArithmetic::ValueNow& value_now_;
    std::unordered_map<PyObject*, std::optional<py::object>> zeros_;
};

}  // namespace

DurationArithmetic::DurationArithmetic(py::object time_in_ns, py::object cycles_per_ns)
    : time_in_ns_(std::move(time_in_ns)), cycles_per_ns_(std::move(cycles_per_ns)) {}

Part DurationArithmetic::rebuild(py::handle node, Mode mode, Divisors& moved) const {
    const DurationClasses& c = classes();
    RecursionGuard guard(" while converting a duration");
    if (py::isinstance(node, c.duration_literal)) return nanoseconds(node, mode);
    if (py::isinstance(node, c.binary_expression)) return rebuild_binary(node, mode, moved);
    if (py::isinstance(node, c.unary_expression) && py::object(node.attr("op"_name)).is(c.negate)) {
        py::object operand = node.attr("expression"_name);
        Part part = rebuild(operand, mode, moved);
        if (is_written(part, operand)) return number(node);
        return {c.unary_expression(c.negate, part.numerator), part.denominator, part.kind};
    }
    return number(node);
}

Part DurationArithmetic::rebuild_binary(py::handle node, Mode mode, Divisors& moved) const {
    const DurationClasses& c = classes();
    py::object op = node.attr("op"_name);
    bool sum = op.is(c.plus) || op.is(c.minus);
    if (!sum && !op.is(c.times) && !op.is(c.divide)) return number(node);
    py::object lhs = node.attr("lhs"_name);
    py::object rhs = node.attr("rhs"_name);
    Part a = rebuild(lhs, mode, moved);
    Part b = rebuild(rhs, mode, moved);
    if (is_written(a, lhs) && is_written(b, rhs)) return number(node);
    if (mode == Mode::Float) return as_written(op, a, b);
    if (sum) return add(op, a, b);
    if (op.is(c.times)) return multiply(a, b);
    return divide(a, b, moved);
}

Part DurationArithmetic::as_written(py::handle op, const Part& a, const Part& b) const {
    const DurationClasses& c = classes();
    Kind kind = either_duration(a, b);
    if (op.is(c.plus) || op.is(c.minus)) {
        return {binary(op, numerator_as(a, kind), numerator_as(b, kind)), py::none(), kind};
    }
    bool durations = a.kind == Kind::Duration && b.kind == Kind::Duration;
    if (op.is(c.times)) {
        py::object rhs = durations ? binary(c.divide, b.numerator, cycle_length()) : b.numerator;
        return {binary(c.times, a.numerator, rhs), py::none(), kind};
    }
    py::object lhs =
        a.kind == Kind::Number && b.kind == Kind::Duration ? times(a.numerator, cycle_length()) : a.numerator;
    Kind quotient = a.kind == Kind::Duration && b.kind == Kind::Number ? Kind::Duration : Kind::Number;
    return {binary(c.divide, lhs, b.numerator), py::none(), quotient};
}

// a ± b over their common denominator: a duration when either side is one.
Part DurationArithmetic::add(py::handle op, const Part& a, const Part& b) const {
    Kind kind = either_duration(a, b);
    CommonDenominator common = common_denominator(a.denominator, b.denominator);
    py::object lhs = times(numerator_as(a, kind), common.lhs_scale);
    py::object rhs = times(numerator_as(b, kind), common.rhs_scale);
    return {binary(op, lhs, rhs), common.denominator, kind};
}

// One factor counts the nanoseconds, the other is a number; of two durations
// the second counts cycles, so the cycle length joins the denominator.
Part DurationArithmetic::multiply(const Part& a, const Part& b) const {
    py::object denominator = times(a.denominator, b.denominator);
    if (a.kind == Kind::Duration && b.kind == Kind::Duration) denominator = times(denominator, cycle_length());
    return {times(a.numerator, b.numerator), denominator, either_duration(a, b)};
}

// a / b as (a's numerator * b's denominator) / (a's denominator * b's
// numerator): a duration divided by a number is a duration, the ratio of two
// durations a number, and a number divided by a duration counts cycles over
// the duration's cycles. b's denominator, no longer a divisor, is moved.
Part DurationArithmetic::divide(const Part& a, const Part& b, Divisors& moved) const {
    multiplied_away(moved, b.denominator);
    py::object numerator = times(a.numerator, b.denominator);
    if (a.kind == Kind::Number && b.kind == Kind::Duration) numerator = times(numerator, cycle_length());
    Kind kind = a.kind == Kind::Duration && b.kind == Kind::Number ? Kind::Duration : Kind::Number;
    return {numerator, times(a.denominator, b.numerator), kind};
}

// A duration literal's nanoseconds, its number counted as written: in floats
// the float of that value; exactly, an integer literal over the denominator
// that a fraction needs (`0.3ns` is 3 / 10).
Part DurationArithmetic::nanoseconds(py::handle literal, Mode mode) const {
    require_finite_number(literal);
    py::object per_unit = time_in_ns_[literal.attr("unit"_name)];
    py::object ns = written_nanoseconds(literal.attr("value"_name), per_unit);
    const DurationClasses& c = classes();
    if (mode == Mode::Float) return {c.float_literal(checked(PyNumber_Float(ns.ptr()))), py::none(), Kind::Duration};
    if (!is_fraction(ns)) return {c.integer_literal(ns), py::none(), Kind::Duration};
    return {c.integer_literal(ns.attr("numerator"_name)), c.integer_literal(ns.attr("denominator"_name)),
            Kind::Duration};
}

// A part's numerator counted as `kind` counts: a number beside a duration
// counts clock cycles.
py::object DurationArithmetic::numerator_as(const Part& part, Kind kind) const {
    if (part.kind == kind) return part.numerator;
    return times(part.numerator, cycle_length());
}

// The least common multiple of two integer literals, which keeps the
// denominator of many sums one small literal; else the product of the two
// denominators, None standing for 1. Each side's denominator then stands
// twice, in the sum and in its denominator, as exact arithmetic needs: a long
// chain of sums over denominators known only at run time grows with the square
// of its length.
DurationArithmetic::CommonDenominator DurationArithmetic::common_denominator(py::handle lhs,
                                                                             py::handle rhs) const {
    if (std::optional<py::object> multiple = literal_multiple(lhs, rhs)) {
        return {integer_literal(*multiple), scale_to(*multiple, lhs), scale_to(*multiple, rhs)};
    }
    return {times(lhs, rhs), py::reinterpret_borrow<py::object>(rhs), py::reinterpret_borrow<py::object>(lhs)};
}

// The least common multiple of two integer literals other than zero (a zero
// denominator is left to divide at run time), within the size limit.
std::optional<py::object> DurationArithmetic::literal_multiple(py::handle lhs, py::handle rhs) const {
    if (!is_integer_literal(lhs) || !is_integer_literal(rhs)) return std::nullopt;
    py::object x = lhs.attr("value"_name);
    py::object y = rhs.attr("value"_name);
    if (!PyLong_Check(x.ptr()) || !PyLong_Check(y.ptr())) return std::nullopt;
    if (!is_true(x) || !is_true(y)) return std::nullopt;
    if (!literal_product(x, y)) return std::nullopt;  // the multiple is no larger
    return classes().lcm(x, y);
}

// What a numerator over the integer literal `denominator` is multiplied by to
// be over `multiple`: None when it is already.
py::object DurationArithmetic::scale_to(py::handle multiple, py::handle denominator) const {
    py::object value = denominator.attr("value"_name);
    py::object factor = checked(PyNumber_FloorDivide(multiple.ptr(), value.ptr()));
    if (equal(factor, py::int_(1))) return py::none();
    return integer_literal(factor);
}

void DurationArithmetic::multiplied_away(Divisors& moved, py::handle denominator) const {
    if (denominator.is_none()) return;
    if (is_integer_literal(denominator) && is_true(denominator.attr("value"_name))) return;
    moved.push_back(py::reinterpret_borrow<py::object>(denominator));
}

void DurationArithmetic::refuse_zero_divisor(const Divisors& moved, const ValueNow& value_now,
                                             Division division) const {
    ZeroCheck check(value_now);
    for (const py::object& divisor : moved) {
        std::optional<py::object> zero = check.zero(divisor);
        if (!zero) continue;
        py::int_ numerator(0);
        if (division == Division::Integer) {
            truncated_quotient(numerator, *zero);
        } else {
            checked(PyNumber_TrueDivide(numerator.ptr(), zero->ptr()));
        }
    }
}

DurationArithmetic::Cycles DurationArithmetic::cycles(const Part& part) const {
    if (part.kind == Kind::Number) return {part.numerator, part.denominator};
    return {part.numerator, times(part.denominator, cycle_length())};
}

py::object DurationArithmetic::times(py::handle x, py::handle y) const {
    if (x.is_none()) return py::reinterpret_borrow<py::object>(y);
    if (y.is_none()) return py::reinterpret_borrow<py::object>(x);
    if (is_number_literal(x) && is_number_literal(y)) {
        if (auto product = literal_product(x.attr("value"_name), y.attr("value"_name))) {
            return number_literal(*product);
        }
    }
    return binary(classes().times, x, y);
}

py::object DurationArithmetic::cycle_length() const { return integer_literal(cycles_per_ns_); }

py::object DurationArithmetic::integer_literal(py::handle value) const { return classes().integer_literal(value); }

bool DurationArithmetic::is_integer_literal(py::handle node) const {
    return py::isinstance(node, classes().integer_literal);
}

bool DurationArithmetic::is_number_literal(py::handle node) const {
    return is_integer_literal(node) || py::isinstance(node, classes().float_literal);
}

// An integer literal for an integer, a float literal otherwise.
py::object DurationArithmetic::number_literal(py::handle value) const {
    if (PyLong_Check(value.ptr())) return integer_literal(value);
    return classes().float_literal(value);
}

py::object DurationArithmetic::binary(py::handle op, py::handle lhs, py::handle rhs) const {
    return classes().binary_expression(op, lhs, rhs);
}

}  // namespace pyhost
