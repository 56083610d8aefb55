// Hardware qubits: the type names shared by the hardware description and the
// compiler, the syntax-tree node of a hardware qubit, and the single-qubit
// patterns that operation keys are built from.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

using pyhost::builtin;

// Aliases only: nothing is ever tested against them.
void define_type_names(py::module_& m) {
    py::module_ typing = py::module_::import("typing");
    py::handle str_type = builtin(PyUnicode_Type);
    py::handle int_type = builtin(PyLong_Type);
    py::object elements = typing.attr("Tuple")[py::make_tuple(str_type, py::ellipsis())];
    m.attr("Element") = str_type;
    m.attr("CoresiteIndex") = int_type;
    m.attr("Elements") = elements;
    m.attr("QubitsMapping") = typing.attr("Dict")[py::make_tuple(int_type, elements)];
}

// A dataclass derived from `Identifier`: it counts as an identifier in
// isinstance tests, yet the walkers dispatch it to `visit_Coresite`. Its
// generated equality requires the same class, so it never equals a plain
// `Identifier`, and being a mutable record with equality it has no hash.
py::object define_coresite(py::module_& m) {
    py::object identifier = pyhost::import_attr("openqasm3.ast", "Identifier");
    return pyhost::ClassDef::record(m, "Coresite", {{"name"}, {"index"}}, false,
                                    py::make_tuple(identifier))
        .finish();
}

void define_create_coresite(py::module_& m, py::object coresite) {
    pyhost::function(
        m, "create_coresite",
        [coresite](py::object index) -> py::object {
            py::int_ value = pyhost::to_integer(index, "index");
            py::str name = py::str("$") + py::str(value);
            return coresite(py::arg("name") = name, py::arg("index") = value);
        },
        py::arg("index"));
}

py::object define_qubit_pattern(py::module_& m) {
    pyhost::ClassDef pattern(m, "QubitPattern", py::make_tuple(pyhost::import_attr("abc", "ABC")));
    pattern.abstract_method("matches", [](py::object, py::object) {}, py::arg("other"));
    return pattern.finish();
}

void define_exact_qubit_pattern(py::module_& m, const py::object& base) {
    pyhost::ClassDef exact(m, "ExactQubitPattern", py::make_tuple(base));
    exact.init([](py::object self, py::object value) { pyhost::set_field(self, "_value", value); },
               py::arg("value"));
    exact.method(
        "matches",
        [](py::object self, py::object other) -> py::object {
            return pyhost::compare(self.attr("_value"), other, Py_EQ);
        },
        py::arg("other"));
    exact.method("__repr__", [](py::object self) -> py::object {
        return py::str("ExactQubitPattern(") + py::str(self.attr("_value")) + py::str(")");
    });
    exact.finish();
}

void define_all_qubits_values(py::module_& m, const py::object& base) {
    pyhost::ClassDef any(m, "AllQubitsValues", py::make_tuple(base));
    any.method("matches", [](py::object, py::object) { return true; }, py::arg("other"));
    any.finish();
}

}  // namespace

PYBIND11_MODULE(coresite, m) {
    define_type_names(m);
    define_create_coresite(m, define_coresite(m));
    py::object qubit_pattern = define_qubit_pattern(m);
    define_exact_qubit_pattern(m, qubit_pattern);
    define_all_qubits_values(m, qubit_pattern);
}
