// The hardware description a compiler is built on: the operation catalogue
// and the supported physical qubits with their control elements. It resolves
// an operation call to its callable, its argument tuple and the control
// elements to align around it.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// `sorted(iterable)`: a new list of its items, sorted in place.
py::object sorted(py::handle iterable) {
    py::object items = pyhost::checked(PySequence_List(iterable.ptr()));
    if (PyList_Sort(items.ptr()) < 0) throw py::error_already_set();
    return items;
}

void define_resolved_operation(py::module_& m) {
    pyhost::ClassDef::record(m, "ResolvedOperation", {{"func"}, {"params"}, {"elements_to_align"}},
                             /*frozen=*/false)
        .doc("How one operation call runs: func called with the positional arguments\n"
             "params, between alignments of elements_to_align when it holds two or more.")
        .finish();
}

void define_not_supported_qubits(py::module_& m, const py::object& unresolvable_operation) {
    pyhost::ClassDef cls(m, "NotSupportedQubits", py::make_tuple(unresolvable_operation));
    cls.doc("An operation was called on a qubit that is not a key of the Rigsheet's\n"
            "coresites; name, called_qubits and supported_qubits tell which.");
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
            .format(self.attr("name"_name), self.attr("called_qubits"_name),
                    py::tuple(sorted(self.attr("supported_qubits"_name))));
    });
    cls.finish();
}

// The control elements of the given qubits, each once, in ascending order.
py::object elements_to_align(py::object self, py::object coresites) {
    pyhost::require_tuple(coresites, "coresites");
    py::object qubit_map = self.attr("coresites"_name);
    py::set elements;
    for (py::handle index : coresites) {
        for (py::handle element : qubit_map[index]) elements.add(element);
    }
    return py::tuple(sorted(elements));
}

// The classes a resolution builds and the class's own attributes it reads
// natively while an instance does not replace them; the latter are filled in
// once the class is finished.
struct Classes {
    py::object resolved_operation;
    py::object not_supported_qubits;
    py::str supported_name{"_supported_qubit_indices"};
    py::str elements_name{"get_elements_to_align"};
    py::object supported_property;
    py::object elements_method;
};

// `ResolvedOperation(func, params, elements_to_align)`, stored as its
// generated constructor stores them.
py::object resolved_operation(const Classes& classes, py::handle func, py::handle params,
                              py::handle elements) {
    auto* type = reinterpret_cast<PyTypeObject*>(classes.resolved_operation.ptr());
    py::object resolved = pyhost::checked(PyBaseObject_Type.tp_new(type, py::tuple().ptr(), nullptr));
    pyhost::set_field(resolved, "func", func);
    pyhost::set_field(resolved, "params", params);
    pyhost::set_field(resolved, "elements_to_align", elements);
    return resolved;
}

// `set(qubit_indices).issubset(coresites.keys())` for a plain dictionary
// map and indices that are all exact integers, without building either set;
// nothing else can run while they are hashed and compared. Null when another
// index needs the sets.
std::optional<bool> are_integer_keys_of(py::handle map, py::handle qubit_indices) {
    for (py::handle index : qubit_indices) {
        if (!PyLong_CheckExact(index.ptr())) return std::nullopt;
    }
    for (py::handle index : qubit_indices) {
        int found = PyDict_Contains(map.ptr(), index.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 0) return false;
    }
    return true;
}

bool calls_supported_qubits(const Classes& classes, py::handle self, py::handle qubit_indices) {
    if (pyhost::sees_own(self, classes.supported_name, classes.supported_property)) {
        py::object map = self.attr("coresites"_name);
        if (PyDict_CheckExact(map.ptr())) {
            if (std::optional<bool> found = are_integer_keys_of(map, qubit_indices)) return *found;
        }
    }
    py::set called(py::reinterpret_borrow<py::object>(qubit_indices));
    return pyhost::is_true(called.attr("issubset"_name)(self.attr("_supported_qubit_indices"_name)));
}

// A call on a qubit outside the map is refused before the catalogue is asked.
void require_supported_qubits(const Classes& classes, py::object self, py::object name,
                              py::object qubit_indices) {
    if (calls_supported_qubits(classes, self, qubit_indices)) return;
    py::object supported = self.attr("_supported_qubit_indices"_name);
    pyhost::raise(classes.not_supported_qubits(name, qubit_indices, supported));
}

// `self.get_elements_to_align(qubit_indices)`, called natively while it is the class's own.
py::object elements_of(const Classes& classes, py::object self, py::object qubit_indices) {
    if (pyhost::sees_own(self, classes.elements_name, classes.elements_method)) {
        return elements_to_align(self, qubit_indices);
    }
    return self.attr(classes.elements_name)(qubit_indices);
}

// Supported qubits first, then the catalogue, then the elements to align.
py::object resolve(const Classes& classes, py::object self, py::object name, py::object qubit_indices,
                   py::args params) {
    pyhost::require_str(name, "name");
    pyhost::require_tuple(qubit_indices, "qubit_indices");
    require_supported_qubits(classes, self, name, qubit_indices);
    py::object catalogue = self.attr("quantum_deedbook"_name);
    py::object resolved = catalogue.attr("resolve_operation"_name)(name, qubit_indices, *params);
    auto func_and_arguments = pyhost::unpack(resolved, 2);
    py::object elements = elements_of(classes, self, qubit_indices);
    return resolved_operation(classes, func_and_arguments[0], func_and_arguments[1], elements);
}

// A qubit's elements given as one text (or bytes) instead of a tuple of texts
// would be read as its characters, each taken for an element name, so such a
// map is refused. The values of any other mapping are taken as they are.
void require_element_tuples(const py::object& mapping_class, py::handle coresites) {
    if (!py::isinstance(coresites, mapping_class)) return;
    for (py::handle item : coresites.attr("items"_name)()) {
        auto qubit_and_elements = pyhost::unpack(item, 2);
        py::handle elements = qubit_and_elements[1];
        if (!PyUnicode_Check(elements.ptr()) && !PyBytes_Check(elements.ptr())) continue;
        pyhost::raise_type_error(
            py::str("Elements of qubit {!r} should be a tuple of element names, got {} {!r}")
                .format(qubit_and_elements[0], py::type::of(elements).attr("__name__"_name), elements));
    }
}

constexpr const char* RIGSHEET_DOC =
    "The machine that programs are compiled for: its operations and its qubits.\n"
    "\n"
    "quantum_deedbook: a dictionary from operation key to operation callable (or\n"
    "    a Deedbook built from one). A key is a Callmark or one of these texts:\n"
    "      'x q;', 'rz(theta) q;', 'cz a, b;'  a gate call; each argument in the\n"
    "          parentheses is one parameter (only counted), each qubit written as\n"
    "          a name accepts any qubit, and '$3' accepts physical qubit 3 only\n"
    "          ('cz $0, $1;');\n"
    "      'measure q;', 'reset q;', 'delay[100ns] q;'  one such statement (the\n"
    "          duration written is not read);\n"
    "      'reset', 'barrier'  any number of qubits, no parameter;\n"
    "      'delay', 'gphase'  any number of qubits, one parameter.\n"
    "    Among the keys of one name, the first registered that accepts a call runs\n"
    "    it. Gate calls that no key names must be defined in the program.\n"
    "coresites: a dictionary from physical qubit index to the tuple of names of\n"
    "    its control elements, e.g. {0: ('q0.xy', 'q0.ro')}. Its keys are the\n"
    "    qubits a program may use. An operation on qubits with two or more\n"
    "    elements is aligned on all of them before and after it runs.\n"
    "\n"
    "An operation callable emits the operation through the pulse SDK. It receives\n"
    "positional arguments: the call's parameters (plain values or SDK\n"
    "expressions), then the index of each qubit that the key writes as a name, or,\n"
    "for a key of any number of qubits, of every qubit of the call. A delay's\n"
    "duration arrives as a number of clock cycles of 4 ns (100ns gives 25). Each\n"
    "callable's parameters are checked against its key here, when the Rigsheet is\n"
    "built.\n"
    "\n"
    "A measurement's callable returns the measured value as an SDK truth value (a\n"
    "bool SDK variable or expression), which is stored in the measurement's target\n"
    "(b in 'b = measure q[0];'), converted to the target's type. It must not return\n"
    "None, also for a measurement whose value is not stored. What every other\n"
    "callable returns (those of gates, resets, barriers, delays and gphase) is\n"
    "ignored.";

void define_rigsheet(py::module_& m, const py::object& deedbook) {
    auto classes = std::make_shared<Classes>();
    classes->resolved_operation = m.attr("ResolvedOperation"_name);
    classes->not_supported_qubits = m.attr("NotSupportedQubits"_name);
    py::object mapping_class = pyhost::import_attr("collections.abc", "Mapping");

    pyhost::ClassDef cls(m, "Rigsheet");
    cls.doc(RIGSHEET_DOC);
    // A dictionary of operations becomes a new catalogue; anything else is
    // taken to be the catalogue itself, shared with the caller.
    cls.init(
        [deedbook, mapping_class](py::object self, py::object quantum_deedbook, py::object coresites) {
            if (py::isinstance<py::dict>(quantum_deedbook)) quantum_deedbook = deedbook(quantum_deedbook);
            require_element_tuples(mapping_class, coresites);
            pyhost::set_field(self, "quantum_deedbook", quantum_deedbook);
            pyhost::set_field(self, "coresites", coresites);
        },
        py::arg("quantum_deedbook"), py::arg("coresites"));
    // Read from the caller's map at every use, so later changes to it are seen.
    cls.property("_supported_qubit_indices", [](py::object self) -> py::object {
        return py::set(self.attr("coresites"_name).attr("keys"_name)());
    });
    cls.method(
        "resolve_operation",
        [classes](py::object self, py::object name, py::object qubit_indices,
                  py::args params) -> py::object {
            return resolve(*classes, self, name, qubit_indices, params);
        },
        py::arg("name"), py::arg("qubit_indices"), py::arg("params"),
        "The ResolvedOperation of the operation `name` called on the physical qubits\n"
        "`qubit_indices` (a tuple) with the classical parameters `params`. Raises\n"
        "NotSupportedQubits, or UnresolvableOperation when no key accepts the call.");
    cls.method("get_elements_to_align", elements_to_align, py::arg("coresites"));
    py::object own = cls.finish().attr("__dict__"_name);
    classes->supported_property = own[classes->supported_name];
    classes->elements_method = own[classes->elements_name];
}

}  // namespace

PYBIND11_MODULE(rigsheet, m) {
    py::module_ deedbook_module = py::module_::import("orvane.configurations.deedbook");
    py::module_::import("orvane.configurations.coresite");

    define_resolved_operation(m);
    define_not_supported_qubits(m, deedbook_module.attr("UnresolvableOperation"_name));
    define_rigsheet(m, deedbook_module.attr("Deedbook"_name));
}
