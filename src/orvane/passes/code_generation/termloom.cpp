// Expression translation: one expression node of the resolved syntax tree
// becomes what the SDK's statements and blocks take, either a plain host value
// (an integer, float or truth value, or a list of translations) or an SDK
// expression built with the SDK's operators and conversions. Variables are
// read from the program's registry; nothing is declared, recorded or logged.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "pyhost/durations.hpp"
#include "pyhost/integers.hpp"
#include "pyhost/pyhost.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// --- module constants -----------------------------------------------------------------

// The length of one clock cycle in nanoseconds: a length in nanoseconds divided
// by it is a length in clock cycles.
constexpr long cycles_per_ns = 4;

// Nanoseconds per time unit, keyed by the unit members themselves so that a
// duration literal's `unit` indexes the table directly. One dt is one ns.
py::dict time_in_ns() {
    py::object unit = pyhost::import_attr("openqasm3.ast", "TimeUnit");
    py::dict table;
    table[unit["dt"]] = py::int_(1);
    table[unit["ns"]] = py::int_(1);
    table[unit["us"]] = py::int_(1000);
    table[unit["ms"]] = py::int_(1000000);
    table[unit["s"]] = py::int_(1000000000);
    return table;
}

// The plain host values: a cast converts them with the host's own conversions.
py::tuple python_types() {
    return py::make_tuple(pyhost::builtin(PyBool_Type), pyhost::builtin(PyLong_Type),
                          pyhost::builtin(PyFloat_Type));
}

// --- operators ------------------------------------------------------------------------

enum class Binary {
    Divide, ShiftRight, ShiftLeft, Greater, GreaterEqual, Less, LessEqual,
    Add, Xor, Or, And, Multiply, Subtract, Equal, NotEqual,
};

enum class Unary { Negate, Not };

// Operator members paired with what they do, in the order they are tested.
template <class Operation, size_t N>
using OperatorTable = std::array<std::pair<py::object, Operation>, N>;

OperatorTable<Binary, 15> binary_operators() {
    py::object op = pyhost::import_attr("openqasm3.ast", "BinaryOperator");
    return {{{op["/"], Binary::Divide},        {op[">>"], Binary::ShiftRight},
             {op["<<"], Binary::ShiftLeft},    {op[">"], Binary::Greater},
             {op[">="], Binary::GreaterEqual}, {op["<"], Binary::Less},
             {op["<="], Binary::LessEqual},    {op["+"], Binary::Add},
             {op["^"], Binary::Xor},           {op["|"], Binary::Or},
             {op["&"], Binary::And},           {op["*"], Binary::Multiply},
             {op["-"], Binary::Subtract},      {op["=="], Binary::Equal},
             {op["!="], Binary::NotEqual}}};
}

OperatorTable<Unary, 2> unary_operators() {
    py::object op = pyhost::import_attr("openqasm3.ast", "UnaryOperator");
    return {{{op["-"], Unary::Negate}, {op["!"], Unary::Not}}};
}

// The first entry whose member equals `op`. The members compare by identity,
// so an operator of the enumeration's own class is matched by identity alone;
// any other object is compared for equality with each member in turn.
template <class Operation, size_t N>
std::optional<Operation> find_operator(const OperatorTable<Operation, N>& table, py::handle op) {
    bool member = py::type::handle_of(op).is(py::type::handle_of(table.front().first));
    for (const auto& [candidate, operation] : table) {
        if (member ? op.is(candidate) : pyhost::equal(op, candidate)) return operation;
    }
    return std::nullopt;
}

// The operator member of `operation`, for messages.
template <class Operation, size_t N>
py::object member_of(const OperatorTable<Operation, N>& table, Operation operation) {
    auto entry = std::find_if(table.begin(), table.end(),
                              [&](const auto& candidate) { return candidate.second == operation; });
    return entry->first;
}

py::object number(PyObject* result) { return pyhost::checked(result); }

// The operations on two plain integers whose result can outgrow the operands
// without bound, judged before they are computed.
std::optional<pyhost::IntegerGrowth> growth_of(Binary operation) {
    if (operation == Binary::ShiftLeft) return pyhost::IntegerGrowth::ShiftLeft;
    if (operation == Binary::Multiply) return pyhost::IntegerGrowth::Multiply;
    return std::nullopt;
}

// --- loaded names ---------------------------------------------------------------------

// Syntax-tree classes, by the row of the translation that they select.
struct NodeClasses {
    py::object duration_literal, binary_expression, unary_expression, identifier,
        index_expression, cast, array_literal, expression;
    py::tuple integer_types, float_types, bool_types;
};

NodeClasses node_classes() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return {ast.attr("DurationLiteral"_name),
            ast.attr("BinaryExpression"_name),
            ast.attr("UnaryExpression"_name),
            ast.attr("Identifier"_name),
            ast.attr("IndexExpression"_name),
            ast.attr("Cast"_name),
            ast.attr("ArrayLiteral"_name),
            ast.attr("Expression"_name),
            py::make_tuple(ast.attr("IntType"_name), ast.attr("UintType"_name)),
            py::make_tuple(ast.attr("FloatType"_name)),
            py::make_tuple(ast.attr("BoolType"_name))};
}

// What translation uses of the program model, the target variables and the SDK.
struct Collaborators {
    py::object is_qasm_literal;
    py::object variable_signature;
    py::object vexa_arr;
    py::object indexing_error;
    py::object sdk_cast;
    py::object scalar_expression;
    py::object dumps;  // the program text of a node, for messages
};

Collaborators collaborators() {
    return {pyhost::import_attr("orvane.passes.utils", "is_qasm_literal"),
            pyhost::import_attr("orvane.programs", "VariableSignature"),
            pyhost::import_attr("orvane.regcell", "VexaArr"),
            pyhost::import_attr("orvane.regcell", "IndexingVariableException"),
            pyhost::import_attr("stravo.vexa", "Cast"),
            pyhost::import_attr("stravo.vexa.type_hints", "VexaScalarExpression"),
            pyhost::import_attr("openqasm3", "dumps")};
}

// One row of the cast table: the host conversion of a plain value, the test
// for an SDK expression that has the target's kind already, and the SDK's
// conversion otherwise.
enum class CastKind { Integer, Float, Bool };

// --- translation ----------------------------------------------------------------------

// One translation of an expression: the program's variables, and what it has
// found out about the durations in the expression, asked only where an
// operator or a duration is met.
struct Translation {
    py::handle db;
    std::optional<pyhost::DurationFacts> durations;
};

class Translator {
public:
    Translator(NodeClasses nodes, Collaborators uses, py::dict time_in_ns, py::tuple python_types)
        : nodes_(std::move(nodes)),
          uses_(std::move(uses)),
          time_in_ns_(std::move(time_in_ns)),
          python_types_(std::move(python_types)),
          durations_(time_in_ns_, py::int_(cycles_per_ns)) {}

    // The translation of `node` against the variables `db`.
    py::object translate(py::handle node, py::handle db) const {
        Translation t{db, std::nullopt};
        return translate(node, t);
    }

    py::object binary(py::handle node, py::handle db) const {
        Translation t{db, std::nullopt};
        return binary(node, t);
    }

    py::object unary(py::handle node, py::handle db) const {
        Translation t{db, std::nullopt};
        return unary(node, t);
    }

    // Whether `node` reads a float number (durations.hpp), a variable being
    // a float when `db` declares it with another type than bool or int.
    bool reads_float(py::handle node, py::handle db) const {
        Translation t{db, std::nullopt};
        return durations(t).reads_float(node);
    }

    // Refuses `value`, the translation of `node`, where a single value is
    // needed (`role` names the place, as "The condition of a while loop"):
    // anything but a plain value or a scalar SDK expression, in practice a
    // whole register or array, whose bits must be used one by one.
    void require_scalar(py::handle value, py::handle node, py::handle role) const {
        if (is_scalar(value)) return;
        py::object written = uses_.dumps(node);
        pyhost::raise(not_implemented(
            "{} cannot be the whole register or array '{}'; use its elements one by one, such as {}[0]",
            role, written, written));
    }

    // `expression` is a translated cast argument; the class of the type node
    // `target` chooses the conversion.
    py::object cast_value(py::handle expression, py::handle target) const {
        std::optional<CastKind> kind = cast_kind(target);
        if (!kind) pyhost::raise(not_implemented("Unsupported cast type: {}", target));
        return converted(*kind, expression);
    }

    // `value` as an element of type `dtype` (bool, int or the SDK's fixed-point
    // type) holds it, converted as a cast to that type converts it: a plain
    // value at once, an SDK expression of another type through the SDK's
    // conversion. Anything else (a list, a whole array) is returned as it is.
    py::object element_value(py::handle value, py::handle dtype) const {
        if (!is_scalar(value)) return py::reinterpret_borrow<py::object>(value);
        CastKind kind = CastKind::Float;
        if (dtype.is(pyhost::builtin(PyBool_Type))) kind = CastKind::Bool;
        if (dtype.is(pyhost::builtin(PyLong_Type))) kind = CastKind::Integer;
        return converted(kind, value);
    }

    // The position of the cell that `index` names in `array` (a `VexaArr`),
    // which the program writes `name`. An index known now counts from the end
    // when it is negative, and one beyond either end is refused here, naming
    // the array; an index known only at run time is left to the SDK.
    py::object cell_index(py::handle array, py::handle index, py::handle name) const {
        if (!PyLong_Check(index.ptr()) || PyBool_Check(index.ptr())) return py::reinterpret_borrow<py::object>(index);
        return pyhost::position_in(index, array.attr("size"_name), name);
    }

    // The one expression of an index element, untranslated.
    py::object single_index(py::handle index) const {
        pyhost::assert_that([&] { return PyList_Check(index.ptr()) && py::len(index) == 1; },
                            "Only single index is supported.");
        py::object single = index[py::int_(0)];
        pyhost::assert_that([&] { return py::isinstance(single, nodes_.expression); });
        return single;
    }

private:
    using Arithmetic = pyhost::DurationArithmetic;

    // The translation of `node`: the first matching row decides.
    py::object translate(py::handle node, Translation& t) const {
        pyhost::RecursionGuard guard(" while translating an expression");
        if (pyhost::is_true(uses_.is_qasm_literal(node))) return pyhost::literal_value(node);
        if (py::isinstance(node, nodes_.duration_literal)) return duration_value(node, t);
        if (py::isinstance(node, nodes_.binary_expression)) return binary(node, t);
        if (py::isinstance(node, nodes_.unary_expression)) return unary(node, t);
        if (py::isinstance(node, nodes_.identifier)) {
            return variable(t.db, node.attr("name"_name)).attr("vexa_value_exp"_name);
        }
        if (py::isinstance(node, nodes_.index_expression)) return array_cell(node, t);
        if (py::isinstance(node, nodes_.cast)) return cast_node(node, t);
        if (py::isinstance(node, nodes_.array_literal)) return array_literal(node, t);
        pyhost::raise(not_implemented("Unsupported expression type: {} at: {}",
                                      py::type::handle_of(node), node));
    }

    // A duration value is its whole clock cycles, and two durations compared
    // or divided are computed in nanoseconds (see `duration_value` and
    // `durations_compared`). Otherwise both operands are translated, the left
    // one first, before the operator is looked at; an operand that is no
    // single value is refused before the SDK sees it, since its operators
    // would compare or combine unrelated objects.
    py::object binary(py::handle node, Translation& t) const {
        if (durations(t).is_duration_value(node)) return duration_value(node, t);
        py::object lhs_node = node.attr("lhs"_name);
        py::object rhs_node = node.attr("rhs"_name);
        py::object op = node.attr("op"_name);
        std::optional<Binary> operation = find_operator(binary_, op);
        if (operation && takes_durations(*operation) && durations(t).is_duration(lhs_node) &&
            durations(t).is_duration(rhs_node)) {
            return durations_compared(*operation, node, lhs_node, rhs_node, t);
        }
        py::object lhs = translate(lhs_node, t);
        py::object rhs = translate(rhs_node, t);
        if (!operation) {
            refuse_oversized_power(node, op, lhs, rhs);
            pyhost::raise(not_implemented_pair("Binary expression undefined: ", op));
        }
        require_operand(lhs, lhs_node, binary_, *operation, "An operand of '{}'");
        require_operand(rhs, rhs_node, binary_, *operation, "An operand of '{}'");
        return apply(*operation, node, lhs, rhs);
    }

    py::object unary(py::handle node, Translation& t) const {
        if (durations(t).is_duration_value(node)) return duration_value(node, t);
        py::object operand_node = node.attr("expression"_name);
        py::object operand = translate(operand_node, t);
        py::object op = node.attr("op"_name);
        std::optional<Unary> operation = find_operator(unary_, op);
        if (!operation) pyhost::raise(not_implemented_pair("Unary expression undefined: ", op));
        require_operand(operand, operand_node, unary_, *operation, "The operand of '{}'");
        if (*operation == Unary::Negate) return number(PyNumber_Negative(operand.ptr()));
        return logical_not(operand);
    }

    bool is_plain(py::handle value) const { return py::isinstance(value, python_types_); }

    py::object converted(CastKind kind, py::handle expression) const {
        if (is_plain(expression)) return host_conversion(kind, expression);
        if (py::isinstance(expression, uses_.scalar_expression) && has_kind(kind, expression)) {
            return py::reinterpret_borrow<py::object>(expression);
        }
        return uses_.sdk_cast.attr(sdk_conversion(kind))(expression);
    }

    bool is_scalar(py::handle value) const {
        return is_plain(value) || py::isinstance(value, uses_.scalar_expression);
    }

    // `require_scalar` for an operand of `operation`; `role` is filled with
    // the operator's symbol, only when the operand is refused.
    template <class Operation, size_t N>
    void require_operand(py::handle value, py::handle node, const OperatorTable<Operation, N>& table,
                         Operation operation, const char* role) const {
        if (is_scalar(value)) return;
        require_scalar(value, node, py::str(role).format(member_of(table, operation).attr("name"_name)));
    }

    // --- durations used as numbers, compared and divided ---

    // A duration value (durations.hpp) used as a number: the whole clock
    // cycles that a delay of it lasts, its nanoseconds computed as a whole by
    // the same rules and truncated once, toward zero: `10ns + 10ns` is 5,
    // `4.004us` 1001. Known now, the quotient is computed here as the program
    // divides; otherwise the program computes it.
    py::object duration_value(py::handle node, Translation& t) const {
        Arithmetic::Divisors moved;
        Arithmetic::Cycles cycles = durations_.cycles(durations_.rebuild(node, mode(node, t), moved));
        py::object numerator = translate(cycles.numerator, t);
        py::object divisor = cycles.divisor.is_none() ? py::none() : translate(cycles.divisor, t);
        refuse_zero_divisor(moved, Arithmetic::Division::Integer, t);
        if (is_plain(numerator) && (divisor.is_none() || is_plain(divisor))) {
            return pyhost::truncated_quotient(numerator, divisor);
        }
        py::object quotient = divisor.is_none() ? numerator : apply(Binary::Divide, node, numerator, divisor);
        return converted(CastKind::Integer, quotient);
    }

    // A divisor that exact arithmetic multiplied away (durations.hpp) whose
    // value is known now and zero fails as the program's division by it would.
    void refuse_zero_divisor(const Arithmetic::Divisors& moved, Arithmetic::Division division,
                             Translation& t) const {
        if (moved.empty()) return;
        auto value_now = [&](py::handle expression) -> std::optional<py::object> {
            py::object value = translate(expression, t);
            if (is_plain(value)) return value;
            return std::nullopt;
        };
        durations_.refuse_zero_divisor(moved, value_now, division);
    }

    // In floats when the source reads a float number in the computation
    // `node`: noted by folding, or read in what is left of it.
    Arithmetic::Mode mode(py::handle node, Translation& t) const {
        bool floats = pyhost::noted_reads_float(node) || durations(t).reads_float(node);
        return floats ? Arithmetic::Mode::Float : Arithmetic::Mode::Exact;
    }

    static bool takes_durations(Binary operation) {
        switch (operation) {
            case Binary::Divide:
            case Binary::Greater:
            case Binary::GreaterEqual:
            case Binary::Less:
            case Binary::LessEqual:
            case Binary::Equal:
            case Binary::NotEqual: return true;
            default: return false;
        }
    }

    pyhost::DurationFacts& durations(Translation& t) const {
        if (!t.durations) {
            t.durations.emplace([this, db = t.db](py::handle name) { return declared_float(db, name); });
        }
        return *t.durations;
    }

    // Whether `db` declares `name` as a float or an array of floats.
    bool declared_float(py::handle db, py::handle name) const {
        py::object signature = uses_.variable_signature(name);
        if (!db.contains(signature)) return false;
        py::object dtype = db[signature].attr("dtype"_name);
        return !dtype.is(pyhost::builtin(PyBool_Type)) && !dtype.is(pyhost::builtin(PyLong_Type));
    }

    // Two durations, `lhs_node` and `rhs_node`, compared or divided in
    // nanoseconds, as a delay computes its duration (durations.hpp): in
    // floats, as written, when the source reads a float number in `node`;
    // exactly otherwise. Known now or at run time alike.
    py::object durations_compared(Binary operation, py::handle node, py::handle lhs_node, py::handle rhs_node,
                                  Translation& t) const {
        Arithmetic::Mode floats_or_exact = mode(node, t);
        Arithmetic::Divisors moved;
        Arithmetic::Part a = durations_.rebuild(lhs_node, floats_or_exact, moved);
        Arithmetic::Part b = durations_.rebuild(rhs_node, floats_or_exact, moved);
        if (operation == Binary::Divide) return ratio(a, b, moved, t);
        return compared(operation, node, a, b, moved, t);
    }

    // The ratio a / b of two durations, a float: (a's numerator * b's
    // denominator) / (a's denominator * b's numerator), divided once. A
    // duration of zero divides as zero does anywhere, and so does a zero
    // divisor multiplied away.
    py::object ratio(const Arithmetic::Part& a, const Arithmetic::Part& b, Arithmetic::Divisors& moved,
                     Translation& t) const {
        durations_.multiplied_away(moved, b.denominator);
        py::object numerator = translate(durations_.times(a.numerator, b.denominator), t);
        py::object denominator = translate(durations_.times(a.denominator, b.numerator), t);
        refuse_zero_divisor(moved, Arithmetic::Division::Ratio, t);
        if (is_plain(numerator) && is_plain(denominator)) {
            return number(PyNumber_TrueDivide(numerator.ptr(), denominator.ptr()));
        }
        return number(PyNumber_TrueDivide(converted(CastKind::Float, numerator).ptr(), denominator.ptr()));
    }

    // a <op> b, each side multiplied by the other's denominator. Then both
    // sides stand multiplied by the product of the denominators: a product
    // known now only turns the comparison when it is negative, one known only
    // at run time multiplies both sides once more, so that they stand
    // multiplied by its square. In floats there are no denominators. A
    // denominator known now and zero is refused, whatever the other is, so a
    // product known now is not zero.
    py::object compared(Binary operation, py::handle node, const Arithmetic::Part& a, const Arithmetic::Part& b,
                        Arithmetic::Divisors& moved, Translation& t) const {
        durations_.multiplied_away(moved, a.denominator);
        durations_.multiplied_away(moved, b.denominator);
        py::object lhs = translate(durations_.times(a.numerator, b.denominator), t);
        py::object rhs = translate(durations_.times(b.numerator, a.denominator), t);
        refuse_zero_divisor(moved, Arithmetic::Division::Ratio, t);
        py::object scale_node = durations_.times(a.denominator, b.denominator);
        if (scale_node.is_none()) return apply(operation, node, lhs, rhs);
        py::object scale = translate(scale_node, t);
        if (!is_plain(scale)) {
            return apply(operation, node, number(PyNumber_Multiply(lhs.ptr(), scale.ptr())),
                         number(PyNumber_Multiply(rhs.ptr(), scale.ptr())));
        }
        if (pyhost::is_true(pyhost::compare(scale, py::int_(0), Py_LT))) return apply(turned(operation), node, lhs, rhs);
        return apply(operation, node, lhs, rhs);
    }

    // The comparison that holds between -x and -y when `operation` holds
    // between x and y.
    static Binary turned(Binary operation) {
        switch (operation) {
            case Binary::Greater: return Binary::Less;
            case Binary::GreaterEqual: return Binary::LessEqual;
            case Binary::Less: return Binary::Greater;
            case Binary::LessEqual: return Binary::GreaterEqual;
            default: return operation;
        }
    }

    py::object variable(py::handle db, py::handle name) const {
        return db[uses_.variable_signature(name)];
    }

    // The variable is looked up and tested for an array before the index
    // element is examined.
    py::object array_cell(py::handle node, Translation& t) const {
        py::object collection = node.attr("collection"_name);
        if (!py::isinstance(collection, nodes_.identifier)) {
            pyhost::raise(not_implemented("Only direct pointing on an array is supported"));
        }
        py::object name = collection.attr("name"_name);
        py::object array = variable(t.db, name);
        if (!py::isinstance(array, uses_.vexa_arr)) pyhost::raise(uses_.indexing_error(name));
        py::object index_node = single_index(node.attr("index"_name));
        py::object index = translate(index_node, t);
        if (!is_scalar(index)) require_scalar(index, index_node, py::str("The index into '{}'").format(name));
        return array.attr("get_single_index"_name)(cell_index(array, index, name));
    }

    // An array literal is refused before the argument is translated, and the
    // argument is translated before the target type is examined.
    py::object cast_node(py::handle node, Translation& t) const {
        py::object argument = node.attr("argument"_name);
        py::object target = node.attr("type"_name);
        if (py::isinstance(argument, nodes_.array_literal)) {
            pyhost::raise(not_implemented("Casting array types is not supported"));
        }
        py::object value = translate(argument, t);
        if (!is_scalar(value)) {
            require_scalar(value, argument, py::str("The argument of a cast to {}").format(uses_.dumps(target)));
        }
        return cast_value(value, target);
    }

    py::object array_literal(py::handle node, Translation& t) const {
        py::object elements = node.attr("values"_name);
        py::list values;
        for (py::handle element : elements) values.append(translate(element, t));
        return values;
    }

    // `lhs <op> rhs`; on two plain integers the result is held to the size
    // limit that constant folding applies, judged before the growing
    // operations are computed and checked after the others.
    py::object apply(Binary operation, py::handle node, py::handle lhs, py::handle rhs) const {
        if (!PyLong_Check(lhs.ptr()) || !PyLong_Check(rhs.ptr())) return compute(operation, lhs, rhs);
        std::optional<pyhost::IntegerGrowth> growth = growth_of(operation);
        if (growth && pyhost::integer_result_too_large(*growth, lhs, rhs)) refuse_size(node);
        py::object result = compute(operation, lhs, rhs);
        if (pyhost::integer_too_large(result)) refuse_size(node);
        return result;
    }

    // `**` has no form in the program, but on two plain integers whose power
    // lies beyond the size limit, by as little as one bit, it is refused as the
    // operations that have one are.
    void refuse_oversized_power(py::handle node, py::handle op, py::handle lhs, py::handle rhs) const {
        if (!pyhost::equal(op, power_)) return;
        if (pyhost::integer_power_too_large(lhs, rhs)) refuse_size(node);
    }

    [[noreturn]] void refuse_size(py::handle node) const {
        py::handle error = PyExc_OverflowError;
        pyhost::raise(error(py::str("The operation {} gives an integer larger than {} bits")
                                .format(pyhost::program_text(node), py::int_(pyhost::max_integer_bits))));
    }

    py::object compute(Binary operation, py::handle lhs, py::handle rhs) const {
        PyObject* a = lhs.ptr();
        PyObject* b = rhs.ptr();
        switch (operation) {
            case Binary::Divide: return divide(lhs, rhs);
            case Binary::ShiftRight: return number(PyNumber_Rshift(a, b));
            case Binary::ShiftLeft: return number(PyNumber_Lshift(a, b));
            case Binary::Greater: return pyhost::compare(a, b, Py_GT);
            case Binary::GreaterEqual: return pyhost::compare(a, b, Py_GE);
            case Binary::Less: return pyhost::compare(a, b, Py_LT);
            case Binary::LessEqual: return pyhost::compare(a, b, Py_LE);
            case Binary::Add: return number(PyNumber_Add(a, b));
            case Binary::Xor: return number(PyNumber_Xor(a, b));
            case Binary::Or: return number(PyNumber_Or(a, b));
            case Binary::And: return number(PyNumber_And(a, b));
            case Binary::Multiply: return number(PyNumber_Multiply(a, b));
            case Binary::Subtract: return number(PyNumber_Subtract(a, b));
            case Binary::Equal: return pyhost::compare(a, b, Py_EQ);
            case Binary::NotEqual: return logical_not(pyhost::compare(a, b, Py_EQ));
        }
        pyhost::raise(PyExc_AssertionError);
    }

    // Two plain integers (truth values included) divide as constant folding
    // divides them, with floor division, so that a program's result does not
    // depend on whether folding ran; every other pair keeps the true division.
    static py::object divide(py::handle lhs, py::handle rhs) {
        if (PyLong_Check(lhs.ptr()) && PyLong_Check(rhs.ptr())) {
            return number(PyNumber_FloorDivide(lhs.ptr(), rhs.ptr()));
        }
        return number(PyNumber_TrueDivide(lhs.ptr(), rhs.ptr()));
    }

    // Logical negation by kind: `not` for a plain value; for a scalar SDK
    // expression `~` when it is a truth expression and a comparison with zero
    // otherwise, since `~` complements the bits of an integer.
    py::object logical_not(py::handle value) const {
        if (is_plain(value)) return py::bool_(!pyhost::is_true(value));
        if (py::isinstance(value, uses_.scalar_expression) &&
            !pyhost::equal(value.attr("dtype"_name), pyhost::builtin(PyBool_Type))) {
            return pyhost::compare(value, py::int_(0), Py_EQ);
        }
        return number(PyNumber_Invert(value.ptr()));
    }

    std::optional<CastKind> cast_kind(py::handle target) const {
        if (py::isinstance(target, nodes_.integer_types)) return CastKind::Integer;
        if (py::isinstance(target, nodes_.float_types)) return CastKind::Float;
        if (py::isinstance(target, nodes_.bool_types)) return CastKind::Bool;
        return std::nullopt;
    }

    static py::object host_conversion(CastKind kind, py::handle value) {
        switch (kind) {
            case CastKind::Integer: return number(PyNumber_Long(value.ptr()));
            case CastKind::Float: return number(PyNumber_Float(value.ptr()));
            case CastKind::Bool: return py::bool_(pyhost::is_true(value));
        }
        pyhost::raise(PyExc_AssertionError);
    }

    static bool has_kind(CastKind kind, py::handle expression) {
        switch (kind) {
            case CastKind::Integer:
                return pyhost::equal(expression.attr("dtype"_name), pyhost::builtin(PyLong_Type));
            case CastKind::Float: return pyhost::is_true(expression.attr("is_fixed"_name)());
            case CastKind::Bool:
                return pyhost::equal(expression.attr("dtype"_name), pyhost::builtin(PyBool_Type));
        }
        return false;
    }

    static const char* sdk_conversion(CastKind kind) {
        switch (kind) {
            case CastKind::Integer: return "to_int";
            case CastKind::Float: return "to_fixed";
            case CastKind::Bool: return "to_bool";
        }
        return "";
    }

    // A NotImplementedError whose text fills `pattern` with the host texts of
    // `values` (str.format), so that any node or name reaches it unchanged.
    template <class... Values>
    static py::object not_implemented(const char* pattern, const Values&... values) {
        py::handle error = PyExc_NotImplementedError;
        return error(py::str(pattern).format(values...));
    }

    // A NotImplementedError with two arguments: its text shows them as a pair.
    static py::object not_implemented_pair(const char* text, py::handle op) {
        py::handle error = PyExc_NotImplementedError;
        return error(text, op);
    }

    NodeClasses nodes_;
    Collaborators uses_;
    py::dict time_in_ns_;
    py::tuple python_types_;
    OperatorTable<Binary, 15> binary_ = binary_operators();
    OperatorTable<Unary, 2> unary_ = unary_operators();
    Arithmetic durations_;
    py::object power_ = pyhost::import_attr("openqasm3.ast", "BinaryOperator")[py::str("**")];
};

// --- module functions -----------------------------------------------------------------

void define_translation(py::module_& m, const std::shared_ptr<const Translator>& translator) {
    pyhost::function(
        m, "termloom",
        [translator](py::object oq_expression, py::object variables_db) {
            return translator->translate(oq_expression, variables_db);
        },
        py::arg("oq_expression"), py::arg("variables_db"));
    pyhost::function(
        m, "extract_single_index",
        [translator](py::object index) { return translator->single_index(index); },
        py::arg("index"));
    pyhost::function(
        m, "_parse_binary_expression",
        [translator](py::object oq_expression, py::object variables_db) {
            return translator->binary(oq_expression, variables_db);
        },
        py::arg("oq_expression"), py::arg("variables_db"));
    pyhost::function(
        m, "_parse_unary_expression",
        [translator](py::object oq_expression, py::object variables_db) {
            return translator->unary(oq_expression, variables_db);
        },
        py::arg("oq_expression"), py::arg("variables_db"));
    pyhost::function(
        m, "_reads_float",
        [translator](py::object oq_expression, py::object variables_db) {
            return py::bool_(translator->reads_float(oq_expression, variables_db));
        },
        py::arg("oq_expression"), py::arg("variables_db"));
    pyhost::function(
        m, "_require_scalar",
        [translator](py::object value, py::object oq_expression, py::object role) {
            translator->require_scalar(value, oq_expression, role);
        },
        py::arg("value"), py::arg("oq_expression"), py::arg("role"));
    pyhost::function(
        m, "_element_value",
        [translator](py::object value, py::object dtype) {
            return translator->element_value(value, dtype);
        },
        py::arg("value"), py::arg("dtype"));
    pyhost::function(
        m, "_cell_index",
        [translator](py::object array, py::object index, py::object name) {
            return translator->cell_index(array, index, name);
        },
        py::arg("array"), py::arg("index"), py::arg("name"));
    pyhost::function(
        m, "_cast_expression",
        [translator](py::object expression, py::object target) {
            return translator->cast_value(expression, target);
        },
        py::arg("expression"), py::arg("target"));
}

}  // namespace

PYBIND11_MODULE(termloom, m) {
    NodeClasses nodes = node_classes();
    Collaborators uses = collaborators();
    m.attr("CYCLES_PER_NS"_name) = py::int_(cycles_per_ns);
    py::dict units = time_in_ns();
    m.attr("TIME_IN_NS"_name) = units;
    py::tuple plain = python_types();
    m.attr("PYTHON_TYPES"_name) = plain;
    define_translation(m, std::make_shared<const Translator>(std::move(nodes), std::move(uses),
                                                         units, plain));
}
