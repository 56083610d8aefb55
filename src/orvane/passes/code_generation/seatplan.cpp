// Qubit allocation: every qubit register the program declares gets a run of
// hardware qubits from the supported qubits of the hardware description,
// leaving out the hardware qubits the program names itself; then every qubit
// operand in the tree becomes a `Coresite` and the qubit declarations go.
//
// Three phases, in this order: a collection walk (register sizes, named
// hardware qubits), the allocation (a pure function of what was collected),
// and a rewriting walk. Nothing touches the tree before the rewriting walk, so
// every error of the first two phases leaves it as it was.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <string>

#include "pyhost/integers.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/typed_values.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

using pyhost::builtin;

// --- errors ---------------------------------------------------------------------------

struct Errors {
    py::object multiple_definition;
    py::object too_many_required;
    py::object unsupported_qubits;
    py::object bare_register;
};

py::object define_multiple_definition(py::module_& m) {
    pyhost::ClassDef error(m, "MultipleQubitDefinitionException",
                           py::make_tuple(py::handle(PyExc_Exception)));
    error.doc("A qubit name is declared twice.");
    error.init(
        [](py::object self, py::object name) {
            pyhost::set_field(self, "qubit_name", pyhost::require_str(name, "name"));
        },
        py::arg("name"));
    error.text_from_fields("Multiple definition of same qubit: '{}'", {"qubit_name"});
    return error.finish();
}

py::object define_too_many_required(py::module_& m) {
    pyhost::ClassDef error(m, "TooManyRequiredQubitsException",
                           py::make_tuple(py::handle(PyExc_Exception)));
    error.doc("The program's declared and named qubits outnumber the Rigsheet's qubits.");
    error.init(
        [](py::object self, py::object required_qubits, py::object supported_qubits) {
            py::int_ required = pyhost::to_integer(required_qubits, "required_qubits");
            py::int_ supported = pyhost::to_integer(supported_qubits, "supported_qubits");
            pyhost::set_field(self, "required_qubits", required);
            pyhost::set_field(self, "supported_qubits", supported);
        },
        py::arg("required_qubits"), py::arg("supported_qubits"));
    error.text_from_fields("This code requires {}, but the hardware support only {} qubits.",
                           {"required_qubits", "supported_qubits"});
    return error.finish();
}

// The qubits are listed in ascending order, so that the text does not depend
// on the iteration order of the set.
py::object define_unsupported_qubits(py::module_& m) {
    pyhost::ClassDef error(m, "CallingUnsupportedQubitsException",
                           py::make_tuple(py::handle(PyExc_Exception)));
    error.doc("The program names physical qubits ($n) that are not keys of the Rigsheet's coresites.");
    error.stored_fields_init({{"unsupported_qubits", builtin(PySet_Type)}});
    error.method("__str__", [](py::object self) -> py::object {
        py::list indices = builtin(PyList_Type)(self.attr("unsupported_qubits"_name));
        indices.attr("sort"_name)();
        py::list names;
        for (py::handle index : indices) {
            names.append(py::str("$") + py::str(index));
        }
        return py::str("The explicitly called qubits {} are not supported by the system.")
            .format(py::repr(names));
    });
    return error.finish();
}

py::object define_bare_register(py::module_& m) {
    pyhost::ClassDef error(m, "BareRegisterOperandException",
                           py::make_tuple(py::handle(PyExc_Exception)));
    error.doc("A register of several qubits is an operand; index its qubits (q[0], q[1]) instead.");
    error.init(
        [](py::object self, py::object register_name, py::object size) {
            py::str name = pyhost::require_str(register_name, "register_name");
            py::int_ qubits = pyhost::to_integer(size, "size");
            pyhost::set_field(self, "register_name", name);
            pyhost::set_field(self, "size", qubits);
        },
        py::arg("register_name"), py::arg("size"));
    error.text_from_fields(
        "Register '{}' of {} qubits is used as a bare operand; index its qubits one by one",
        {"register_name", "size"});
    return error.finish();
}

Errors define_errors(py::module_& m) {
    return {define_multiple_definition(m), define_too_many_required(m),
            define_unsupported_qubits(m), define_bare_register(m)};
}

// --- collection -----------------------------------------------------------------------

struct AstClasses {
    py::object identifier;
    py::object integer_literal;
};

// The size of a declared register: 1 for a single qubit, else its literal.
py::object declared_size(py::handle node, const AstClasses& ast) {
    py::object size = node.attr("size"_name);
    if (size.is_none()) return py::int_(1);
    pyhost::assert_that([&] { return py::isinstance(size, ast.integer_literal); },
                        "No expression size is allowed");
    return pyhost::literal_value(size);
}

// Walks the whole tree, case blocks of switch statements included, and
// records every register with its size and every hardware qubit named.
py::object define_collector(py::module_& m, const AstClasses& ast, const Errors& errors) {
    pyhost::ClassDef collector =
        pyhost::walker(m, "_QubitsCollector", pyhost::Walk::Visitor, pyhost::Cases::Blocks);
    collector.init([](py::object self) {
        pyhost::set_field(self, "declaration_to_size", py::dict());
        pyhost::set_field(self, "explicitly_stated_coresites", py::set());
    });
    collector.method(
        "visit_QubitDeclaration",
        [ast, error = errors.multiple_definition](py::object self, py::object node) -> py::object {
            py::object name = node.attr("qubit"_name).attr("name"_name);
            py::object sizes = self.attr("declaration_to_size"_name);
            if (sizes.contains(name)) pyhost::raise(error(name));
            sizes[name] = declared_size(node, ast);
            return py::none();
        },
        py::arg("node"));
    collector.method(
        "visit_Coresite",
        [](py::object self, py::object node) -> py::object {
            self.attr("explicitly_stated_coresites"_name).attr("add"_name)(node.attr("index"_name));
            return py::none();
        },
        py::arg("node"));
    return collector.finish();
}

// --- allocation -----------------------------------------------------------------------

// The registers as (name, size) pairs, held while the sizes are compared and
// added up: host code run by those operations cannot pull them away.
py::list registers_of(const py::dict& declaration_to_size) {
    return builtin(PyList_Type)(declaration_to_size.attr("items"_name)());
}

// A negative size would move the cursor back and hand the same qubits to two
// registers.
void refuse_negative_sizes(const py::list& registers) {
    py::int_ zero(0);
    for (py::handle entry : registers) {
        if (pyhost::is_true(pyhost::compare(entry[py::int_(1)], zero, Py_LT))) {
            pyhost::raise_value_error("Negative size for qubit register '" +
                                      std::string(py::str(entry[py::int_(0)])) + "'");
        }
    }
}

// Every named hardware qubit counts once, supported or not, beside the sum of
// the register sizes. Host integers throughout: sizes come from source text.
py::object required_qubits(const py::list& registers, const py::set& named) {
    py::object total = py::int_(py::len(named));
    for (py::handle entry : registers) {
        py::object size = entry[py::int_(1)];
        total = pyhost::checked(PyNumber_Add(total.ptr(), size.ptr()));
    }
    return total;
}

// The next `size` free qubits from `cursor` on, as a tuple; the cursor moves on.
py::tuple take_run(const py::list& free_qubits, py::object& cursor, py::handle size) {
    py::object end = pyhost::checked(PyNumber_Add(cursor.ptr(), size.ptr()));
    py::object slice = pyhost::checked(PySlice_New(cursor.ptr(), end.ptr(), nullptr));
    cursor = end;
    return py::tuple(free_qubits[slice]);
}

py::dict allocate(const Errors& errors, const py::dict& declaration_to_size, const py::set& named,
                  py::handle rigsheet) {
    py::list registers = registers_of(declaration_to_size);
    refuse_negative_sizes(registers);
    py::set pool(rigsheet.attr("coresites"_name).attr("keys"_name)());
    py::object required = required_qubits(registers, named);
    py::int_ supported(py::len(pool));
    if (pyhost::is_true(pyhost::compare(required, supported, Py_GT))) {
        pyhost::raise(errors.too_many_required(required, supported));
    }
    py::set unsupported = named - pool;
    if (!unsupported.empty()) pyhost::raise(errors.unsupported_qubits(unsupported));

    py::list free_qubits = builtin(PyList_Type)(pool - named);
    free_qubits.attr("sort"_name)();
    py::dict runs;
    py::object cursor = py::int_(0);
    for (py::handle entry : registers) {
        runs[entry[py::int_(0)]] = take_run(free_qubits, cursor, entry[py::int_(1)]);
    }
    return runs;
}

py::object define_allocation(py::module_& m, const Errors& errors) {
    pyhost::function(
        m, "_map_declared_qubits_to_explicit_qubits",
        [errors](py::object declaration_to_size, py::object explicitly_stated_coresites,
                 py::object rigsheet) -> py::object {
            py::dict sizes = pyhost::require_dict(declaration_to_size, "declaration_to_size");
            py::set named = pyhost::require_set(explicitly_stated_coresites,
                                                "explicitly_stated_coresites");
            return allocate(errors, sizes, named, rigsheet);
        },
        py::arg("declaration_to_size"), py::arg("explicitly_stated_coresites"),
        py::arg("rigsheet"));
    return m.attr("_map_declared_qubits_to_explicit_qubits"_name);
}

// --- rewriting ------------------------------------------------------------------------

struct Rewrite {
    AstClasses ast;
    py::object create_coresite;
    py::object extract_single_index;
    py::object bare_register;
};

// The run of the register that `identifier` names, or none.
py::object run_of(py::handle resolver, py::handle identifier) {
    return resolver.attr("_qubits_mapping"_name).attr("get"_name)(identifier.attr("name"_name));
}

// A bare register stands for its one qubit; a register of any other size must
// be indexed qubit by qubit, or an operation would silently act on one qubit.
py::object bare_operand(const Rewrite& rewrite, py::handle identifier, const py::tuple& run) {
    if (run.size() != 1) {
        pyhost::raise(rewrite.bare_register(identifier.attr("name"_name), py::int_(run.size())));
    }
    return rewrite.create_coresite(run[0]);
}

// `q[i]` with one literal index, written as an integer or under minus signs
// (`q[-1]`, whether or not folding ran): the qubit at that position of the
// run, counted from the end for a negative index. An index beyond either end
// is refused as an array's is, naming the register.
py::object indexed_operand(const Rewrite& rewrite, py::handle node, const py::tuple& run) {
    py::object indices = node.attr("indices"_name);
    pyhost::assert_that([&] { return py::len(indices) == 1; }, "Only 1-length indexing is allowed");
    py::object index = rewrite.extract_single_index(indices[py::int_(0)]);
    std::optional<py::object> literal = pyhost::literal_integer(index);
    pyhost::assert_that([&] { return literal.has_value(); }, "Only explicit qubit pointers are supported");
    // Without assertions (python -O), the index's own value, as the host reads it.
    py::object value = literal ? *literal : py::object(index.attr("value"_name));
    pyhost::require_literal_size(value);
    py::object name = node.attr("name"_name).attr("name"_name);
    py::object position = pyhost::position_in(value, py::int_(run.size()), name);
    return rewrite.create_coresite(run[position]);
}

py::object define_resolver(py::module_& m, const Rewrite& rewrite) {
    pyhost::ClassDef resolver =
        pyhost::walker(m, "_QubitsResolver", pyhost::Walk::Transformer, pyhost::Cases::Blocks);
    resolver.init(
        [](py::object self, py::object qubits_mapping) {
            pyhost::set_field(self, "_qubits_mapping",
                              pyhost::require_dict(qubits_mapping, "qubits_mapping"));
        },
        py::arg("qubits_mapping"));
    resolver.method(
        "visit_Identifier",
        [rewrite](py::object self, py::object node) -> py::object {
            py::object run = run_of(self, node);
            if (run.is_none()) return node;
            return bare_operand(rewrite, node, run);
        },
        py::arg("node"));
    resolver.method(
        "visit_IndexedIdentifier",
        [rewrite](py::object self, py::object node) -> py::object {
            py::object name = node.attr("name"_name);
            if (!py::isinstance(name, rewrite.ast.identifier)) return node;
            py::object run = run_of(self, name);
            if (run.is_none()) return node;
            return indexed_operand(rewrite, node, run);
        },
        py::arg("node"));
    resolver.method(
        "visit_QubitDeclaration", [](py::object, py::object) -> py::object { return py::none(); },
        py::arg("node"));
    // A gate's name is no operand: with `qubit[2] x; x x[0];` it would
    // otherwise be taken for the register, and refused as a bare one.
    resolver.method(
        "visit_QuantumGate",
        [](py::object self, py::object node) -> py::object {
            return pyhost::generic_visit_without(self, node, "name");
        },
        py::arg("node"));
    return resolver.finish();
}

// --- the step -------------------------------------------------------------------------

struct Phases {
    py::object collector;
    py::object allocate;
    py::object resolver;
};

// Collection, allocation, then the rewrite of the tree in place.
py::object place_qubits(const Phases& phases, py::handle rigsheet, py::handle root) {
    py::object collector = phases.collector();
    collector.attr("visit"_name)(root);
    py::object mapping = phases.allocate(collector.attr("declaration_to_size"_name),
                                         collector.attr("explicitly_stated_coresites"_name), rigsheet);
    return phases.resolver(mapping).attr("visit"_name)(root);
}

void define_seatplan(py::module_& m, const Phases& phases) {
    pyhost::ClassDef seatplan =
        pyhost::tree_step(m, "Seatplan", [phases](py::object self, py::object tree) {
            return place_qubits(phases, self.attr("_rigsheet"_name), tree);
        });
    py::object step = pyhost::step_classes().step;
    seatplan.init(
        [step](py::object self, py::object rigsheet) {
            step.attr("__init__"_name)(self);
            pyhost::set_field(self, "_rigsheet", rigsheet);
        },
        py::arg("rigsheet"));
    seatplan.finish();
}

}  // namespace

PYBIND11_MODULE(seatplan, m) {
    Errors errors = define_errors(m);
    AstClasses ast{pyhost::import_attr("openqasm3.ast", "Identifier"),
                   pyhost::import_attr("openqasm3.ast", "IntegerLiteral")};
    Rewrite rewrite{ast, pyhost::import_attr("orvane.configurations.coresite", "create_coresite"),
                    pyhost::import_attr("orvane.passes.code_generation.termloom",
                                        "extract_single_index"),
                    errors.bare_register};
    Phases phases{define_collector(m, ast, errors), define_allocation(m, errors),
                  define_resolver(m, rewrite)};
    define_seatplan(m, phases);
}
