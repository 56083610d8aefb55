// Constant folding: binary expressions, unary expressions and function calls
// over literals are replaced by the literal of their value, children before
// parents, so that an enclosing expression sees its operands folded. What
// cannot be computed is simplified where a rule allows (the pair rules for a
// binary expression, a double minus for a unary one).
//
// A cast of a literal to int, uint, float or bool folds into the literal of
// the cast's type, so that a constant converted to its declared type is a
// literal wherever one is needed (sizes, indices).
//
// The pair rules keep the kind of value of an expression; they judge an
// identifier by its declared type, from the declarations that the walk of one
// run of the step has met (variables, inputs and outputs, loop variables).
//
// Values are computed by the host's own operator and math functions, so every
// result and every error is the host's: unbounded integers, floor division,
// power giving an integer, a float or a complex number. An integer result of
// more than MAX_FOLDED_BITS bits is refused before it is computed: a short
// program such as `2 ** (10**9)` would otherwise run for minutes. The text of
// an operation, in records and errors, writes an integer of more than a few
// hundred digits abbreviated.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pyhost/durations.hpp"
#include "pyhost/expression_kinds.hpp"
#include "pyhost/integers.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/scoped.hpp"
#include "pyhost/typed_values.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

constexpr long long MAX_FOLDED_BITS = pyhost::max_integer_bits;

// --- errors and signals ---------------------------------------------------------------

struct Errors {
    py::object not_all_literals;       // NotAllLiteralsException
    py::object unresolvable_function;  // UnresolvableFunctionException
    py::object illegal;                // IllegalMathExpression
};

Errors define_errors(py::module_& m) {
    py::tuple exception = py::make_tuple(py::handle(PyExc_Exception));
    Errors errors;
    errors.not_all_literals = pyhost::ClassDef(m, "NotAllLiteralsException", exception).finish();
    errors.unresolvable_function =
        pyhost::ClassDef(m, "UnresolvableFunctionException", exception).finish();
    pyhost::ClassDef illegal(m, "IllegalMathExpression", exception);
    illegal.init(
        [](py::object self, py::object expression) {
            py::str text = pyhost::require_str(expression, "expression");
            py::object message = py::str("The operation ") + text + py::str(" is illegal");
            py::handle(PyExc_Exception).attr("__init__"_name)(self, message);
        },
        py::arg("expression"));
    errors.illegal = illegal.finish();
    return errors;
}

// --- evaluation functions -------------------------------------------------------------

// "/": the floor of the quotient for two integers (truth values included),
// the float quotient otherwise.
py::object divide(py::object x, py::object y) {
    if (PyLong_Check(x.ptr()) && PyLong_Check(y.ptr())) {
        return pyhost::checked(PyNumber_FloorDivide(x.ptr(), y.ptr()));
    }
    return pyhost::checked(PyNumber_TrueDivide(x.ptr(), y.ptr()));
}

py::object logical_and(py::object x, py::object y) {
    return py::bool_(pyhost::is_true(x) && pyhost::is_true(y));
}

py::object logical_or(py::object x, py::object y) {
    return py::bool_(pyhost::is_true(x) || pyhost::is_true(y));
}

struct Operators {
    py::object lshift;
    py::object mul;
    py::object pow;
};

// The binary table, keyed by the BinaryOperator member of each symbol.
py::dict binary_table(py::module_& m, const py::module_& op) {
    py::object binary_operator = pyhost::import_attr("openqasm3.ast", "BinaryOperator");
    py::object module_name = m.attr("__name__"_name);
    py::object logical_and_fn = pyhost::native_function(
        "_logical_and", "_logical_and", module_name, pyhost::Receiver::None, logical_and,
        py::arg("x"), py::arg("y"));
    py::object logical_or_fn = pyhost::native_function(
        "_logical_or", "_logical_or", module_name, pyhost::Receiver::None, logical_or, py::arg("x"),
        py::arg("y"));
    const std::pair<const char*, py::object> entries[] = {
        {">", op.attr("gt"_name)},      {"<", op.attr("lt"_name)},       {">=", op.attr("ge"_name)},
        {"<=", op.attr("le"_name)},     {"==", op.attr("eq"_name)},      {"!=", op.attr("ne"_name)},
        {"&&", logical_and_fn},    {"||", logical_or_fn},      {"|", op.attr("or_"_name)},
        {"^", op.attr("xor"_name)},     {"&", op.attr("and_"_name)},     {"<<", op.attr("lshift"_name)},
        {">>", op.attr("rshift"_name)}, {"+", op.attr("add"_name)},      {"-", op.attr("sub"_name)},
        {"*", op.attr("mul"_name)},     {"/", m.attr("_div"_name)},      {"%", op.attr("mod"_name)},
        {"**", op.attr("pow"_name)},
    };
    py::dict table;
    for (const auto& [symbol, function] : entries) table[binary_operator[py::str(symbol)]] = function;
    return table;
}

py::dict unary_table(const py::module_& op) {
    py::object unary_operator = pyhost::import_attr("openqasm3.ast", "UnaryOperator");
    py::dict table;
    table[unary_operator[py::str("!")]] = op.attr("not_"_name);
    table[unary_operator[py::str("-")]] = op.attr("neg"_name);
    table[unary_operator[py::str("~")]] = op.attr("invert"_name);
    return table;
}

py::dict math_table(const py::module_& op) {
    py::module_ math = py::module_::import("math");
    py::dict table;
    const std::pair<const char*, py::object> entries[] = {
        {"exp", math.attr("exp"_name)},     {"log", math.attr("log"_name)},     {"mod", op.attr("mod"_name)},
        {"pow", op.attr("pow"_name)},       {"cos", math.attr("cos"_name)},     {"sin", math.attr("sin"_name)},
        {"tan", math.attr("tan"_name)},     {"arccos", math.attr("acos"_name)}, {"arcsin", math.attr("asin"_name)},
        {"arctan", math.attr("atan"_name)}, {"ceiling", math.attr("ceil"_name)}, {"floor", math.attr("floor"_name)},
        {"sqrt", math.attr("sqrt"_name)},
    };
    for (const auto& [name, function] : entries) table[py::str(name)] = function;
    return table;
}

// --- the integer size limit -----------------------------------------------------------

[[noreturn]] void refuse_size() {
    pyhost::raise_new(PyExc_OverflowError,
                      "integer result larger than " + std::to_string(MAX_FOLDED_BITS) + " bits");
}

// Refuses an integer shift, product or power whose result would have more
// than MAX_FOLDED_BITS bits, before the host computes it.
void check_integer_size(const Operators& ops, py::handle func, const py::list& arguments) {
    if (arguments.size() != 2) return;
    std::optional<pyhost::IntegerGrowth> growth;
    if (func.is(ops.lshift)) growth = pyhost::IntegerGrowth::ShiftLeft;
    if (func.is(ops.mul)) growth = pyhost::IntegerGrowth::Multiply;
    if (func.is(ops.pow)) growth = pyhost::IntegerGrowth::Power;
    if (growth && pyhost::integer_result_too_large(*growth, arguments[0], arguments[1])) refuse_size();
}

// After the computation, for the results that the estimates let through.
void check_result_size(py::handle value) {
    if (pyhost::integer_too_large(value)) refuse_size();
}

// Whether literal values hold an integer beyond the limit. Such an operand is
// left as it is written, not folded: code generation refuses it by name, and
// folding would only print it (an integer of more than a few thousand digits
// cannot even be printed).
bool holds_integer_beyond_limit(py::handle values) {
    if (!PyList_Check(values.ptr())) return pyhost::integer_too_large(values);
    for (py::handle value : values) {
        if (pyhost::integer_too_large(value)) return true;
    }
    return false;
}

// --- the declarations a run has met --------------------------------------------------

// The type node declared for `name` in `types`, or a null object.
py::object declared_type(const py::dict& types, py::handle name) {
    PyObject* type = PyDict_GetItemWithError(types.ptr(), name.ptr());
    if (!type && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(type);
}

// Whether `type` declares floats: a float, or an array of floats.
bool declares_floats(const py::object& array_type, const py::object& type) {
    if (!type) return false;
    if (!py::isinstance(type, array_type)) return pyhost::kind_of_type(type) == pyhost::Kind::Float;
    return pyhost::kind_of_type(type.attr("base_type"_name)) == pyhost::Kind::Float;
}

// The declared types of the names that one run of the step has met, and the
// kinds of the expressions the pair rules asked about, remembered for the run.
// Names are unique in a program, so one flat table serves every block.
class Declarations {
public:
    explicit Declarations(const py::object& module_name)
        : kinds_(std::make_shared<pyhost::ExpressionKinds>(
              [types = types_](py::handle name) { return declared_type(types, name); })),
          kind_of_(pyhost::native_function(
              "_kind_of", "_kind_of", module_name, pyhost::Receiver::None,
              [kinds = kinds_](py::object expression) { return pyhost::kind_text(kinds->of(expression)); },
              py::arg("expression"))),
          durations_([types = types_, array_type = pyhost::import_attr("openqasm3.ast", "ArrayType")](
                         py::handle name) { return declares_floats(array_type, declared_type(types, name)); }) {}

    // A declaration of `identifier` with the type node `type`. A declared
    // name that a constant's value has replaced names nothing.
    void declare(const py::object& identifier, const py::object& type) {
        py::object name = py::getattr(identifier, "name"_name, py::none());
        if (PyUnicode_Check(name.ptr())) types_[name] = type;
    }

    // The kind of an expression, as a host callable for the pair rules.
    const py::object& kind_of() const { return kind_of_; }

    // Notes, before folding simplifies it, whether the delay statement
    // `delay` reads a float number in its duration (durations.hpp).
    void note_delay(py::handle delay) {
        if (durations_.reads_float(delay.attr("duration"_name))) pyhost::note_reads_float(delay);
    }

    // The same for an expression that computes durations as a whole: the
    // comparison or ratio of two durations, or a duration value.
    void note_computation(py::handle node) {
        if (durations_.is_computation(node) && durations_.reads_float(node)) pyhost::note_reads_float(node);
    }

private:
    py::dict types_;
    std::shared_ptr<pyhost::ExpressionKinds> kinds_;
    py::object kind_of_;
    pyhost::DurationFacts durations_;
};

using FoldingRun = pyhost::Scoped<Declarations>;

// --- the modifiers --------------------------------------------------------------------

// The literal values of a node's operands, or nothing when one of them is not
// a literal.
using LiteralValues = std::function<std::optional<py::list>(py::handle node)>;

// The native `_get_literal_arguments` of the concrete modifiers, by function
// object. While a class still uses one, `run` computes the values directly and
// meets a missing literal without an exception unwinding through C++, which
// would cost more than the rest of the fold.
class NativeLiteralValues {
public:
    void add(py::object function, LiteralValues values) {
        entries_.emplace_back(std::move(function), std::move(values));
    }

    // The native computation behind `bound`, the class's bound method, if any.
    const LiteralValues* find(py::handle bound) const {
        if (!PyMethod_Check(bound.ptr())) return nullptr;
        PyObject* function = PyMethod_GET_FUNCTION(bound.ptr());
        for (const auto& [native, values] : entries_) {
            if (native.ptr() == function) return &values;
        }
        return nullptr;
    }

private:
    std::vector<std::pair<py::object, LiteralValues>> entries_;
};

struct Folding {
    py::object logger;
    py::object is_qasm_literal;
    py::object create_literal;
    Operators ops;
    Errors errors;
    std::shared_ptr<NativeLiteralValues> native = std::make_shared<NativeLiteralValues>();
};

bool is_literal(const py::object& is_qasm_literal, py::handle node) {
    return pyhost::is_true(is_qasm_literal(node));
}

// Installs `_get_literal_arguments` on a concrete modifier: the native
// computation, raising NotAllLiteralsException when it finds no values.
void define_literal_arguments(pyhost::ClassDef& modifier, const Folding& f, LiteralValues values) {
    modifier.class_method(
        "_get_literal_arguments",
        [values, signal = f.errors.not_all_literals](py::object, py::object node) -> py::object {
            std::optional<py::list> found = values(node);
            if (!found) pyhost::raise(signal);
            return std::move(*found);
        },
        py::arg("node"));
    py::object installed = modifier.cls().attr("__dict__"_name)["_get_literal_arguments"];
    f.native->add(installed.attr("__func__"_name), std::move(values));
}

// "Replaced <node> by <new node>." when a simplification changed the node.
// The nodes are only compared when the record would be emitted: comparing
// syntax trees walks both of them.
py::object simplify(const Folding& f, py::handle cls, py::object node) {
    py::object new_node = cls.attr("_calculate_heuristics"_name)(node);
    if (pyhost::log_enabled(f.logger, pyhost::DEBUG) &&
        pyhost::is_true(pyhost::compare(new_node, node, Py_NE))) {
        py::str message = py::str("Replaced {} by {}.").format(node, new_node);
        pyhost::log(f.logger, pyhost::DEBUG, message);
    }
    return new_node;
}

// `cls._get_literal_arguments(node)`; nothing where the class's native
// computation found an operand that is not a literal.
std::optional<py::object> literal_arguments(const Folding& f, const py::object& cls,
                                            const py::object& node) {
    py::object bound = cls.attr("_get_literal_arguments"_name);
    if (const LiteralValues* native = f.native->find(bound)) {
        std::optional<py::list> values = (*native)(node);
        if (!values) return std::nullopt;
        return py::object(std::move(*values));
    }
    return bound(node);
}

// The simplification, run as the handler of `signal` (an internal signal
// class) would run it.
py::object simplify_on_signal(const Folding& f, const py::object& cls, const py::object& node,
                              const py::object& signal) {
    PyErr_SetNone(signal.ptr());
    py::error_already_set pending;  // takes the error just set, without unwinding
    return pyhost::while_handling(pending, [&] { return simplify(f, cls, node); });
}

// Run as the handler of a computation's failure: the operation is illegal,
// unless memory ran out, which is the machine's failure and travels on as it is.
[[noreturn]] void refuse_computation(const Folding& f, const py::object& expression,
                                     const py::error_already_set& failure) {
    if (failure.matches(PyExc_MemoryError)) throw;
    pyhost::raise(f.errors.illegal(expression));
}

// The template every modifier runs: values and function first (a missing
// literal or function means simplifying instead), then the computation,
// whose failures, and those of its record, make the operation illegal.
py::object run(const Folding& f, py::object cls, py::object node) {
    py::object arguments;
    py::object func;
    try {
        std::optional<py::object> found = literal_arguments(f, cls, node);
        if (!found) return simplify_on_signal(f, cls, node, f.errors.not_all_literals);
        arguments = std::move(*found);
        func = cls.attr("_get_func_to_calculate"_name)(node);
    } catch (py::error_already_set& error) {
        if (!error.matches(f.errors.not_all_literals) && !error.matches(f.errors.unresolvable_function)) {
            throw;
        }
        return pyhost::while_handling(error, [&] { return simplify(f, cls, node); });
    }
    if (holds_integer_beyond_limit(arguments)) return node;
    py::object expression = cls.attr("_create_expression_string"_name)(node, arguments);
    py::object new_value = pyhost::catch_exception(
        [&]() -> py::object {
            py::list values(arguments);
            check_integer_size(f.ops, func, values);
            py::object value = func(*values);
            check_result_size(value);
            pyhost::log_built(f.logger, pyhost::DEBUG, [&]() -> py::object {
                return py::str("Replaced {} by {}").format(expression, value);
            });
            return value;
        },
        [&](py::error_already_set& failure) -> py::object {
            refuse_computation(f, expression, failure);
        });
    return f.create_literal(new_value);
}

py::object define_expression_modifier(py::module_& m, const Folding& f) {
    py::object expression = pyhost::import_attr("openqasm3.ast", "Expression");
    py::object type_var = pyhost::import_attr("typing", "TypeVar")(
        "OQGenericExpression", py::arg("bound") = expression);
    type_var.attr("__module__"_name) = m.attr("__name__"_name);
    m.attr("OQGenericExpression"_name) = type_var;
    py::object generic = pyhost::import_attr("typing", "Generic")[type_var];
    pyhost::ClassDef modifier(m, "ExpressionModifier",
                              py::make_tuple(pyhost::import_attr("abc", "ABC"), generic));
    modifier.class_method(
        "run",
        [f](py::object cls, py::object node) -> py::object {
            return run(f, std::move(cls), std::move(node));
        },
        py::arg("node"));
    for (const char* name :
         {"_get_literal_arguments", "_get_func_to_calculate", "_calculate_heuristics"}) {
        modifier.abstract_class_method(name, [](py::object, py::object) {},
                                       py::arg("node"));
    }
    modifier.abstract_class_method("_create_expression_string",
                                   [](py::object, py::object, py::object) {},
                                   py::arg("node"), py::arg("arguments"));
    return modifier.finish();
}

// A concrete modifier for the node class `node_class_name`.
pyhost::ClassDef modifier_for(py::module_& m, const char* name, const py::object& base,
                              const char* node_class_name) {
    py::object node_class = pyhost::import_attr("openqasm3.ast", node_class_name);
    return pyhost::ClassDef(m, name, py::make_tuple(base[node_class]));
}

py::list require_arguments(py::handle arguments) { return pyhost::require_list(arguments, "arguments"); }

// The text of the left value of a binary operation: a negative base of `**`
// in parentheses, as `-2 ** 5001` would read as -(2 ** 5001).
py::str left_operand_text(py::handle value, py::handle symbol) {
    py::str text = pyhost::value_text(value);
    if (!pyhost::equal(symbol, py::str("**")) || !pyhost::is_negative_number(value)) return text;
    return py::str("({})").format(text);
}

void define_binary_modifier(py::module_& m, const Folding& f, const py::object& base,
                            py::dict table) {
    pyhost::ClassDef modifier = modifier_for(m, "BinaryExpressionModifier", base, "BinaryExpression");
    modifier.attr("BINARY_OPERATOR_TO_FUNCTION", table);
    // The right operand is tested only when the left one is a literal.
    define_literal_arguments(modifier, f, [test = f.is_qasm_literal](py::handle node) -> std::optional<py::list> {
        py::object lhs = node.attr("lhs"_name);
        if (!is_literal(test, lhs)) return std::nullopt;
        py::object rhs = node.attr("rhs"_name);
        if (!is_literal(test, rhs)) return std::nullopt;
        py::list values;
        values.append(lhs.attr("value"_name));
        values.append(rhs.attr("value"_name));
        return values;
    });
    modifier.class_method(
        "_get_func_to_calculate",
        [](py::object cls, py::object node) -> py::object {
            return cls.attr("BINARY_OPERATOR_TO_FUNCTION"_name)[node.attr("op"_name)];
        },
        py::arg("node"));
    py::object calculate_pairrules =
        pyhost::import_attr("orvane.passes.code_resolving.pairrules", "calculate_pairrules");
    py::object with_kinds = pyhost::import_attr("orvane.passes.code_resolving.pairrules", "_calculate_pairrules");
    modifier.class_method(
        "_calculate_heuristics",
        [calculate_pairrules, with_kinds](py::object, py::object node) -> py::object {
            if (Declarations* run = FoldingRun::innermost()) return with_kinds(node, run->kind_of());
            return calculate_pairrules(node);
        },
        py::arg("node"));
    modifier.class_method(
        "_create_expression_string",
        [](py::object, py::object node, py::object arguments) -> py::object {
            py::list values = require_arguments(arguments);
            py::object symbol = node.attr("op"_name).attr("name"_name);
            return py::str("{} {} {}").format(left_operand_text(values[0], symbol), symbol,
                                              pyhost::value_text(values[1]));
        },
        py::arg("node"), py::arg("arguments"));
    modifier.finish();
}

// -(-x) is x; every other pair of unary operators stays.
py::object resolve_minus_minus(const py::object& unary_expression, py::object node) {
    py::str minus("-");
    if (!pyhost::equal(node.attr("op"_name).attr("name"_name), minus)) return node;
    py::object inner = node.attr("expression"_name);
    if (!py::isinstance(inner, unary_expression)) return node;
    if (!pyhost::equal(inner.attr("op"_name).attr("name"_name), minus)) return node;
    return inner.attr("expression"_name);
}

void define_unary_modifier(py::module_& m, const Folding& f, const py::object& base, py::dict table) {
    pyhost::ClassDef modifier = modifier_for(m, "UnaryExpressionModifier", base, "UnaryExpression");
    modifier.attr("UNARY_OPERATOR_TO_FUNCTION", table);
    define_literal_arguments(modifier, f, [test = f.is_qasm_literal](py::handle node) -> std::optional<py::list> {
        py::object operand = node.attr("expression"_name);
        if (!is_literal(test, operand)) return std::nullopt;
        py::list values;
        values.append(operand.attr("value"_name));
        return values;
    });
    modifier.class_method(
        "_get_func_to_calculate",
        [f](py::object cls, py::object node) -> py::object {
            py::object functions = cls.attr("UNARY_OPERATOR_TO_FUNCTION"_name);
            py::object op = node.attr("op"_name);
            if (!functions.contains(op)) pyhost::raise(f.errors.unresolvable_function);
            return functions[op];
        },
        py::arg("node"));
    modifier.class_method(
        "_calculate_heuristics",
        [](py::object cls, py::object node) -> py::object {
            return cls.attr("resolve_minus_minus_heuristic"_name)(node);
        },
        py::arg("node"));
    py::object unary_expression = pyhost::import_attr("openqasm3.ast", "UnaryExpression");
    modifier.static_method(
        "resolve_minus_minus_heuristic",
        [unary_expression](py::object node) -> py::object {
            return resolve_minus_minus(unary_expression, std::move(node));
        },
        py::arg("node"));
    modifier.class_method(
        "_create_expression_string",
        [](py::object, py::object node, py::object arguments) -> py::object {
            py::list values = require_arguments(arguments);
            return py::str("{}({})").format(node.attr("op"_name).attr("name"_name), pyhost::value_text(values[0]));
        },
        py::arg("node"), py::arg("arguments"));
    modifier.finish();
}

void define_function_call_modifier(py::module_& m, const Folding& f, const py::object& base,
                                   py::dict table) {
    pyhost::ClassDef modifier = modifier_for(m, "FunctionCallModifier", base, "FunctionCall");
    modifier.attr("NAME_TO_MATH_FUNCTION", table);
    // The arguments in order, up to the first that is not a literal.
    define_literal_arguments(modifier, f, [test = f.is_qasm_literal](py::handle node) -> std::optional<py::list> {
        py::list values;
        for (py::handle argument : node.attr("arguments"_name)) {
            if (!is_literal(test, argument)) return std::nullopt;
            values.append(argument.attr("value"_name));
        }
        return values;
    });
    modifier.class_method(
        "_get_func_to_calculate",
        [f](py::object cls, py::object node) -> py::object {
            py::object functions = cls.attr("NAME_TO_MATH_FUNCTION"_name);
            py::object name = node.attr("name"_name).attr("name"_name);
            if (!functions.contains(name)) pyhost::raise(f.errors.unresolvable_function);
            return functions[name];
        },
        py::arg("node"));
    modifier.class_method(
        "_calculate_heuristics", [](py::object, py::object node) -> py::object { return node; },
        py::arg("node"));
    modifier.class_method(
        "_create_expression_string",
        [](py::object, py::object node, py::object arguments) -> py::object {
            py::list values = require_arguments(arguments);
            py::list texts;
            for (py::handle value : values) texts.append(pyhost::value_text(value));
            return py::str("{}({})").format(node.attr("name"_name).attr("name"_name),
                                            py::str(", ").attr("join"_name)(texts));
        },
        py::arg("node"), py::arg("arguments"));
    modifier.finish();
}

// --- casts ----------------------------------------------------------------------------

// A cast that folds: the class of its target type, the kind it converts to
// and the type's name as the program writes it.
struct CastTarget {
    py::object type_class;
    pyhost::Kind kind;
    const char* keyword;
};

std::vector<CastTarget> cast_targets() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return {{ast.attr("IntType"_name), pyhost::Kind::Int, "int"},
            {ast.attr("UintType"_name), pyhost::Kind::Int, "uint"},
            {ast.attr("FloatType"_name), pyhost::Kind::Float, "float"},
            {ast.attr("BoolType"_name), pyhost::Kind::Bool, "bool"}};
}

// `<type>(<literal>)` becomes the literal of the converted value, at the
// cast's place; a value that has none ("int(inf)") makes the operation
// illegal. The argument is folded first.
py::object fold_cast(const Folding& f, const std::vector<CastTarget>& targets, const py::object& cast_class,
                     py::object self, py::object node) {
    py::object cast = pyhost::generic_visit(self, node);
    if (!py::isinstance(cast, cast_class)) return cast;
    py::object argument = cast.attr("argument"_name);
    py::object type = cast.attr("type"_name);
    auto target = std::find_if(targets.begin(), targets.end(),
                               [&](const CastTarget& t) { return py::isinstance(type, t.type_class); });
    if (target == targets.end() || !is_literal(f.is_qasm_literal, argument)) return cast;
    py::object value = argument.attr("value"_name);
    if (holds_integer_beyond_limit(value)) return cast;
    py::object expression = py::str("{}({})").format(target->keyword, pyhost::value_text(value));
    py::object converted = pyhost::catch_exception(
        [&]() -> py::object {
            py::object result = pyhost::converted(value, target->kind);
            pyhost::log_built(f.logger, pyhost::DEBUG, [&]() -> py::object {
                return py::str("Replaced {} by {}").format(expression, result);
            });
            return result;
        },
        [&](py::error_already_set& failure) -> py::object {
            refuse_computation(f, expression, failure);
        });
    return pyhost::literal_at(converted, cast.attr("span"_name));
}

// --- the walk -------------------------------------------------------------------------

struct NodeClasses {
    py::object function_call;
    py::object unary_expression;
    py::object binary_expression;
};

// The modifier that folds `node`, by the node's class.
py::object modifier_of(const NodeClasses& classes, const py::module_& m, py::handle node) {
    if (py::isinstance(node, classes.function_call)) return m.attr("FunctionCallModifier"_name);
    if (py::isinstance(node, classes.unary_expression)) return m.attr("UnaryExpressionModifier"_name);
    if (py::isinstance(node, classes.binary_expression)) return m.attr("BinaryExpressionModifier"_name);
    pyhost::raise_not_implemented("Unsupported visit node: " + std::string(py::str(py::type::handle_of(node))));
}

// A computation of durations is noted before its operands are folded; what
// folding puts in its place takes the note over.
py::object modify_node(const NodeClasses& classes, const py::module_& m, py::object self,
                       py::object node) {
    Declarations* run = FoldingRun::innermost();
    bool operation =
        py::isinstance(node, classes.binary_expression) || py::isinstance(node, classes.unary_expression);
    if (run && operation) run->note_computation(node);
    py::object new_node = pyhost::generic_visit(self, node);
    pyhost::check_assert(py::type::handle_of(new_node).is(py::type::handle_of(node)),
                         "Node was modified during the generic visit, aborting.");
    py::object folded = modifier_of(classes, m, new_node).attr("run"_name)(new_node);
    pyhost::pass_note(node, folded);
    return folded;
}

// Each declaration is met before the expressions under it, so that a loop's
// body knows its variable.
void define_declaration_handlers(pyhost::ClassDef& transformer) {
    auto declaring = [](py::object self, py::object node) -> py::object {
        if (Declarations* run = FoldingRun::innermost()) {
            run->declare(node.attr("identifier"_name), node.attr("type"_name));
        }
        return pyhost::generic_visit(self, node);
    };
    for (const char* name : {"visit_ClassicalDeclaration", "visit_ConstantDeclaration", "visit_IODeclaration",
                             "visit_ForInLoop"}) {
        transformer.method(name, declaring, py::arg("node"));
    }
}

// A delay notes whether its duration reads a float number before the
// duration is folded.
void define_delay_handler(pyhost::ClassDef& transformer) {
    transformer.method(
        "visit_DelayInstruction",
        [](py::object self, py::object node) -> py::object {
            if (Declarations* run = FoldingRun::innermost()) run->note_delay(node);
            return pyhost::generic_visit(self, node);
        },
        py::arg("node"));
}

py::object define_transformer(py::module_& m, const Folding& f) {
    py::module_ ast = py::module_::import("openqasm3.ast");
    NodeClasses classes{ast.attr("FunctionCall"_name), ast.attr("UnaryExpression"_name),
                        ast.attr("BinaryExpression"_name)};
    // Switch cases and the index lists of indexed identifiers (`q[1 + 1]`,
    // `a[2 * k] = 1`) are folded like every other position.
    pyhost::ClassDef transformer =
        pyhost::walker(m, "ConstantExpressionsTransformer", pyhost::Walk::Transformer,
                       pyhost::Cases::Enter, pyhost::Indices::Enter);
    auto handler = [](py::object self, py::object node) -> py::object {
        return self.attr("generic_modify_node"_name)(node);
    };
    transformer.method("visit_BinaryExpression", handler, py::arg("node"));
    transformer.method("visit_UnaryExpression", handler, py::arg("node"));
    transformer.method("visit_FunctionCall", handler, py::arg("node"));
    transformer.method(
        "generic_modify_node",
        [classes, m](py::object self, py::object node) -> py::object {
            return modify_node(classes, m, std::move(self), std::move(node));
        },
        py::arg("node"));
    py::object cast_class = ast.attr("Cast"_name);
    transformer.method(
        "visit_Cast",
        [f, targets = cast_targets(), cast_class](py::object self, py::object node) -> py::object {
            return fold_cast(f, targets, cast_class, std::move(self), std::move(node));
        },
        py::arg("node"));
    define_declaration_handlers(transformer);
    define_delay_handler(transformer);
    return transformer.finish();
}

void define_foldwork(py::module_& m, const py::object& transformer) {
    py::object optimization = pyhost::import_attr("orvane.passes.stagework", "Optimization");
    py::object openqasm_program = pyhost::import_attr("orvane.programs", "OpenQasmProgram");
    py::object module_name = m.attr("__name__"_name);
    pyhost::ClassDef foldwork(m, "Foldwork", py::make_tuple(optimization));
    foldwork.method(
        "__call__",
        [transformer, openqasm_program, module_name](py::object, py::object program) -> py::object {
            pyhost::assert_that([&] { return py::isinstance(program, openqasm_program); });
            FoldingRun run(module_name);
            return openqasm_program(pyhost::visit(transformer(), program.attr("ast"_name)));
        },
        py::arg("program"));
    foldwork.finish();
}

}  // namespace

PYBIND11_MODULE(foldwork, m) {
    m.attr("logger"_name) = pyhost::get_logger("orvane.passes.code_resolving.foldwork");
    pyhost::function(m, "_div", divide, py::arg("x"), py::arg("y"));
    py::module_ op = py::module_::import("operator");
    Folding folding{m.attr("logger"_name), pyhost::import_attr("orvane.passes.utils", "is_qasm_literal"),
                    pyhost::import_attr("orvane.passes.utils", "create_literal"),
                    Operators{op.attr("lshift"_name), op.attr("mul"_name), op.attr("pow"_name)}, define_errors(m)};
    py::object base = define_expression_modifier(m, folding);
    define_binary_modifier(m, folding, base, binary_table(m, op));
    define_unary_modifier(m, folding, base, unary_table(op));
    define_function_call_modifier(m, folding, base, math_table(op));
    define_foldwork(m, define_transformer(m, folding));
}
