// Functions shared by the passes: whether an SDK program scope is open, and
// the literal nodes that carry a plain value (the test for one, and making one
// from a value).
#include <pybind11/pybind11.h>

#include <string>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Whether an SDK program scope is open right now, that is whether a statement
// issued now would be recorded. The SDK's scope manager is asked at every call.
void define_is_inside_scope(py::module_& m) {
    py::object manager =
        pyhost::import_attr("stravo.vexa._scope_management.scopes_manager", "scopes_manager");
    pyhost::function(m, "is_inside_scope",
                     [manager]() { return pyhost::is_true(manager.attr("is_inside_scope")()); });
}

// --- literals -------------------------------------------------------------------------

struct LiteralClasses {
    py::object boolean;
    py::object integer;
    py::object floating;
};

LiteralClasses literal_classes() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return {ast.attr("BooleanLiteral"), ast.attr("IntegerLiteral"), ast.attr("FloatLiteral")};
}

// The value kinds of a literal and the literal node classes, for annotations.
void define_literal_aliases(py::module_& m, const LiteralClasses& classes) {
    py::object union_ = pyhost::import_attr("typing", "Union");
    m.attr("PythonLiterals") =
        union_[py::make_tuple(pyhost::builtin(PyBool_Type), pyhost::builtin(PyLong_Type),
                              pyhost::builtin(PyFloat_Type))];
    m.attr("SupportedLiteralTypes") =
        union_[py::make_tuple(classes.boolean, classes.integer, classes.floating)];
}

// True for the literal nodes whose `value` is a plain truth value, integer or
// float. Bit-string literals are no such literal: their value is a text, and
// taking its integer for a whole bit array would assign it to every cell.
// Duration, imaginary and array literals are not either.
void define_is_qasm_literal(py::module_& m, const LiteralClasses& classes) {
    py::tuple accepted = py::make_tuple(classes.boolean, classes.integer, classes.floating);
    pyhost::function(
        m, "is_qasm_literal",
        [accepted](py::object node) { return py::isinstance(node, accepted); }, py::arg("node"));
}

// The literal node that carries `value` unchanged. A truth value is tested
// before an integer, since the host counts truth values as integers. Complex
// numbers and every other kind of value have no literal node.
void define_create_literal(py::module_& m, const LiteralClasses& classes) {
    pyhost::function(
        m, "create_literal",
        [classes](py::object value) -> py::object {
            if (PyBool_Check(value.ptr())) return classes.boolean("value"_a = value);
            if (PyLong_Check(value.ptr())) return classes.integer("value"_a = value);
            if (PyFloat_Check(value.ptr())) return classes.floating("value"_a = value);
            pyhost::raise_type_error("Cannot create a literal from a value of type " +
                                     pyhost::type_name(py::type::handle_of(value)));
        },
        py::arg("value"));
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    define_is_inside_scope(m);
    LiteralClasses classes = literal_classes();
    define_literal_aliases(m, classes);
    define_is_qasm_literal(m, classes);
    define_create_literal(m, classes);
}
