// Constant resolution: every constant declaration leaves the tree, and every
// identifier that names a constant, predefined ones included, is replaced by
// the constant's value. Constants form one flat namespace for the whole
// program: all of them are gathered first, then every use is replaced,
// wherever it stands relative to the declaration.
//
// A constant is known when compiling. Its value is computed where its
// declaration is gathered, by constant folding, from literals and the
// constants gathered before it, and stored as one literal of its declared
// type; so each use receives one node, and a constant defined from earlier
// ones costs what its own initializer costs, however many it builds on. Folding
// as an optimization may be skipped or fail later: this computation does not
// depend on it. A constant whose value cannot be computed is refused where it
// is declared, before anything copies it, by an error that names it:
// - it reads something not known when compiling (a variable, an input, a loop
//   variable, a gate parameter given a run-time value, a name not declared
//   before it): ValueError; read at each use, its value would follow the
//   program's later assignments, and each constant defined from it twice
//   would double the tree that every later step walks;
// - its computation fails (an integer beyond the size limit, a division by
//   zero, an illegal operation): the ArithmeticError behind the failure
//   (OverflowError, ZeroDivisionError), ValueError for any other, raised from
//   the folding error;
// - folding leaves it an expression (an operation on durations): ValueError;
// - its number has no value of its declared type (an infinite float as an
//   integer): the host's conversion error.
// A bitstring or duration literal written as the whole value is stored as
// written, cast to the declared type where it converts.
#include <pybind11/pybind11.h>

#include <utility>

#include "pyhost/expression_kinds.hpp"
#include "pyhost/integers.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/typed_values.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// Replaces each identifier that names a constant by the stored expression
// itself (not a copy); the inserted expression is not walked in turn. The
// walk enters switch cases and the index lists of indexed identifiers, so
// that `q[n - 1]` and `a[n] = 1` use the constant too.
py::object define_constants_resolver(py::module_& m) {
    pyhost::ClassDef resolver = pyhost::walker(m, "ConstantsResolver", pyhost::Walk::Transformer,
                                               pyhost::Cases::Enter, pyhost::Indices::Enter);
    resolver.init(
        [](py::object self, py::object constants) { pyhost::set_field(self, "_constants", constants); },
        py::arg("constants"));
    resolver.method(
        "visit_Identifier",
        [](py::object self, py::object node) -> py::object {
            py::object constants = self.attr("_constants"_name);
            py::object name = node.attr("name"_name);
            if (constants.contains(name)) return constants[name];
            return node;
        },
        py::arg("node"));
    return resolver.finish();
}

// What computing a constant's value uses.
struct Computing {
    py::object folding;           // the folding walker class
    py::object illegal;           // folding's IllegalMathExpression
    py::object is_qasm_literal;   // a number literal: truth value, integer or float
    py::tuple written_literals;   // literals stored as written: bitstrings, durations
    py::object node, identifier, integer_literal, function_call, cast;
};

Computing computing_uses() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return {pyhost::import_attr("orvane.passes.code_resolving.foldwork", "ConstantExpressionsTransformer"),
            pyhost::import_attr("orvane.passes.code_resolving.foldwork", "IllegalMathExpression"),
            pyhost::import_attr("orvane.passes.utils", "is_qasm_literal"),
            py::make_tuple(ast.attr("BitstringLiteral"_name), ast.attr("DurationLiteral"_name)),
            ast.attr("QASMNode"_name),
            ast.attr("Identifier"_name),
            ast.attr("IntegerLiteral"_name),
            ast.attr("FunctionCall"_name),
            ast.attr("Cast"_name)};
}

bool is_number(const Computing& c, py::handle value) { return pyhost::is_true(c.is_qasm_literal(value)); }

// --- refusals -------------------------------------------------------------------------

// A failure that belongs to the value computed: any error but those of the
// input's depth and of the machine, which travel on as they are.
bool is_failure_of_value(const py::error_already_set& error) {
    return pyhost::is_exception(error) && !error.matches(PyExc_RecursionError) &&
           !error.matches(PyExc_MemoryError);
}

// The class of a refusal whose reason is the host error `reason`: the
// host's own ArithmeticError that it is, ValueError for any other.
py::handle refusal_class(py::handle reason) {
    auto* type = Py_TYPE(reason.ptr());
    bool arithmetic = PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(PyExc_ArithmeticError)) &&
                      !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
    return arithmetic ? py::handle(reinterpret_cast<PyObject*>(type)) : py::handle(PyExc_ValueError);
}

[[noreturn]] void refuse(py::handle error_class, const py::str& text) { pyhost::raise(error_class(text)); }

// Refuses the constant `name` whose computation failed with `error`. Folding
// reports an illegal operation with the host error behind it as its context,
// whose text the refusal adds and whose class it takes.
[[noreturn]] void refuse_failed_computation(const Computing& c, py::handle name, const py::error_already_set& error) {
    py::object failure = error.value();
    py::object reason = failure;
    py::str text = py::str("The constant '{}' cannot be computed: {}").format(name, failure);
    if (py::isinstance(failure, c.illegal) && !failure.attr("__context__"_name).is_none()) {
        reason = failure.attr("__context__"_name);
        text = py::str("{} ({})").format(text, reason);
    }
    pyhost::raise_from(refusal_class(reason)(text), failure);
}

// `compute()`, whose failure refuses the constant `name`.
template <class Compute>
py::object refusing_failure(const Computing& c, py::handle name, Compute&& compute) {
    try {
        return std::forward<Compute>(compute)();
    } catch (py::error_already_set& error) {
        if (!is_failure_of_value(error)) throw;
        refuse_failed_computation(c, name, error);
    }
}

// Refuses the constant `name` when `literal`, an integer literal of its
// value, lies beyond the size limit: folding leaves such a literal as written.
void require_within_size_limit(const Computing& c, py::handle name, py::handle literal) {
    refusing_failure(c, name, [&] {
        pyhost::require_literal_size(literal.attr("value"_name));
        return py::object();
    });
}

// --- the value ------------------------------------------------------------------------

// The first node of a folded value, depth first, that keeps it from being a
// number: a name that is no constant, or an integer literal beyond the size
// limit; a null object when there is none. A called function's name and a
// cast's target type are not values read.
py::object first_unknown(const Computing& c, py::handle value) {
    if (PyList_Check(value.ptr())) {
        for (py::handle item : value) {
            if (py::object found = first_unknown(c, item)) return found;
        }
        return py::object();
    }
    if (!py::isinstance(value, c.node)) return py::object();
    if (py::isinstance(value, c.identifier)) return py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(value, c.integer_literal) && pyhost::integer_too_large(value.attr("value"_name))) {
        return py::reinterpret_borrow<py::object>(value);
    }
    pyhost::RecursionGuard guard(" while reading the value of a constant");
    py::object not_read = py::none();
    if (py::isinstance(value, c.function_call)) not_read = py::str("name");
    if (py::isinstance(value, c.cast)) not_read = py::str("type");
    for (auto [field, child] : py::reinterpret_borrow<py::dict>(value.attr("__dict__"_name))) {
        if (pyhost::equal(field, not_read)) continue;
        if (py::object found = first_unknown(c, child)) return found;
    }
    return py::object();
}

// Refuses the constant `name` whose folded value `value` is no literal, for
// the first thing in it that keeps it from being computed.
[[noreturn]] void refuse_unfolded(const Computing& c, py::handle name, py::handle value) {
    py::object unknown = first_unknown(c, value);
    if (unknown && py::isinstance(unknown, c.identifier)) {
        refuse(PyExc_ValueError, py::str("The constant '{}' must be known when compiling, but its value reads '{}'")
                                     .format(name, unknown.attr("name"_name)));
    }
    if (unknown) require_within_size_limit(c, name, unknown);
    refuse(PyExc_ValueError, py::str("The constant '{}' cannot be computed: its value does not fold to a literal")
                                 .format(name));
}

// The value of the constant `name`, declared with the initializer `declared`
// and resolved against the constants before it as `resolved`: folded to one
// literal, refused when it is none. A literal computed from an expression
// takes the place of the whole initializer; one written as it stands, or the
// value of the constant it names, is kept itself.
py::object constant_value(const Computing& c, py::handle name, const py::object& declared,
                          const py::object& resolved) {
    py::object folded = refusing_failure(c, name, [&] { return pyhost::visit(c.folding(), resolved); });
    if (is_number(c, folded)) {
        require_within_size_limit(c, name, folded);
        if (folded.is(resolved)) return folded;
        return pyhost::literal_at(folded.attr("value"_name), declared.attr("span"_name));
    }
    if (folded.is(resolved) && py::isinstance(folded, c.written_literals)) return folded;
    refuse_unfolded(c, name, folded);
}

// The value that the constant `name`, declared with `type`, stores: `value`
// converted to that type (see typed_values.hpp), refused when its number has
// no value of that type.
py::object stored_value(const Computing& c, py::handle name, py::handle type, py::object value) {
    pyhost::ExpressionKinds kinds;
    try {
        return pyhost::required_as(kinds, std::move(value), pyhost::kind_of_type(type),
                                   [&] { return py::reinterpret_borrow<py::object>(type); });
    } catch (py::error_already_set& error) {
        if (!is_failure_of_value(error)) throw;
        py::str text = py::str("The constant '{}' has no value of its type {}: {}")
                           .format(name, pyhost::program_text(type), error.value());
        pyhost::raise_from(refusal_class(error.value())(text), error.value());
    }
}

// Takes every constant declaration out of the tree into the table, which
// starts as a shallow copy of the predefined constants. A declaration's value
// is resolved against the constants gathered before it, so that a constant
// may be defined from earlier ones, then computed and converted to its
// declared type.
void define_constants_gatherer(py::module_& m, const py::object& resolver) {
    py::object predefined = pyhost::import_attr("orvane.passes.constants", "CONSTANTS");
    py::object redeclaration =
        pyhost::import_attr("orvane.passes.parsing.validators", "RedeclarationException");
    pyhost::ClassDef gatherer = pyhost::walker(m, "ConstantsGatherer", pyhost::Walk::Transformer,
                                               pyhost::Cases::Enter);
    gatherer.init([predefined](py::object self) {
        // A new dictionary: py::dict of a dictionary would be the same object.
        pyhost::set_field(self, "_constants", pyhost::builtin(PyDict_Type)(predefined));
    });
    gatherer.method(
        "visit_ConstantDeclaration",
        [resolver, redeclaration, c = computing_uses()](py::object self, py::object node) -> py::object {
            py::object constants = self.attr("_constants"_name);
            py::object name = node.attr("identifier"_name).attr("name"_name);
            if (constants.contains(name)) pyhost::raise(redeclaration(node, name));
            py::object declared = node.attr("init_expression"_name);
            py::object value = constant_value(c, name, declared, pyhost::visit(resolver(constants), declared));
            constants[name] = stored_value(c, name, node.attr("type"_name), std::move(value));
            return py::none();
        },
        py::arg("node"));
    gatherer.property("constants",
                      [](py::object self) -> py::object { return self.attr("_constants"_name); });
    gatherer.finish();
}

void define_solidifier(py::module_& m) {
    py::object gatherer = m.attr("ConstantsGatherer"_name);
    py::object resolver = m.attr("ConstantsResolver"_name);
    pyhost::tree_step(m, "Solidifier", [gatherer, resolver](py::object, py::object root) {
        py::object gathering = gatherer();
        pyhost::visit(gathering, root);
        return pyhost::visit(resolver(gathering.attr("constants"_name)), root);
    }).finish();
}

}  // namespace

PYBIND11_MODULE(solidifier, m) {
    define_constants_gatherer(m, define_constants_resolver(m));
    define_solidifier(m);
}
