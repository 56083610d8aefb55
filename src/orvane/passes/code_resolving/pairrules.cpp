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
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <string>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// An attribute name as one interned string, made at its first use: a lookup
// by it neither builds a new string nor misses the host's attribute cache.
template <size_t N>
struct NameText {
    constexpr NameText(const char (&text)[N]) { std::copy_n(text, N, chars); }
    char chars[N];
};

template <NameText Text>
py::handle operator""_name() {
    static PyObject* const name = pyhost::checked(PyUnicode_InternFromString(Text.chars)).release().ptr();
    return name;
}

}  // namespace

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

struct Operand {
    py::object node;
    py::object value;  // the literal's value, none for any other expression
};

Operand operand(const py::object& is_qasm_literal, py::object node) {
    py::object value = py::none();
    if (pyhost::is_true(is_qasm_literal(node))) value = node.attr("value"_name);
    return {std::move(node), std::move(value)};
}

// A row matches when each of its elements, on the left of the host's equality,
// equals the key's element; a bitwise row also needs its literal side to be a
// boolean literal.
bool row_matches(const py::tuple& row, const std::array<py::object, 3>& key, const Operand& lhs,
                 const Operand& rhs, const py::object& anything, const py::object& boolean) {
    for (size_t i = 0; i < key.size(); ++i) {
        if (!pyhost::equal(row[i], key[i])) return false;
    }
    if (!needs_boolean_literal(key[1])) return true;
    const Operand& literal = py::object(row[0]).is(anything) ? rhs : lhs;
    return py::isinstance(literal.node, boolean);
}

void define_calculate_pairrules(py::module_& m, const py::object& anything) {
    py::object table = m.attr("CASES_TO_RETURN_FUNCTION"_name);
    py::object is_qasm_literal = pyhost::import_attr("orvane.passes.utils", "is_qasm_literal");
    py::object boolean = literal_classes().boolean;
    pyhost::function(
        m, "calculate_pairrules",
        [table, is_qasm_literal, anything, boolean](py::object node) -> py::object {
            Operand lhs = operand(is_qasm_literal, node.attr("lhs"_name));
            Operand rhs = operand(is_qasm_literal, node.attr("rhs"_name));
            py::str op_name = node.attr("op"_name).attr("name"_name);
            std::array<py::object, 3> key{lhs.value, op_name, rhs.value};
            for (py::handle item : table.attr("items"_name)()) {
                py::tuple row_and_function = py::reinterpret_borrow<py::tuple>(item);
                py::tuple row = row_and_function[0];
                if (row_matches(row, key, lhs, rhs, anything, boolean)) {
                    return row_and_function[1](lhs.node, rhs.node);
                }
            }
            return node;
        },
        py::arg("node"));
}

}  // namespace

PYBIND11_MODULE(pairrules, m) {
    py::object anything = define_anything(m)();
    m.attr("ANYTHING"_name) = anything;
    define_result_functions(m);
    m.attr("CASES_TO_RETURN_FUNCTION"_name) = build_table(m, anything);
    define_calculate_pairrules(m, anything);
}
