// Durations: what folding notes of them before it simplifies them, and the
// arithmetic that code generation computes them with.
//
// A duration counts nanoseconds. A duration literal counts its number as the
// program writes it, the shortest decimal that reads back as its float
// (`0.7us` is 700 ns and `0.3ns` 3/10 ns), not the binary value of that float
// (which would make `0.7us` last a hair less than 700 ns).
//
// A duration is computed in one of two arithmetics, chosen for a whole
// computation (a delay's duration, a comparison of two durations, the ratio of
// two durations, a duration value used as a number): in floats, operation by
// operation as written, when it reads a float number (a float literal, a float
// variable or array cell, a cast to float); exactly otherwise, as a numerator
// over a denominator. The choice is the source's: folding can take a float
// out of a duration (`d * 1.0` is `d`, `int(2.0)` is 2), so folding notes,
// before it simplifies, each computation that reads a float, and code
// generation takes a noted computation in floats whatever folding left of it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pyhost {
namespace py = pybind11;

// The nanoseconds of `value` units of `per_unit` nanoseconds each, `value`
// counted as the program writes it: a float by the shortest decimal that reads
// back as it. An integer, or a fraction (`fractions.Fraction`) when the
// decimal has digits below a nanosecond. A float that is no number (an
// infinity) fails as its exact value does.
py::object written_nanoseconds(py::handle value, py::handle per_unit);

// `numerator / divisor` truncated toward zero, for two numbers known now,
// `divisor` None standing for 1: in integers when both are integers, as the
// program divides them, else in floats.
py::object truncated_quotient(py::handle numerator, py::handle divisor);

// Remembers that the duration computation `node` (a delay statement, the
// comparison or ratio of two durations, or a duration value) reads a float
// number in the source. The note is kept in the node's own attributes, which
// a copy of the node keeps; a node without them takes no note. A node that
// folding puts in the place of a noted one (`d` for `d * 1.0`) takes its note
// over.
void note_reads_float(py::handle node);
bool noted_reads_float(py::handle node);
void pass_note(py::handle replaced, py::handle replacement);

// What an expression is, as duration arithmetic sees it: a duration, a
// duration value, a computation of durations, and whether it reads a float
// number. The answers for operator nodes and casts are remembered by identity
// (each node held meanwhile), so that asking about ever larger expressions
// over the same operands stays linear; an expression must not change once
// asked about. Deep expressions give RecursionError.
class DurationFacts {
public:
    // Whether a name is declared as a float, or as an array of floats.
    using FloatName = std::function<bool(py::handle name)>;

    explicit DurationFacts(FloatName float_name) : float_name_(std::move(float_name)) {}

    // A duration literal, a sum, difference or product with a duration, a
    // duration divided by a number, and a negated duration are durations; the
    // ratio of two durations is a number.
    bool is_duration(py::handle expression);

    // A duration value, which used as a number is the whole clock cycles
    // that a delay of it lasts: a duration literal, the sum or difference of
    // two duration values, a duration value times a number or divided by
    // one, and a negated duration value, a number being an operand that is no
    // duration. A number beside a duration in a sum (`x + 50ns`) and the
    // product of two durations are none: each duration in them is used as a
    // number.
    bool is_duration_value(py::handle expression);

    // Whether `expression` is computed as a whole in duration arithmetic: the
    // comparison or ratio of two durations, or a duration value.
    bool is_computation(py::handle expression);

    // A float literal, a float variable or array cell, or a cast to float,
    // in any operand.
    bool reads_float(py::handle expression);

private:
    using Known = std::unordered_map<PyObject*, std::pair<py::object, bool>>;

    bool literal_or_operation(Known& known, py::handle expression, bool (DurationFacts::*compute)(py::handle));
    bool remembered(Known& known, py::handle expression, bool (DurationFacts::*compute)(py::handle));
    bool compute_duration(py::handle expression);
    bool compute_value(py::handle expression);
    bool compute_float(py::handle expression);

    FloatName float_name_;
    Known durations_;
    Known values_;
    Known floats_;
};

// Rebuilds a duration as syntax-tree expressions of plain numbers, which
// translation computes now when their values are known and leaves to the
// program otherwise, so that both compute alike.
class DurationArithmetic {
public:
    enum class Mode { Exact, Float };
    enum class Kind { Number, Duration };

    // A rebuilt part, worth numerator / denominator, None standing for a
    // denominator of 1 (always, in floats): nanoseconds for a duration, the
    // number itself for a number. A number as the program writes it is its
    // own node, over no denominator.
    struct Part {
        py::object numerator;
        py::object denominator;
        Kind kind;
    };

    // The denominators that exact arithmetic multiplied into a numerator:
    // `a / (b / n)` is `(a * n) / b`, which no longer divides by `n`. The
    // program divides by each where it is written, so one that is known when
    // compiling and zero is a division by zero (`refuse_zero_divisor`). Non-zero
    // integer literals are left out.
    using Divisors = std::vector<py::object>;

    // A computation's value of an expression when it is known when compiling,
    // nothing when only the program computes it.
    using ValueNow = std::function<std::optional<py::object>(py::handle expression)>;

    // `time_in_ns` maps each time unit to its nanoseconds; one clock cycle
    // lasts `cycles_per_ns` nanoseconds.
    DurationArithmetic(py::object time_in_ns, py::object cycles_per_ns);

    // Sums, differences, products, quotients and negations are rebuilt; any
    // other expression is a number, kept as it is. In floats, the operations
    // stay as written, on nanoseconds; exactly, every part is a numerator
    // over a denominator and a division multiplies the denominator, so that
    // `(7ns / 2) * n` is `(7 * n) / 2` nanoseconds, not `3 * n`; a divisor's
    // own denominator, multiplied into the numerator, is added to `moved`. A
    // number beside a duration in a sum counts clock cycles, and so does the
    // second of two durations multiplied, or a duration that divides a number.
    // A duration literal whose number is no finite float is refused with
    // OverflowError.
    Part rebuild(py::handle node, Mode mode, Divisors& moved) const;

    // Adds `denominator` (None standing for 1) to `moved`, where a caller
    // multiplies it into a numerator as the arithmetic does.
    void multiplied_away(Divisors& moved, py::handle denominator) const;

    // How a refused divisor fails: as two integers of the program divide, or
    // as the ratio of two durations (a float) does.
    enum class Division { Integer, Ratio };

    // Fails with ZeroDivisionError, as dividing by it would, when one of
    // `moved` is known now to be zero. A product is zero when one of its
    // factors is, whatever the other (as folding makes `0 * n` the literal
    // 0), a negation when its operand is; any other expression is asked of
    // `value_now`. Each expression is asked about once, however many divisors
    // share it (nested divisions share factors), so that the check stays
    // linear.
    void refuse_zero_divisor(const Divisors& moved, const ValueNow& value_now, Division division) const;

    // The whole clock cycles of a rebuilt part: numerator / divisor,
    // truncated toward zero, the divisor being a duration's denominator times
    // the cycle length, or a number's denominator (None standing for 1).
    struct Cycles {
        py::object numerator;
        py::object divisor;
    };
    Cycles cycles(const Part& part) const;

    // x * y as an expression, None standing for 1; two number literals are
    // multiplied now.
    py::object times(py::handle x, py::handle y) const;

    // The integer literal of one clock cycle's nanoseconds.
    py::object cycle_length() const;

    // An integer literal of `value`.
    py::object integer_literal(py::handle value) const;

private:
    struct CommonDenominator {
        py::object denominator;
        py::object lhs_scale;
        py::object rhs_scale;
    };

    Part rebuild_binary(py::handle node, Mode mode, Divisors& moved) const;
    Part as_written(py::handle op, const Part& a, const Part& b) const;
    Part add(py::handle op, const Part& a, const Part& b) const;
    Part multiply(const Part& a, const Part& b) const;
    Part divide(const Part& a, const Part& b, Divisors& moved) const;
    Part nanoseconds(py::handle literal, Mode mode) const;
    py::object numerator_as(const Part& part, Kind kind) const;
    CommonDenominator common_denominator(py::handle lhs, py::handle rhs) const;
    std::optional<py::object> literal_multiple(py::handle lhs, py::handle rhs) const;
    py::object scale_to(py::handle multiple, py::handle denominator) const;
    bool is_integer_literal(py::handle node) const;
    bool is_number_literal(py::handle node) const;
    py::object number_literal(py::handle value) const;
    py::object binary(py::handle op, py::handle lhs, py::handle rhs) const;

    py::object time_in_ns_, cycles_per_ns_;
};

}  // namespace pyhost
