// Algebraic identities for a binary expression one of whose sides is the
// literal 0, 1, false or true (x * 1 is x, x * 0 is 0, x ** 0 is 1, ...).
// Folding applies them to every binary expression it cannot compute.
//
// The rule table is scanned in order, each row's element on the left of the
// host's equality, so the wildcard matches anything and 0, 0.0 and false are
// interchangeable. Two rules differ from the plain identities:
// - the rules of "&" and "|" apply only when the literal side is a boolean
//   literal: `x & 1` is not `x`, nor `x | 1` the literal 1, for an integer x;
// - `0 ** x` has no rule: it is 1, not 0, when x is 0 at run time.
//
// A rule may replace an expression only by one of the same kind of value
// (truth value, integer, float, duration), or later arithmetic takes another
// meaning: `w * 1.0` is a float, `w` an integer that `/ 2` divides as one;
// `d + 0` counts the whole cycles of a duration d, an integer, where
// `(d + 0) * 3` multiplies them and `d * 3` the duration. So
// a rule that gives the other side x applies only when x has the kind of the
// expression; a rule that gives a literal gives one of the expression's kind
// (`f * 0` is 0.0 for a float f), and none for a duration, which no literal
// has (`0 * 2.5ns == 1.2ns` compares two durations, `0 == 1.2ns` a number with
// clock cycles); and `x & true` and `x | true` apply only to a truth value x
// (for an integer they are `x & 1` and `x | 1`). Where the kind of x is not
// known, a rule applies as the table gives it.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "pyhost/expression_kinds.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/typed_values.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// --- the wildcard ---------------------------------------------------------------------

py::object define_anything(py::module_& m) {
    pyhost::ClassDef anything(m, "Anything");
    anything.method(
        "__eq__", [](py::object, py::object) -> py::object { return py::bool_(true); },
        py::arg("other"));
    // The hash of the default text form, which names the instance.
    anything.method("__hash__", [](py::object self) -> py::object {
        return py::int_(py::hash(py::str(self)));
    });
    return anything.finish();
}

// --- result functions -----------------------------------------------------------------

struct LiteralClasses {
    py::object boolean;
    py::object integer;
    py::object floating;
};

LiteralClasses literal_classes() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return {ast.attr("BooleanLiteral"_name), ast.attr("IntegerLiteral"_name), ast.attr("FloatLiteral"_name)};
}

// A new literal of `lit`'s value in the kind of the right operand's literal.
py::object literal_as_type_of(const LiteralClasses& classes, const py::object& create_literal,
                              py::handle lit, py::handle rhs) {
    if (py::isinstance(rhs, classes.boolean)) {
        return create_literal(py::bool_(pyhost::is_true(lit)));
    }
    if (py::isinstance(rhs, classes.integer)) {
        return create_literal(pyhost::checked(PyNumber_Long(lit.ptr())));
    }
    if (py::isinstance(rhs, classes.floating)) {
        return create_literal(pyhost::checked(PyNumber_Float(lit.ptr())));
    }
    pyhost::raise_type_error("Type " + std::string(py::str(py::type::handle_of(rhs))) +
                             " is not supported.");
}

void define_result_functions(py::module_& m) {
    pyhost::function(
        m, "return_lhs", [](py::object lhs, py::object) { return lhs; }, py::arg("lhs"),
        py::arg("rhs"));
    pyhost::function(
        m, "return_rhs", [](py::object, py::object rhs) { return rhs; }, py::arg("lhs"),
        py::arg("rhs"));
    LiteralClasses classes = literal_classes();
    py::object create_literal = pyhost::import_attr("orvane.passes.utils", "create_literal");
    py::object module_name = m.attr("__name__"_name);
    pyhost::function(
        m, "return_literal_as_type_of_rhs",
        [classes, create_literal, module_name](py::object lit) -> py::object {
            return pyhost::native_function(
                "_return_literal_as_type_of_rhs",
                "return_literal_as_type_of_rhs.<locals>._return_literal_as_type_of_rhs",
                module_name, pyhost::Receiver::None,
                [classes, create_literal, lit](py::object, py::object rhs) {
                    return literal_as_type_of(classes, create_literal, lit, rhs);
                },
                py::arg("lhs"), py::arg("rhs"));
        },
        py::arg("lit"));
}

// --- the rule table -------------------------------------------------------------------

enum class Side { Left, Right };
enum class Result { Lhs, Rhs, OneOfRhsKind };

struct Rule {
    Side literal_side;  // where the literal value stands; the other side is the wildcard
    int value;          // 0 or 1
    bool boolean;       // the value is written as false / true
    const char* op;
    Result result;
};

constexpr std::array<Rule, 20> RULES{{
    {Side::Left, 0, false, "/", Result::Lhs},
    {Side::Right, 1, false, "/", Result::Lhs},
    {Side::Left, 0, false, "*", Result::Lhs},
    {Side::Right, 0, false, "*", Result::Rhs},
    {Side::Left, 1, false, "*", Result::Rhs},
    {Side::Right, 1, false, "*", Result::Lhs},
    {Side::Left, 0, false, "+", Result::Rhs},
    {Side::Right, 0, false, "+", Result::Lhs},
    {Side::Right, 0, false, "-", Result::Lhs},
    {Side::Left, 0, true, "&", Result::Lhs},
    {Side::Right, 0, true, "&", Result::Rhs},
    {Side::Left, 1, true, "&", Result::Rhs},
    {Side::Right, 1, true, "&", Result::Lhs},
    {Side::Left, 0, true, "|", Result::Rhs},
    {Side::Right, 0, true, "|", Result::Lhs},
    {Side::Left, 1, true, "|", Result::Lhs},
    {Side::Right, 1, true, "|", Result::Rhs},
    {Side::Right, 0, false, "**", Result::OneOfRhsKind},
    {Side::Left, 1, false, "**", Result::Lhs},
    {Side::Right, 1, false, "**", Result::Lhs},
}};

// The bitwise rules hold for truth values only.
bool needs_boolean_literal(py::handle op) {
    return pyhost::equal(op, py::str("&")) || pyhost::equal(op, py::str("|"));
}

py::object rule_value(const Rule& rule) {
    if (rule.boolean) return py::bool_(rule.value != 0);
    return py::int_(rule.value);
}

py::dict build_table(py::module_& m, const py::object& anything) {
    py::object one_of_rhs_kind = m.attr("return_literal_as_type_of_rhs"_name)(py::int_(1));
    py::dict table;
    for (const Rule& rule : RULES) {
        py::object value = rule_value(rule);
        bool left = rule.literal_side == Side::Left;
        py::tuple key = py::make_tuple(left ? value : anything, py::str(rule.op),
                                       left ? anything : value);
        switch (rule.result) {
            case Result::Lhs: table[key] = m.attr("return_lhs"_name); break;
            case Result::Rhs: table[key] = m.attr("return_rhs"_name); break;
            case Result::OneOfRhsKind: table[key] = one_of_rhs_kind; break;
        }
    }
    return table;
}

// --- applying the rules ---------------------------------------------------------------

using pyhost::Kind;

// The kind of an operand of the expression being simplified.
using KindOf = std::function<Kind(py::handle expression)>;

struct Operand {
    py::object node;
    py::object value;  // the literal's value, none for any other expression
};

Operand operand(const py::object& is_qasm_literal, py::object node) {
    py::object value = py::none();
    if (pyhost::is_true(is_qasm_literal(node))) value = node.attr("value"_name);
    return {std::move(node), std::move(value)};
}

struct PairRules {
    py::object table;
    py::object is_qasm_literal;
    py::object anything;
    py::object boolean;  // BooleanLiteral
};

// A row matches when each of its elements, on the left of the host's equality,
// equals the key's element; a bitwise row also needs its literal side to be a
// boolean literal.
bool row_matches(const PairRules& rules, const py::tuple& row, const std::array<py::object, 3>& key,
                 const Operand& lhs, const Operand& rhs) {
    for (size_t i = 0; i < key.size(); ++i) {
        if (!pyhost::equal(row[i], key[i])) return false;
    }
    if (!needs_boolean_literal(key[1])) return true;
    const Operand& literal = py::object(row[0]).is(rules.anything) ? rhs : lhs;
    return py::isinstance(literal.node, rules.boolean);
}

// `literal` as a literal of `kind`: itself when it is one already.
py::object literal_of_kind(const KindOf& kind_of, const py::object& literal, Kind kind) {
    if (kind_of(literal) == kind) return literal;
    return pyhost::literal_at(pyhost::converted(literal.attr("value"_name), kind), literal.attr("span"_name));
}

// What the matched `row` may give for `lhs <op> rhs` when `result` is what its
// function gave: the result, a literal of the expression's kind in place of a
// literal result, or nothing when the rule would change the expression's kind.
// A row that is not one literal against the wildcard, or one whose other side
// is of a kind not known, gives its result as it is.
std::optional<py::object> of_expression_kind(const PairRules& rules, const KindOf& kind_of, const py::tuple& row,
                                             py::handle op, const Operand& lhs, const Operand& rhs,
                                             py::object result) {
    bool wildcard_left = py::object(row[0]).is(rules.anything);
    if (wildcard_left == py::object(row[2]).is(rules.anything)) return result;
    const Operand& other = wildcard_left ? lhs : rhs;
    const Operand& literal = wildcard_left ? rhs : lhs;
    Kind other_kind = kind_of(other.node);
    if (other_kind == Kind::Unknown) return result;
    Kind literal_kind = kind_of(literal.node);
    Kind kind = wildcard_left ? pyhost::binary_kind(op, other_kind, literal_kind)
                              : pyhost::binary_kind(op, literal_kind, other_kind);
    if (kind == Kind::Unknown) return std::nullopt;
    bool truth_row = needs_boolean_literal(op.attr("name"_name)) && pyhost::is_true(literal.value);
    if (truth_row && other_kind != Kind::Bool) return std::nullopt;
    if (result.is(other.node)) {
        if (other_kind != kind) return std::nullopt;
        return result;
    }
    if (kind == Kind::Duration) return std::nullopt;
    if (pyhost::is_true(rules.is_qasm_literal(result))) return literal_of_kind(kind_of, result, kind);
    return result;
}

// The first row that matches and keeps the expression's kind decides; without
// one the node itself comes back.
py::object apply_rules(const PairRules& rules, const KindOf& kind_of, py::object node) {
    Operand lhs = operand(rules.is_qasm_literal, node.attr("lhs"_name));
    Operand rhs = operand(rules.is_qasm_literal, node.attr("rhs"_name));
    py::object op = node.attr("op"_name);
    std::array<py::object, 3> key{lhs.value, op.attr("name"_name), rhs.value};
    for (py::handle item : rules.table.attr("items"_name)()) {
        py::tuple row_and_function = py::reinterpret_borrow<py::tuple>(item);
        py::tuple row = row_and_function[0];
        if (!row_matches(rules, row, key, lhs, rhs)) continue;
        py::object result = row_and_function[1](lhs.node, rhs.node);
        std::optional<py::object> kept = of_expression_kind(rules, kind_of, row, op, lhs, rhs, std::move(result));
        if (kept) return std::move(*kept);
    }
    return node;
}

// `calculate_pairrules(node)` judges kinds on its own, without knowing the
// declarations of names. `_calculate_pairrules(node, kind_of)` asks `kind_of`
// for the kind of an operand ("bool", "int", "float" or None when not known):
// folding passes what it knows of the declarations its walk has met.
void define_calculate_pairrules(py::module_& m, const py::object& anything) {
    PairRules rules{m.attr("CASES_TO_RETURN_FUNCTION"_name),
                    pyhost::import_attr("orvane.passes.utils", "is_qasm_literal"), anything,
                    literal_classes().boolean};
    pyhost::function(
        m, "calculate_pairrules",
        [rules](py::object node) -> py::object {
            pyhost::ExpressionKinds kinds;
            return apply_rules(rules, [&](py::handle expression) { return kinds.of(expression); }, std::move(node));
        },
        py::arg("node"));
    pyhost::function(
        m, "_calculate_pairrules",
        [rules](py::object node, py::object kind_of) -> py::object {
            return apply_rules(
                rules, [&](py::handle expression) { return pyhost::kind_from_text(kind_of(expression)); },
                std::move(node));
        },
        py::arg("node"), py::arg("kind_of"));
}

}  // namespace

PYBIND11_MODULE(pairrules, m) {
    py::object anything = define_anything(m)();
    m.attr("ANYTHING"_name) = anything;
    define_result_functions(m);
    m.attr("CASES_TO_RETURN_FUNCTION"_name) = build_table(m, anything);
    define_calculate_pairrules(m, anything);
}
