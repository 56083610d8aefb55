// A value takes the type of what it is stored in, as C converts on
// assignment: integers truncate toward zero, truth values are true for any
// non-zero number, floats take the number as a float. A constant holds its
// declared type and a gate parameter is an angle, a float; read in the type
// the value was written in, `k / 8` would otherwise divide two integers.
//
// A literal is converted at once; any other value whose kind is not known to
// be the target's is wrapped in a cast node, which folding or code generation
// computes.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>

#include "pyhost/expression_kinds.hpp"

namespace pyhost {
namespace py = pybind11;

// `value` stored as a value of `kind`:
// - the value itself when `kinds` knows it to be of that kind, or when `kind`
//   is not known (a type without conversion stores its value as written);
// - a new literal of its number converted to `kind`, at its place in the
//   source, when it is a literal or one under minus signs (`-1.7` stored as an
//   integer is -1); a number without a value of that kind (an integer too large
//   for a float) stays as written;
// - otherwise a cast of it to the type node that `type()` makes, at its place.
py::object stored_as(ExpressionKinds& kinds, py::object value, Kind kind,
                     const std::function<py::object()>& type);

// `stored_as` for a value that must have a value of `kind`: a number without
// one raises the host's conversion error (OverflowError for an infinite float
// as an integer or an integer too large for a float, ValueError for NaN as an
// integer) instead of staying as written.
py::object required_as(ExpressionKinds& kinds, py::object value, Kind kind,
                       const std::function<py::object()>& type);

// The number of a literal (a truth value, integer or float), or of one under
// unary minus signs, negated once for each; nothing for any other expression.
// A hand-built tree may nest any depth, or loop: guarded.
std::optional<py::object> literal_number(py::handle expression);

// `literal_number` for integer literals only: the integer of `5`, `-5` or
// `- -5` as written, before folding computes it; nothing for any other
// expression, a truth value or a float included.
std::optional<py::object> literal_integer(py::handle expression);

// `value` converted to `kind` by the host's own conversion (int() truncates
// toward zero, bool() is true for non-zero); raises the host's error when the
// number has no such value (an infinite float as an integer).
py::object converted(py::handle value, Kind kind);

// A new literal node of the host value `value` (a truth value, integer or
// float), carrying the source span `span`.
py::object literal_at(py::handle value, py::handle span);

// A new cast node of `argument` to the type node `type`, at the argument's
// place in the source.
py::object cast_to(py::handle type, py::handle argument);

}  // namespace pyhost
