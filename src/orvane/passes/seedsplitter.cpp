// The declaration splitter: a tree rewriter that turns every classical
// declaration it reaches into a declaration without initial value, followed by
// the statement that gives the variable its value. Steps after it see declaring
// and initializing a variable as two statements.
#include <pybind11/pybind11.h>

#include <string>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// The node classes the splitter reads and builds.
struct AstClasses {
    AstClasses() {
        py::module_ ast = py::module_::import("openqasm3.ast");
        classical_declaration = ast.attr("ClassicalDeclaration");
        classical_assignment = ast.attr("ClassicalAssignment");
        measurement_statement = ast.attr("QuantumMeasurementStatement");
        measurement = ast.attr("QuantumMeasurement");
        expression = ast.attr("Expression");
        plain_assignment = ast.attr("AssignmentOperator")[py::str("=")];
    }
    py::object classical_declaration;
    py::object classical_assignment;
    py::object measurement_statement;
    py::object measurement;
    py::object expression;
    py::object plain_assignment;
};

// The statement that gives the declared variable its initial value; the
// declaration's own identifier object becomes its target.
py::object initializing_statement(const AstClasses& ast, py::handle declaration,
                                  py::handle init_expression) {
    py::object identifier = declaration.attr("identifier");
    if (py::isinstance(init_expression, ast.expression)) {
        return ast.classical_assignment(py::arg("lvalue") = identifier,
                                        py::arg("op") = ast.plain_assignment,
                                        py::arg("rvalue") = init_expression);
    }
    if (py::isinstance(init_expression, ast.measurement)) {
        return ast.measurement_statement(py::arg("target") = identifier,
                                         py::arg("measure") = init_expression);
    }
    py::str init_class(py::type::handle_of(init_expression));
    pyhost::raise_not_implemented("Unsupported init type - " + std::string(init_class));
}

// The replacement statements of one declaration: the hook's bare declaration
// (looked up on the instance, so a derived class's hook is the one used),
// then its initialization when it had an initial value. Nothing inside the
// declaration is walked.
py::object split_declaration(const AstClasses& ast, py::handle self, py::handle node) {
    py::list new_statements;
    new_statements.append(self.attr("_get_new_declaration_node")(node));
    py::object init_expression = node.attr("init_expression");
    if (init_expression.is_none()) return new_statements;
    new_statements.append(initializing_statement(ast, node, init_expression));
    return new_statements;
}

void define_seedsplitter(py::module_& m) {
    AstClasses ast;
    pyhost::ClassDef splitter =
        pyhost::walker(m, "ClassicalDeclarationSeedsplitter", pyhost::Walk::Transformer);
    splitter.static_method(
        "_get_new_declaration_node",
        [declaration = ast.classical_declaration](py::object node) -> py::object {
            return declaration(py::arg("type") = node.attr("type"),
                               py::arg("identifier") = node.attr("identifier"));
        },
        py::arg("node"));
    splitter.method(
        "visit_ClassicalDeclaration",
        [ast](py::object self, py::object node) -> py::object {
            return split_declaration(ast, self, node);
        },
        py::arg("node"));
    splitter.finish();
}

}  // namespace

PYBIND11_MODULE(seedsplitter, m) { define_seedsplitter(m); }
