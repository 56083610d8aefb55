// The node classes that a parsed program may hold after include splicing and
// before code resolving: the set given to the allow-list validator.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// The parser's node classes in the set; the system's own hardware qubit node
// joins them.
constexpr const char* PARSER_NODE_CLASSES[] = {
    "Program",
    "QuantumGateDefinition",
    "IODeclaration",
    "ConstantDeclaration",
    "QuantumGate",
    "QuantumPhase",
    "QuantumReset",
    "DelayInstruction",
    "QuantumBarrier",
    "ClassicalDeclaration",
    "ClassicalAssignment",
    "QuantumMeasurement",
    "QuantumMeasurementStatement",
    "BinaryExpression",
    "UnaryExpression",
    "BitstringLiteral",
    "BooleanLiteral",
    "IntegerLiteral",
    "FloatLiteral",
    "BitType",
    "IntType",
    "Identifier",
    "DurationLiteral",
    "BranchingStatement",
    "WhileLoop",
    "ForInLoop",
    "DiscreteSet",
    "RangeDefinition",
    "IndexExpression",
    "IndexedIdentifier",
    "QubitDeclaration",
    "FloatType",
    "UintType",
    "BoolType",
    "Cast",
    "SwitchStatement",
    "CompoundStatement",
    "ArrayType",
    "ArrayLiteral",
    "ArrayReferenceType",
    "Box",
};

py::set initially_permitlist() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    py::set classes;
    for (const char* name : PARSER_NODE_CLASSES) classes.add(ast.attr(name));
    classes.add(pyhost::import_attr("orvane.configurations.coresite", "Coresite"));
    return classes;
}

}  // namespace

PYBIND11_MODULE(permitlist, m) {
    m.attr("INITIALLY_PERMITLIST") = initially_permitlist();
}
