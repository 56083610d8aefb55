// Constant resolution: every constant declaration leaves the tree, and every
// identifier that names a constant, predefined ones included, is replaced by
// the constant's value expression. Constants form one flat namespace for the
// whole program: all of them are gathered first, then every use is replaced,
// wherever it stands relative to the declaration.
#include <pybind11/pybind11.h>

#include <algorithm>

#include "pyhost/pyhost.hpp"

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

// The node classes that decide which value a constant keeps.
struct TypedValues {
    py::object float_type;     // FloatType
    py::tuple whole_literals;  // IntegerLiteral, BooleanLiteral
    py::object float_literal;  // FloatLiteral
};

TypedValues typed_values() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return {ast.attr("FloatType"_name),
            py::make_tuple(ast.attr("IntegerLiteral"_name), ast.attr("BooleanLiteral"_name)),
            ast.attr("FloatLiteral"_name)};
}

// The value that a constant declared with `type` stores: a constant of a
// float type whose value is an integer or truth-value literal stores a new
// float literal of that value, so that `k / 8` divides a float. Every other
// value, an integer too large for a float included, is stored as it is.
py::object typed_value(const TypedValues& classes, py::handle type, py::object value) {
    if (!py::isinstance(type, classes.float_type) || !py::isinstance(value, classes.whole_literals)) {
        return value;
    }
    py::object number = value.attr("value"_name);
    if (!PyLong_Check(number.ptr())) return value;
    PyObject* converted = PyNumber_Float(number.ptr());
    if (!converted) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return value;
    }
    py::object literal = classes.float_literal(py::reinterpret_steal<py::object>(converted));
    literal.attr("span"_name) = value.attr("span"_name);  // where the number was written
    return literal;
}

// Takes every constant declaration out of the tree into the table, which
// starts as a shallow copy of the predefined constants. A declaration's value
// is resolved against the constants gathered before it, so that a constant
// may be defined from earlier ones, then given its declared type.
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
        [resolver, redeclaration, classes = typed_values()](py::object self,
                                                            py::object node) -> py::object {
            py::object constants = self.attr("_constants"_name);
            py::object name = node.attr("identifier"_name).attr("name"_name);
            if (constants.contains(name)) pyhost::raise(redeclaration(node, name));
            py::object value = pyhost::visit(resolver(constants), node.attr("init_expression"_name));
            constants[name] = typed_value(classes, node.attr("type"_name), std::move(value));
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
