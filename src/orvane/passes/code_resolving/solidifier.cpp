// Constant resolution: every constant declaration leaves the tree, and every
// identifier that names a constant, predefined ones included, is replaced by
// the constant's value expression. Constants form one flat namespace for the
// whole program: all of them are gathered first, then every use is replaced,
// wherever it stands relative to the declaration.
#include <pybind11/pybind11.h>

#include <algorithm>

#include "pyhost/float_literals.hpp"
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

// The value that a constant declared with `type` stores: a constant of a
// float type whose value is a whole-number literal (`4`, `true`, `-4`) stores
// a new float literal of that value, so that `k / 8` divides a float. Every
// other value is stored as it is.
class TypedValues {
public:
    py::object of(py::handle type, py::object value) const {
        if (!py::isinstance(type, float_type_)) return value;
        return float_literals_.of(value).value_or(std::move(value));
    }

private:
    py::object float_type_ = pyhost::import_attr("openqasm3.ast", "FloatType");
    pyhost::FloatLiterals float_literals_;
};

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
        [resolver, redeclaration, typed = TypedValues()](py::object self,
                                                            py::object node) -> py::object {
            py::object constants = self.attr("_constants"_name);
            py::object name = node.attr("identifier"_name).attr("name"_name);
            if (constants.contains(name)) pyhost::raise(redeclaration(node, name));
            py::object value = pyhost::visit(resolver(constants), node.attr("init_expression"_name));
            constants[name] = typed.of(node.attr("type"_name), std::move(value));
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
