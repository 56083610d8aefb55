// Operation keys: which operation a hardware description entry stands for
// (name, number of classical parameters, the hardware qubits it accepts), the
// qubit-list patterns they carry, and the grammar that reads a key from text
// such as "rz(theta) q;" or "cx $0, q;".
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>

#include "pyhost/pyhost.hpp"
#include "pyhost/source_text.hpp"

namespace py = pybind11;

namespace {

// An attribute name as one interned string, made at its first use: a lookup
// by it neither builds a new string nor misses the host's attribute cache.
template <size_t N>
struct NameText {
    constexpr NameText(const char (&text)[N]) { std::copy_n(text, N, chars); }
    char chars[N];
};

template <NameText Text>
py::handle operator""_name() {
    static PyObject* const name = pyhost::checked(PyUnicode_InternFromString(Text.chars)).release().ptr();
    return name;
}

}  // namespace

namespace {

constexpr const char* kCoresiteModule = "orvane.configurations.coresite";

py::object abc_base() { return pyhost::import_attr("abc", "ABC"); }

// ---------------------------------------------------------------- patterns

py::object define_qubits_pattern(py::module_& m) {
    pyhost::ClassDef pattern(m, "QubitsPattern", py::make_tuple(abc_base()));
    pattern.abstract_method("matches", [](py::object, py::object) {}, py::arg("other"));
    pattern.abstract_method("get_parametric_qubits", [](py::object, py::object) {},
                            py::arg("qubits"));
    return pattern.finish();
}

// One single-qubit pattern per position; the positions that accept any qubit
// are the parametric ones, whose qubits go to the operation callable.
py::object define_regular_qubits_pattern(py::module_& m, const py::object& base) {
    py::object any_qubit = pyhost::import_attr(kCoresiteModule, "AllQubitsValues");
    pyhost::ClassDef regular(m, "RegularQubitsPattern", py::make_tuple(base));
    regular.init(
        [](py::object self, py::object pattern) {
            pyhost::set_field(self, "_pattern", pyhost::require_tuple(pattern, "pattern"));
        },
        py::arg("pattern"));
    regular.method("__len__", [](py::object self) { return py::len(self.attr("_pattern"_name)); });
    regular.method("__repr__", [](py::object self) -> py::object {
        return py::str("RegularQubitsPattern(") + py::repr(self.attr("_pattern"_name)) + py::str(")");
    });
    regular.method(
        "matches",
        [](py::object self, py::object other) {
            // Lengths first (the pattern's, then the call's): a call of another
            // length is refused without asking any position.
            size_t positions = py::len(self);
            if (positions != py::len(other)) return false;
            py::object pattern = self.attr("_pattern"_name);
            auto position = pattern.begin();
            for (auto qubit = other.begin(); qubit != other.end() && position != pattern.end();
                 ++qubit, ++position) {
                if (!pyhost::is_true(position->attr("matches"_name)(*qubit))) return false;
            }
            return true;
        },
        py::arg("other"));
    regular.property("number_of_parametric_qubits", [any_qubit](py::object self) {
        size_t count = 0;
        for (py::handle position : self.attr("_pattern"_name)) {
            if (py::isinstance(position, any_qubit)) ++count;
        }
        return count;
    });
    regular.method(
        "get_parametric_qubits",
        [any_qubit](py::object self, py::object qubits) -> py::object {
            pyhost::assert_that([&] {
                size_t given = py::len(qubits);  // read first, as the key's own length is
                return given == py::len(self);
            });
            // Paired like zip(): with assertions off, the shorter side ends the walk.
            py::object pattern = self.attr("_pattern"_name);
            py::list parametric;
            auto position = pattern.begin();
            for (auto qubit = qubits.begin(); qubit != qubits.end() && position != pattern.end();
                 ++qubit, ++position) {
                if (py::isinstance(*position, any_qubit)) parametric.append(*qubit);
            }
            return py::tuple(parametric);
        },
        py::arg("qubits"));
    return regular.finish();
}

// Any number of any qubits, all of them parametric.
py::object define_varying_qubits(py::module_& m, const py::object& base) {
    pyhost::ClassDef varying(m, "VaryingQubits", py::make_tuple(base));
    varying.method("matches", [](py::object, py::object) { return true; }, py::arg("other"));
    varying.method(
        "get_parametric_qubits", [](py::object, py::object qubits) { return qubits; },
        py::arg("qubits"));
    return varying.finish();
}

// ---------------------------------------------------------------- candidate

// One operation call as code generation sees it, to be looked up among keys.
void define_operation_candidate(py::module_& m) {
    pyhost::ClassDef candidate(m, "OperationCandidate");
    candidate.init(
        [](py::object self, py::object name, py::object number_of_params, py::object qubits) {
            py::str checked_name = pyhost::require_str(name, "name");
            py::int_ count = pyhost::to_integer(number_of_params, "number_of_params");
            pyhost::set_field(self, "name", checked_name);
            pyhost::set_field(self, "number_of_params", count);
            pyhost::set_field(self, "qubits", qubits);
        },
        py::arg("name"), py::arg("number_of_params") = 0, py::arg("qubits") = py::tuple());
    // Readable in "Not found relevant operation for ..." messages.
    candidate.method("__repr__", [](py::object self) -> py::object {
        return py::str("OperationCandidate(name={}, number_of_params={}, qubits={})")
            .format(self.attr("name"_name), self.attr("number_of_params"_name), self.attr("qubits"_name));
    });
    candidate.finish();
}

// ---------------------------------------------------------------- key

struct PatternClasses {
    py::object regular;
    py::object varying;
    py::object exact_qubit;
    py::object any_qubit;
};

// A count of positions; zero or below gives none.
Py_ssize_t position_count(const py::int_& count) {
    if (PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_LE) == 1) return 0;
    Py_ssize_t positions = PyLong_AsSsize_t(count.ptr());
    if (positions == -1 && PyErr_Occurred()) throw py::error_already_set();
    return positions;
}

// The pattern a key is built with: a count of parametric qubits gives that
// many any-qubit positions, a tuple of indices gives exact positions, and a
// pattern object is kept as it is.
py::object key_pattern(const PatternClasses& classes, py::object qubits_pattern,
                       py::object number_of_parametric_qubits) {
    if (!number_of_parametric_qubits.is_none()) {
        py::int_ count =
            pyhost::to_integer(number_of_parametric_qubits, "number_of_parametric_qubits");
        if (pyhost::assertions_enabled()) {
            pyhost::check_assert(
                pyhost::equal(qubits_pattern, py::tuple()),
                "One cannot insert bot exact pattern and number of parametric qubits");
        }
        // Allocated through the host, so that a count too large to hold is its MemoryError.
        auto any_positions = py::reinterpret_steal<py::tuple>(
            pyhost::checked(PyTuple_New(position_count(count))).release());
        for (size_t i = 0; i < any_positions.size(); ++i) {
            PyTuple_SET_ITEM(any_positions.ptr(), i, classes.any_qubit().release().ptr());
        }
        qubits_pattern = classes.regular(any_positions);
    }
    if (py::isinstance<py::tuple>(qubits_pattern)) {
        py::list exact_positions;
        for (py::handle index : qubits_pattern) exact_positions.append(classes.exact_qubit(index));
        qubits_pattern = classes.regular(py::tuple(exact_positions));
    }
    return qubits_pattern;
}

void define_callmark_core(pyhost::ClassDef& key, const PatternClasses& classes) {
    key.init(
        [classes](py::object self, py::object name, py::object number_of_params,
                  py::object qubits_pattern, py::object number_of_parametric_qubits) {
            py::str checked_name = pyhost::require_str(name, "name");
            py::int_ count = pyhost::to_integer(number_of_params, "number_of_params");
            py::object pattern = key_pattern(classes, qubits_pattern, number_of_parametric_qubits);
            pyhost::set_field(self, "name", checked_name);
            pyhost::set_field(self, "number_of_params", count);
            pyhost::set_field(self, "qubits_pattern", pattern);
        },
        py::arg("name"), py::arg("number_of_params") = 0, py::arg("qubits_pattern") = py::tuple(),
        py::arg("number_of_parametric_qubits") = py::none());
    key.method("__repr__", [](py::object self) -> py::object {
        return py::str("Callmark(name={}, number_of_params={}, qubits_pattern={})")
            .format(self.attr("name"_name), self.attr("number_of_params"_name), self.attr("qubits_pattern"_name));
    });
    key.method(
        "matches",
        [](py::object self, py::object other) {
            // All three are asked before the answer is formed.
            bool name_cond = pyhost::equal(self.attr("name"_name), other.attr("name"_name));
            bool params_cond = pyhost::equal(self.attr("number_of_params"_name), other.attr("number_of_params"_name));
            bool qubits_cond =
                pyhost::is_true(self.attr("qubits_pattern"_name).attr("matches"_name)(other.attr("qubits"_name)));
            return name_cond && params_cond && qubits_cond;
        },
        py::arg("other"));
}

// ---------------------------------------------------------------- key-string grammar

struct GrammarNodes {
    py::object identifier;
    py::object quantum_gate;
    py::object measurement;
    py::object reset;
    py::object delay;
};

GrammarNodes grammar_nodes() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return {ast.attr("Identifier"_name), ast.attr("QuantumGate"_name),
            ast.attr("QuantumMeasurementStatement"_name), ast.attr("QuantumReset"_name),
            ast.attr("DelayInstruction"_name)};
}

// A key of `cls` from a name, a parameter count and qubit patterns in operand order.
py::object regular_key(py::handle cls, const PatternClasses& classes, py::object name,
                       size_t number_of_params, py::tuple patterns) {
    return cls(name, py::arg("number_of_params") = number_of_params,
               py::arg("qubits_pattern") = classes.regular(patterns));
}

py::tuple operand_patterns(py::handle cls, py::handle operands) {
    py::object single = cls.attr("_create_single_qubit_pattern"_name);
    py::list patterns;
    for (py::handle operand : operands) patterns.append(single(operand));
    return py::tuple(patterns);
}

// A key without parameters on the one operand `qubit`.
py::object single_qubit_key(py::handle cls, const PatternClasses& classes, const char* name,
                            py::handle qubit) {
    py::tuple patterns = py::make_tuple(cls.attr("_create_single_qubit_pattern"_name)(qubit));
    return regular_key(cls, classes, py::str(name), 0, patterns);
}

void define_statement_creators(pyhost::ClassDef& key, const PatternClasses& classes) {
    key.class_method(
        "create_from_quantum_gate_call",
        [classes](py::object cls, py::object declaration) -> py::object {
            py::tuple patterns = operand_patterns(cls, declaration.attr("qubits"_name));
            py::object name = declaration.attr("name"_name).attr("name"_name);
            size_t count = py::len(declaration.attr("arguments"_name));
            return regular_key(cls, classes, name, count, patterns);
        },
        py::arg("cls"), py::arg("declaration"));
    key.class_method(
        "create_from_measurement",
        [classes](py::object cls, py::object declaration) -> py::object {
            return single_qubit_key(cls, classes, "measure",
                                    declaration.attr("measure"_name).attr("qubit"_name));
        },
        py::arg("cls"), py::arg("declaration"));
    key.class_method(
        "create_from_quantum_reset",
        [classes](py::object cls, py::object declaration) -> py::object {
            return single_qubit_key(cls, classes, "reset", declaration.attr("qubits"_name));
        },
        py::arg("cls"), py::arg("declaration"));
    key.class_method(
        "create_from_delay",
        [classes](py::object cls, py::object declaration) -> py::object {
            py::tuple patterns = operand_patterns(cls, declaration.attr("qubits"_name));
            return regular_key(cls, classes, py::str("delay"), 1, patterns);
        },
        py::arg("cls"), py::arg("declaration"));
}

// An operand is a plain name (any qubit) or "$" and an index (that qubit).
void define_single_qubit_pattern(pyhost::ClassDef& key, const PatternClasses& classes,
                                 const GrammarNodes& nodes) {
    py::object transformer_class =
        pyhost::import_attr("orvane.passes.parsing.sitelinker", "CoresitesTransformer");
    py::object coresite = pyhost::import_attr(kCoresiteModule, "Coresite");
    py::object identifier = nodes.identifier;
    key.static_method(
        "_create_single_qubit_pattern",
        [classes, transformer_class, coresite, identifier](py::object qubit) -> py::object {
            if (!py::isinstance(qubit, identifier)) {
                pyhost::raise_value_error(
                    "Qubit should be of type identifier - explicit ('$0') of implicit (a name).");
            }
            py::object operand = transformer_class().attr("visit_Identifier"_name)(qubit);
            if (!py::isinstance(operand, coresite)) return classes.any_qubit();
            return classes.exact_qubit(operand.attr("index"_name));
        },
        py::arg("qubit"));
}

// The comparison is exact: case-sensitive, nothing trimmed.
bool is_word(const py::str& text, const char* word) {
    return PyUnicode_CompareWithASCIIString(text.ptr(), word) == 0;
}

// The bare words key their operation for any number of any qubits.
py::object bare_word_key(py::handle cls, const PatternClasses& classes, const py::str& text) {
    auto varying_key = [&](int number_of_params) -> py::object {
        return cls(text, py::arg("number_of_params") = number_of_params,
                   py::arg("qubits_pattern") = classes.varying());
    };
    if (is_word(text, "reset") || is_word(text, "barrier")) return varying_key(0);
    if (is_word(text, "gphase") || is_word(text, "delay")) return varying_key(1);
    return py::none();
}

py::object key_from_statement(py::handle cls, const GrammarNodes& nodes, py::handle statement) {
    // Tested in this order; a subclass of a statement class counts.
    const std::pair<py::handle, const char*> creators[] = {
        {nodes.quantum_gate, "create_from_quantum_gate_call"},
        {nodes.measurement, "create_from_measurement"},
        {nodes.reset, "create_from_quantum_reset"},
        {nodes.delay, "create_from_delay"},
    };
    for (const auto& [node_class, creator] : creators) {
        if (py::isinstance(statement, node_class)) return cls.attr(creator)(statement);
    }
    std::string cls_name = py::str(cls.attr("__name__"_name));
    pyhost::raise_not_implemented("Creation of " + cls_name + " is not implemented for " +
                                  std::string(py::str(statement)));
}

void define_create_from_string(pyhost::ClassDef& key, const PatternClasses& classes,
                               const GrammarNodes& nodes) {
    py::object parse = pyhost::import_attr("openqasm3.parser", "parse");
    key.class_method(
        "create_from_string",
        [classes, nodes, parse](py::object cls, py::object s) -> py::object {
            py::str text = pyhost::require_str(s, "s");
            py::object bare = bare_word_key(cls, classes, text);
            if (!bare.is_none()) return bare;
            // A text of blanks and comments is an empty program, which holds no
            // statement; the parser fails with an AttributeError while building
            // the tree of an empty program, so such a text is not handed to it.
            py::object statements = pyhost::holds_no_token(text)
                                         ? py::list()
                                         : py::object(parse(text).attr("statements"_name));
            pyhost::check_assert(py::len(statements) == 1, "Definition should have one statement");
            return key_from_statement(cls, nodes, statements[py::int_(0)]);
        },
        py::arg("cls"), py::arg("s"));
}

void define_key_queries(pyhost::ClassDef& key, const PatternClasses& classes) {
    key.property("is_varying_number_of_qubits", [classes](py::object self) {
        return py::isinstance(self.attr("qubits_pattern"_name), classes.varying);
    });
    key.property("number_of_parametric_qubits", [classes](py::object self) -> py::object {
        py::object pattern = self.attr("qubits_pattern"_name);
        if (!py::isinstance(pattern, classes.regular)) {
            pyhost::raise_value_error("Varying number of qubits has no parameters");
        }
        return pattern.attr("number_of_parametric_qubits"_name);
    });
    key.method(
        "get_parametric_qubits",
        [](py::object self, py::object qubits) -> py::object {
            return self.attr("qubits_pattern"_name).attr("get_parametric_qubits"_name)(qubits);
        },
        py::arg("qubits"));
}

void define_callmark(py::module_& m, const PatternClasses& classes) {
    GrammarNodes nodes = grammar_nodes();
    pyhost::ClassDef key(m, "Callmark");
    define_callmark_core(key, classes);
    define_statement_creators(key, classes);
    define_single_qubit_pattern(key, classes, nodes);
    define_create_from_string(key, classes, nodes);
    define_key_queries(key, classes);
    key.finish();
}

void define_type_names(py::module_& m) {
    py::object index = pyhost::import_attr(kCoresiteModule, "CoresiteIndex");
    m.attr("QubitsInput"_name) =
        pyhost::import_attr("typing", "Tuple")[py::make_tuple(index, py::ellipsis())];
}

}  // namespace

PYBIND11_MODULE(callmark, m) {
    define_type_names(m);
    py::object qubits_pattern = define_qubits_pattern(m);
    PatternClasses classes{define_regular_qubits_pattern(m, qubits_pattern),
                           define_varying_qubits(m, qubits_pattern),
                           pyhost::import_attr(kCoresiteModule, "ExactQubitPattern"),
                           pyhost::import_attr(kCoresiteModule, "AllQubitsValues")};
    define_operation_candidate(m);
    define_callmark(m, classes);
}
