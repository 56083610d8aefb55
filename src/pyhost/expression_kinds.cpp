/*
 * Works out the coarse kind (bool, int, float, duration or unknown) of an expression tree built
 * from the imported AST module's classes. The classes and operator members are fetched once into a
 * shared KindClasses table that every function here reads through classes(). ExpressionKinds::of
 * dispatches on a node's class: literals map directly, identifiers and indexed elements ask the
 * lookup_ callable for a declared type, and casts read their target type. Unary and binary nodes
 * recurse through operation, which hands operator kinds to binary_kind and whose results are
 * cached in known_.
 */
#include "pyhost/expression_kinds.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "pyhost/classes.hpp"
#include "pyhost/context.hpp"
#include "pyhost/errors.hpp"
#include "pyhost/names.hpp"

namespace pyhost {
namespace {

using namespace literals;

// How a binary operator combines the kinds of its operands.
enum class Combination { Truth, Arithmetic, Bitwise, Shift };

// Holds strong references, so the isinstance checks and the identity tests against operator
// members stay valid for as long as the table lives.
struct KindClasses {
    py::object boolean_literal, integer_literal, float_literal, duration_literal;
    py::object identifier, index_expression, range_definition, cast, unary_expression,
        binary_expression;
    py::object bool_type, bit_type, float_type, array_type;
    py::tuple integer_types;
    py::object minus, logical_not;  // UnaryOperator members
    // Each value is the int of a Combination, so binary_kind classifies an operator with a single
    // dict probe.
    py::dict combinations;          // BinaryOperator member -> Combination
    py::object plus, subtract, times, divide;  // BinaryOperator members
};

// Indexes the BinaryOperator class by each symbol; a symbol the class does not accept makes that
// indexing raise, and then the whole table load fails.
py::dict binary_combinations(const py::module_& ast) {
    py::object binary_operator = ast.attr("BinaryOperator"_name);
    const std::pair<const char*, Combination> entries[] = {
        {">", Combination::Truth},      {"<", Combination::Truth},      {">=", Combination::Truth},
        {"<=", Combination::Truth},     {"==", Combination::Truth},     {"!=", Combination::Truth},
        {"&&", Combination::Truth},     {"||", Combination::Truth},     {"+", Combination::Arithmetic},
        {"-", Combination::Arithmetic}, {"*", Combination::Arithmetic}, {"/", Combination::Arithmetic},
        {"%", Combination::Arithmetic}, {"**", Combination::Arithmetic}, {"&", Combination::Bitwise},
        {"|", Combination::Bitwise},    {"^", Combination::Bitwise},    {"<<", Combination::Shift},
        {">>", Combination::Shift},
    };
    py::dict combinations;
    for (const auto& [symbol, combination] : entries) {
        combinations[binary_operator[py::str(symbol)]] = py::int_(static_cast<int>(combination));
    }
    return combinations;
}

// The braced return fills KindClasses in field declaration order, so the attributes here must stay
// in the struct's order; a swap would make the isinstance checks test the wrong class without any
// error.
KindClasses load_classes() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    py::object unary_operator = ast.attr("UnaryOperator"_name);
    py::object binary_operator = ast.attr("BinaryOperator"_name);
    return {ast.attr("BooleanLiteral"_name), ast.attr("IntegerLiteral"_name), ast.attr("FloatLiteral"_name),
            ast.attr("DurationLiteral"_name), ast.attr("Identifier"_name), ast.attr("IndexExpression"_name), ast.attr("RangeDefinition"_name),
            ast.attr("Cast"_name), ast.attr("UnaryExpression"_name), ast.attr("BinaryExpression"_name),
            ast.attr("BoolType"_name), ast.attr("BitType"_name), ast.attr("FloatType"_name),
            ast.attr("ArrayType"_name), py::make_tuple(ast.attr("IntType"_name), ast.attr("UintType"_name)),
            unary_operator[py::str("-")], unary_operator[py::str("!")],
            binary_combinations(ast),
            binary_operator[py::str("+")], binary_operator[py::str("-")], binary_operator[py::str("*")],
            binary_operator[py::str("/")]};
}

// Loaded once and never released: the objects must outlive every caller.
const KindClasses& classes() {
    // The table is built under the GIL once and the reference returned points at the stored copy,
    // which is never destroyed.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<KindClasses> loaded;
    return loaded.call_once_and_store_result(load_classes).get_stored();
}

// Bool counts as whole, so true + 1 is Int and true | 2 is Int.
bool is_whole(Kind kind) { return kind == Kind::Bool || kind == Kind::Int; }

// The lookup may give a null object or None; both mean the name has no known type.
bool is_absent(const py::object& value) { return !value || value.is_none(); }

// -true is an integer; negating int, float or duration keeps the kind, and Unknown stays Unknown.
Kind negated(Kind operand) {
    if (operand == Kind::Bool) return Kind::Int;
    return operand;
}

// The kind of `lhs <op> rhs` for an arithmetic operator on two numbers.
Kind arithmetic_on_numbers(Kind lhs, Kind rhs) {
    // Float wins even over Unknown: Float + Unknown gives Float, Int * Bool gives Int, Int +
    // Unknown gives Unknown.
    if (lhs == Kind::Float || rhs == Kind::Float) return Kind::Float;
    return is_whole(lhs) && is_whole(rhs) ? Kind::Int : Kind::Unknown;
}

// A duration counted as a number, its whole clock cycles: an integer.
Kind as_cycles(Kind kind) { return kind == Kind::Duration ? Kind::Int : kind; }

// The kind of `lhs <op> rhs` for an arithmetic operator when a side is a
// duration: two durations add into one and a duration times a number or
// another duration stays one; a number beside a duration in a sum or
// difference counts its whole cycles; two durations divide into a float; a
// number divided by a duration (or any other operator) is not known.
Kind arithmetic_on_duration(py::handle op, Kind lhs, Kind rhs) {
    const KindClasses& c = classes();
    // For example, duration + duration gives Duration, duration - int gives Int (the duration
    // counts as Int), and duration + float gives Float.
    if (op.is(c.plus) || op.is(c.subtract)) {
        if (lhs == Kind::Duration && rhs == Kind::Duration) return Kind::Duration;
        return arithmetic_on_numbers(as_cycles(lhs), as_cycles(rhs));
    }
    // Any product with a duration on either side is a Duration, including duration * duration and
    // duration * Unknown.
    if (op.is(c.times)) return Kind::Duration;
    // Only division with a duration on the left stays known: duration / duration is Float and
    // duration / int is Duration; % and ** with a duration fall to Unknown.
    if (!op.is(c.divide) || lhs != Kind::Duration) return Kind::Unknown;
    return rhs == Kind::Duration ? Kind::Float : Kind::Duration;
}

}  // namespace

// Unknown has no text and gives None; the other kinds give their lower-case names as Python
// strings.
py::object kind_text(Kind kind) {
    switch (kind) {
        case Kind::Bool: return py::str("bool");
        case Kind::Int: return py::str("int");
        case Kind::Float: return py::str("float");
        case Kind::Duration: return py::str("duration");
        case Kind::Unknown: break;
    }
    return py::none();
}

// The inverse of kind_text, using Python equality, so any object equal to one of the four names
// matches; an error raised by the comparison propagates.
Kind kind_from_text(py::handle text) {
    for (Kind kind : {Kind::Bool, Kind::Int, Kind::Float, Kind::Duration}) {
        if (equal(text, kind_text(kind))) return kind;
    }
    return Kind::Unknown;
}

Kind kind_of_type(py::handle type) {
    const KindClasses& c = classes();
    if (py::isinstance(type, c.bool_type)) return Kind::Bool;
    // A bit type with no size is one bit and counts as bool; a sized bit register has no single
    // kind here.
    if (py::isinstance(type, c.bit_type)) {
        return py::getattr(type, "size"_name, py::none()).is_none() ? Kind::Bool : Kind::Unknown;
    }
    // IntType and UintType both count as Int through the tuple form of isinstance.
    if (py::isinstance(type, c.integer_types)) return Kind::Int;
    if (py::isinstance(type, c.float_type)) return Kind::Float;
    return Kind::Unknown;
}

Kind binary_kind(py::handle op, Kind lhs, Kind rhs) {
    // The dict lookup returns a borrowed value or null; null with no error set just means the
    // operator is not in the table, while null with an error (such as an unhashable op)
    // propagates.
    PyObject* found = PyDict_GetItemWithError(classes().combinations.ptr(), op.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return Kind::Unknown;
    }
    // The stored values come only from Combination, so PyLong_AsLong always sees a small int here.
    switch (static_cast<Combination>(PyLong_AsLong(found))) {
        case Combination::Truth: return Kind::Bool;
        case Combination::Arithmetic:
            if (lhs == Kind::Duration || rhs == Kind::Duration) return arithmetic_on_duration(op, lhs, rhs);
            return arithmetic_on_numbers(lhs, rhs);
        // bool & bool stays Bool, bool | int is Int, and a float operand gives Unknown.
        case Combination::Bitwise:
            if (lhs == Kind::Bool && rhs == Kind::Bool) return Kind::Bool;
            return is_whole(lhs) && is_whole(rhs) ? Kind::Int : Kind::Unknown;
        // Shifts are Int whatever the operand kinds.
        case Combination::Shift: return Kind::Int;
    }
    return Kind::Unknown;
}

// Only unary and binary nodes are cached; leaves are cheap to judge each time.
Kind ExpressionKinds::of(py::handle expression) {
    const KindClasses& c = classes();
    if (py::isinstance(expression, c.boolean_literal)) return Kind::Bool;
    if (py::isinstance(expression, c.integer_literal)) return Kind::Int;
    if (py::isinstance(expression, c.float_literal)) return Kind::Float;
    if (py::isinstance(expression, c.duration_literal)) return Kind::Duration;
    if (py::isinstance(expression, c.identifier)) return declared(expression.attr("name"_name));
    if (py::isinstance(expression, c.index_expression)) return element(expression);
    if (py::isinstance(expression, c.cast)) return kind_of_type(expression.attr("type"_name));
    if (py::isinstance(expression, c.unary_expression) || py::isinstance(expression, c.binary_expression)) {
        // A subtree reached again costs one map lookup instead of a fresh walk.
        auto known = known_.find(expression.ptr());
        if (known != known_.end()) return known->second.second;
        Kind kind = operation(expression);
        // The entry keeps a reference to the node beside its address, so the node cannot be freed
        // and its address reused by another expression while the entry exists. It is inserted only
        // after operation returns, since the recursion may insert other entries first.
        known_.emplace(expression.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(expression), kind));
        return kind;
    }
    return Kind::Unknown;
}

Kind ExpressionKinds::declared(py::handle name) const {
    // With no lookup_ set, every identifier is Unknown.
    if (!lookup_) return Kind::Unknown;
    py::object type = lookup_(name);
    return is_absent(type) ? Kind::Unknown : kind_of_type(type);
}

// One cell of a one-dimensional array, or one bit of a register, picked by a
// single index that is no range.
Kind ExpressionKinds::element(py::handle index_expression) const {
    const KindClasses& c = classes();
    py::object collection = index_expression.attr("collection"_name);
    py::object index = index_expression.attr("index"_name);
    // Only a plain identifier is indexed here, so nested indexing such as a[1][2] gives Unknown.
    if (!lookup_ || !py::isinstance(collection, c.identifier)) return Kind::Unknown;
    // The index must be an exact list of one item that is not a range: a[1:2] and a[1, 2] both
    // give Unknown.
    if (!PyList_CheckExact(index.ptr()) || PyList_GET_SIZE(index.ptr()) != 1 ||
        py::isinstance(PyList_GET_ITEM(index.ptr(), 0), c.range_definition)) {
        return Kind::Unknown;
    }
    py::object type = lookup_(collection.attr("name"_name));
    if (is_absent(type)) return Kind::Unknown;
    // The opposite of kind_of_type: indexing a sized register picks one bit, a Bool, while
    // indexing an unsized bit gives Unknown.
    if (py::isinstance(type, c.bit_type)) {
        return py::getattr(type, "size"_name, py::none()).is_none() ? Kind::Unknown : Kind::Bool;
    }
    // Indexing a multi-dimensional array once leaves a sub-array, so only one-dimensional arrays
    // yield their base type's kind.
    if (py::isinstance(type, c.array_type) && py::len(type.attr("dimensions"_name)) == 1) {
        return kind_of_type(type.attr("base_type"_name));
    }
    return Kind::Unknown;
}

Kind ExpressionKinds::operation(py::handle expression) {
    const KindClasses& c = classes();
    // The guard stays in place across both recursive calls made for this node.
    RecursionGuard guard(" while judging the kind of an expression");
    py::object op = expression.attr("op"_name);
    if (py::isinstance(expression, c.unary_expression)) {
        // Logical not is Bool without visiting its operand; unary operators other than not and
        // minus give Unknown.
        if (op.is(c.logical_not)) return Kind::Bool;
        if (op.is(c.minus)) return negated(of(expression.attr("expression"_name)));
        return Kind::Unknown;
    }
    // Both operands are judged, left first, even when the operator alone would decide the kind.
    Kind lhs = of(expression.attr("lhs"_name));
    Kind rhs = of(expression.attr("rhs"_name));
    return binary_kind(op, lhs, rhs);
}

}  // namespace pyhost
