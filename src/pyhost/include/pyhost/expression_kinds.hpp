// The kind of value an expression gives when the program runs: a truth value,
// an integer, a float, a duration, or not known here. Constants and gate arguments take the
// type of what they are stored in, and the pair rules may replace an expression
// only by one of the same kind; both judge an expression by its kind without
// computing it.
//
// The kinds follow what code generation makes of an expression, as plain host
// values and as SDK expressions alike:
// - literals: their own kind; identifiers: the kind of their declared type,
//   when a lookup knows it; `a[i]`: the element kind of a one-dimensional array
//   or bit register; a cast: the kind of its target type;
// - `-x`: the kind of x, an integer for a truth value; `!x`: a truth value;
// - comparisons, `&&` and `||`: a truth value;
// - `+ - * / % **`: a float when either side is a float, otherwise an integer
//   when both sides are integers or truth values (two integers divide as
//   integers);
// - `& | ^`: a truth value for two truth values, an integer for integers and
//   truth values; shifts: an integer;
// - a duration literal is a duration, and so are the sum or difference of two
//   durations, a product with a duration, a duration divided by a number and
//   a negated duration; a number beside a duration in a sum or difference
//   counts the duration's whole clock cycles, an integer (`i + 1ns` is an
//   integer, `f - 1ns` a float); the ratio of two durations is a float (no
//   literal has a duration's kind);
// - anything else (function calls, whole arrays): not known.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <unordered_map>
#include <utility>

namespace pyhost {
namespace py = pybind11;

enum class Kind { Unknown, Bool, Int, Float, Duration };

// A kind as a host value, for handing it through a host call: "bool", "int",
// "float", "duration", or None when it is not known; and back.
py::object kind_text(Kind kind);
Kind kind_from_text(py::handle text);

// The kind of values declared with the type node `type`: bool and a bit
// without size are truth values, int and uint integers, float floats; every
// other type (registers, arrays, angles, durations) is not known.
Kind kind_of_type(py::handle type);

// The kind of `lhs <op> rhs` for operands of the given kinds; `op` is a
// member of openqasm3's BinaryOperator.
Kind binary_kind(py::handle op, Kind lhs, Kind rhs);

class ExpressionKinds {
public:
    // The declared type node of a name, or a null object (or None) when its
    // declaration is not known.
    using Lookup = std::function<py::object(py::handle name)>;

    // Without a lookup, the kind of every identifier is not known.
    explicit ExpressionKinds(Lookup lookup = {}) : lookup_(std::move(lookup)) {}

    // The kind of `expression`. The kinds of operator nodes are remembered by
    // identity (each node held meanwhile), so that asking again about a large
    // operand costs nothing: a walk that asks about ever larger expressions
    // over the same operands stays linear. An expression must therefore not
    // change once its kind has been asked. Deep expressions give
    // RecursionError.
    Kind of(py::handle expression);

private:
    Kind declared(py::handle name) const;
    Kind element(py::handle index_expression) const;
    Kind operation(py::handle expression);

    Lookup lookup_;
    std::unordered_map<PyObject*, std::pair<py::object, Kind>> known_;
};

}  // namespace pyhost
