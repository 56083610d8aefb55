// Compound-assignment rewriting: `x op= y` becomes `x = x op y`, since code
// generation takes plain assignments only. The target object is shared by the
// new assignment and the new expression, and `y` stays whole as the right
// operand, so `x -= y + z` reads `x = x - (y + z)`.
#include <pybind11/pybind11.h>

#include <string_view>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

constexpr std::string_view ASSIGNMENT_SYMBOL = "=";

struct Nodes {
    py::object assignment_operator;  // AssignmentOperator
    py::object binary_operator;      // BinaryOperator
    py::object classical_assignment;
    py::object binary_expression;
    py::object indexed_identifier;
};

Nodes load_nodes() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return Nodes{ast.attr("AssignmentOperator"), ast.attr("BinaryOperator"),
                 ast.attr("ClassicalAssignment"), ast.attr("BinaryExpression"),
                 ast.attr("IndexedIdentifier")};
}

// The binary operator of a compound one: its symbol without the final "=",
// looked up by name ("~=" has none, and the lookup's KeyError says so).
py::object binary_operation(const Nodes& nodes, py::object assignment_operator) {
    py::str name = assignment_operator.attr("name");
    py::str symbol(ASSIGNMENT_SYMBOL.data(), ASSIGNMENT_SYMBOL.size());
    pyhost::assert_that([&] { return pyhost::is_true(name.attr("endswith")(symbol)); });
    py::int_ end(-static_cast<py::ssize_t>(ASSIGNMENT_SYMBOL.size()));
    py::object stem = name[py::slice(py::none(), end, py::none())];
    return nodes.binary_operator[stem];
}

py::object rewrite_assignment(const Nodes& nodes, const py::object& basic, py::object self,
                              py::object node) {
    if (pyhost::equal(node.attr("op"), basic)) return node;
    py::object target = node.attr("lvalue");
    if (py::isinstance(target, nodes.indexed_identifier)) {
        pyhost::raise(py::handle(PyExc_NotImplementedError)(
            py::str("Indexed identifier is not supported:"), target));
    }
    py::object op = self.attr("_extract_binary_operation")(node.attr("op"));
    py::object expression = nodes.binary_expression(py::arg("op") = op, py::arg("lhs") = target,
                                                    py::arg("rhs") = node.attr("rvalue"));
    return nodes.classical_assignment(py::arg("lvalue") = target, py::arg("op") = basic,
                                      py::arg("rvalue") = expression);
}

py::object define_rewriter(py::module_& m, const Nodes& nodes) {
    py::object basic = m.attr("BASIC_ASSIGNMENT_OP");
    pyhost::ClassDef rewriter = pyhost::walker(m, "ClassicalAssignmentToBinaryExpression",
                                               pyhost::Walk::Transformer, pyhost::Cases::Enter);
    rewriter.static_method(
        "_extract_binary_operation",
        [nodes](py::object op) -> py::object { return binary_operation(nodes, std::move(op)); },
        py::arg("operator"));
    rewriter.method(
        "visit_ClassicalAssignment",
        [nodes, basic](py::object self, py::object node) -> py::object {
            return rewrite_assignment(nodes, basic, std::move(self), std::move(node));
        },
        py::arg("node"));
    return rewriter.finish();
}

void define_storetidy(py::module_& m, const py::object& rewriter) {
    pyhost::tree_step(m, "ClassicalStoretidy", [rewriter](py::object, py::object tree) {
        return pyhost::visit(rewriter(), tree);
    }).finish();
}

}  // namespace

PYBIND11_MODULE(storetidy, m) {
    Nodes nodes = load_nodes();
    py::str symbol(ASSIGNMENT_SYMBOL.data(), ASSIGNMENT_SYMBOL.size());
    m.attr("OPENQASM_ASSIGNMENT_OPERATOR_SYMBOL") = symbol;
    m.attr("BASIC_ASSIGNMENT_OP") = nodes.assignment_operator[symbol];
    define_storetidy(m, define_rewriter(m, nodes));
}
