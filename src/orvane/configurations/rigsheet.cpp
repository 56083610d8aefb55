// The hardware description a compiler is built on: the operation catalogue
// and the supported physical qubits with their control elements. It resolves
// an operation call to its callable, its argument tuple and the control
// elements to align around it.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

py::object sorted(py::handle iterable) {
    return py::module_::import("builtins").attr("sorted")(iterable);
}

void define_resolved_operation(py::module_& m) {
    pyhost::ClassDef::record(m, "ResolvedOperation", {{"func"}, {"params"}, {"elements_to_align"}},
                             /*frozen=*/false)
        .finish();
}

void define_not_supported_qubits(py::module_& m, const py::object& unresolvable_operation) {
    pyhost::ClassDef cls(m, "NotSupportedQubits", py::make_tuple(unresolvable_operation));
    cls.init(
        [](py::object self, py::object operation_name, py::object called_qubits, py::object supported_qubits) {
            pyhost::set_field(self, "name", pyhost::require_str(operation_name, "operation_name"));
            pyhost::set_field(self, "called_qubits", pyhost::require_tuple(called_qubits, "called_qubits"));
            pyhost::set_field(self, "supported_qubits",
                              pyhost::require_set(supported_qubits, "supported_qubits"));
        },
        py::arg("operation_name"), py::arg("called_qubits"), py::arg("supported_qubits"));
    cls.method("__str__", [](py::object self) -> py::object {
        return py::str("Operation '{}' is operating on qubits {}. Some of these qubits are not supported. "
                       "Supported qubits - {}.")
            .format(self.attr("name"), self.attr("called_qubits"),
                    py::tuple(sorted(self.attr("supported_qubits"))));
    });
    cls.finish();
}

// The control elements of the given qubits, each once, in ascending order.
py::object elements_to_align(py::object self, py::object coresites) {
    pyhost::require_tuple(coresites, "coresites");
    py::object qubit_map = self.attr("coresites");
    py::set elements;
    for (py::handle index : coresites) {
        for (py::handle element : qubit_map[index]) elements.add(element);
    }
    return py::tuple(sorted(elements));
}

struct Classes {
    py::object resolved_operation;
    py::object not_supported_qubits;
};

// A call on a qubit outside the map is refused before the catalogue is asked.
void require_supported_qubits(const Classes& classes, py::object self, py::object name,
                              py::object qubit_indices) {
    py::set called(qubit_indices);
    if (pyhost::is_true(called.attr("issubset")(self.attr("_supported_qubit_indices")))) return;
    py::object supported = self.attr("_supported_qubit_indices");
    pyhost::raise(classes.not_supported_qubits(name, qubit_indices, supported));
}

// Supported qubits first, then the catalogue, then the elements to align.
py::object resolve(const Classes& classes, py::object self, py::object name, py::object qubit_indices,
                   py::args params) {
    pyhost::require_str(name, "name");
    pyhost::require_tuple(qubit_indices, "qubit_indices");
    require_supported_qubits(classes, self, name, qubit_indices);
    py::object catalogue = self.attr("quantum_deedbook");
    py::object resolved = catalogue.attr("resolve_operation")(name, qubit_indices, *params);
    auto func_and_arguments = pyhost::unpack(resolved, 2);
    py::object elements = self.attr("get_elements_to_align")(qubit_indices);
    return classes.resolved_operation(func_and_arguments[0], func_and_arguments[1], elements);
}

void define_rigsheet(py::module_& m, const py::object& deedbook) {
    Classes classes{m.attr("ResolvedOperation"), m.attr("NotSupportedQubits")};

    pyhost::ClassDef cls(m, "Rigsheet");
    // A dictionary of operations becomes a new catalogue; anything else is
    // taken to be the catalogue itself, shared with the caller.
    cls.init(
        [deedbook](py::object self, py::object quantum_deedbook, py::object coresites) {
            if (py::isinstance<py::dict>(quantum_deedbook)) quantum_deedbook = deedbook(quantum_deedbook);
            pyhost::set_field(self, "quantum_deedbook", quantum_deedbook);
            pyhost::set_field(self, "coresites", coresites);
        },
        py::arg("quantum_deedbook"), py::arg("coresites"));
    // Read from the caller's map at every use, so later changes to it are seen.
    cls.property("_supported_qubit_indices", [](py::object self) -> py::object {
        return py::set(self.attr("coresites").attr("keys")());
    });
    cls.method(
        "resolve_operation",
        [classes](py::object self, py::object name, py::object qubit_indices,
                  py::args params) -> py::object {
            return resolve(classes, self, name, qubit_indices, params);
        },
        py::arg("name"), py::arg("qubit_indices"), py::arg("params"));
    cls.method("get_elements_to_align", elements_to_align, py::arg("coresites"));
    cls.finish();
}

}  // namespace

PYBIND11_MODULE(rigsheet, m) {
    py::module_ deedbook_module = py::module_::import("orvane.configurations.deedbook");
    py::module_::import("orvane.configurations.coresite");

    define_resolved_operation(m);
    define_not_supported_qubits(m, deedbook_module.attr("UnresolvableOperation"));
    define_rigsheet(m, deedbook_module.attr("Deedbook"));
}
