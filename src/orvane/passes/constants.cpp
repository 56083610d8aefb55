// The predefined constants of the language: their names count as declared in
// every program, and code resolving puts their values in place of their uses.
//
// Every value is a leaf literal. Uses receive these very node objects and later
// steps rewrite trees in place; a value with child nodes could be changed by one
// compilation under the next.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// Each value under its written name and its symbol.
py::dict predefined_constants() {
    py::object float_literal = pyhost::import_attr("openqasm3.ast", "FloatLiteral");
    py::module_ math = py::module_::import("math");
    py::dict constants;
    auto add = [&](const char* name, const char* symbol, const char* math_name) {
        py::object value = math.attr(math_name);
        constants[py::str(name)] = float_literal(py::arg("value") = value);
        constants[py::str(symbol)] = float_literal(py::arg("value") = value);
    };
    add("pi", "\u03C0", "pi");
    add("tau", "\u03C4", "tau");
    add("euler", "\u2107", "e");
    return constants;
}

}  // namespace

PYBIND11_MODULE(constants, m) { m.attr("CONSTANTS") = predefined_constants(); }
