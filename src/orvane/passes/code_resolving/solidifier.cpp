// Constant resolution: every constant declaration leaves the tree, and every
// identifier that names a constant, predefined ones included, is replaced by
// the constant's value expression. Constants form one flat namespace for the
// whole program: all of them are gathered first, then every use is replaced,
// wherever it stands relative to the declaration.
#include <pybind11/pybind11.h>

#include <algorithm>

#include "pyhost/expression_kinds.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/scoped.hpp"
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

// The kinds of the values that one run of the step stores, remembered for the
// run: a constant's value holds the values of the constants it is defined from,
// so their kinds are asked again and again.
using StoringRun = pyhost::Scoped<pyhost::ExpressionKinds>;

// The value that a constant declared with `type` stores: its value converted
// to that type (a literal at once, anything else through a cast node), for the
// types that convert; other types store the value as it is.
py::object stored_value(py::handle type, py::object value) {
    pyhost::ExpressionKinds outside_a_run;
    pyhost::ExpressionKinds* kinds = StoringRun::innermost();
    return pyhost::stored_as(kinds ? *kinds : outside_a_run, std::move(value), pyhost::kind_of_type(type),
                             [&] { return py::reinterpret_borrow<py::object>(type); });
}

// Takes every constant declaration out of the tree into the table, which
// starts as a shallow copy of the predefined constants. A declaration's value
// is resolved against the constants gathered before it, so that a constant
// may be defined from earlier ones, then converted to its declared type.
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
        [resolver, redeclaration](py::object self, py::object node) -> py::object {
            py::object constants = self.attr("_constants"_name);
            py::object name = node.attr("identifier"_name).attr("name"_name);
            if (constants.contains(name)) pyhost::raise(redeclaration(node, name));
            py::object value = pyhost::visit(resolver(constants), node.attr("init_expression"_name));
            constants[name] = stored_value(node.attr("type"_name), std::move(value));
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
        StoringRun run;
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
