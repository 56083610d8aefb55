// Validation steps of the parsing pass.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// ---------------------------------------------------------------------------
// Source and version: an empty source text is refused before it is parsed;
// the version of the parsed program must be one of a given list.

using Bases = pyhost::StepClasses;

// Only the empty text is refused: a blank text goes on to the parser.
void define_non_empty_source_validation(py::module_& m, const Bases& bases) {
    py::object empty_source = pyhost::error_class(m, "EmptySourceException",
                                                  bases.validation_exception, {},
                                                  "Empty source code provided");
    pyhost::set_doc(empty_source, "The source text given to compile is empty.");

    pyhost::ClassDef step(m, "NonEmptySourceValidation", py::make_tuple(bases.validation));
    step.method(
        "__call__",
        [textual_program = bases.textual_program, empty_source](py::object,
                                                                py::object program) -> py::object {
            pyhost::check_assert(py::isinstance(program, textual_program));
            if (py::len(program.attr("source_code"_name)) == 0) pyhost::raise(empty_source());
            return program;
        },
        py::arg("program"));
    step.finish();
}

py::object define_unsupported_version_error(py::module_& m, const Bases& bases) {
    pyhost::ClassDef error(m, "UnsupportedOpenQASMVersionException",
                           py::make_tuple(bases.validation_exception));
    error.doc("The program's version line names a version other than 3, 3.0 or 3.1.");
    error.init(
        [](py::object self, py::object version, py::object supported_versions) {
            if (!version.is_none()) pyhost::require_str(version, "version");
            pyhost::require_list(supported_versions, "supported_versions");
            pyhost::set_field(self, "version", version);
            pyhost::set_field(self, "supported_versions", supported_versions);
        },
        py::arg("version"), py::arg("supported_versions"));
    error.text_from_fields("Program version, {!s}, is not supported. Supported versions - {!r}.",
                           {"version", "supported_versions"});
    return error.finish();
}

// The version is compared as written, against the very list the step was given.
void define_version_validation(py::module_& m, const Bases& bases) {
    py::object unsupported = define_unsupported_version_error(m, bases);
    pyhost::ClassDef step(m, "VersionValidation", py::make_tuple(bases.validation));
    step.init(
        [step_class = bases.step](py::object self, py::object supported_versions) {
            py::list versions = pyhost::require_list(supported_versions, "supported_versions");
            step_class.attr("__init__"_name)(self);
            pyhost::set_field(self, "supported_versions", versions);
        },
        py::arg("supported_versions"));
    pyhost::check_call(step, [unsupported](py::object self, py::object tree) {
        py::object version = tree.attr("version"_name);
        py::object supported = self.attr("supported_versions"_name);
        int found = PySequence_Contains(supported.ptr(), version.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 0) pyhost::raise(unsupported(version, supported));
    });
    step.finish();
}

void define_source_and_version(py::module_& m) {
    Bases bases = pyhost::step_classes();
    define_non_empty_source_validation(m, bases);
    define_version_validation(m, bases);
}

// ---------------------------------------------------------------------------
// Referencing: every name is declared before it is used and declared once.
// One flat set of names for the whole program, starting from the predefined
// constants; a declared name stays declared for the rest of the walk.

struct ReferencingErrors {
    py::object redeclaration;
    py::object unresolvable;
};

ReferencingErrors define_referencing_errors(py::module_& m, const Bases& bases) {
    py::object referencing =
        pyhost::error_class(m, "ReferencingException", bases.validation_exception,
                            {{"node"}, {"name", pyhost::builtin(PyUnicode_Type)}});
    pyhost::set_doc(referencing,
                    "A name is declared twice or used undeclared; node and name tell where.");
    ReferencingErrors errors;
    errors.redeclaration =
        pyhost::error_class(m, "RedeclarationException", referencing, {},
                            "The name \"{}\" already exists and cannot be redeclared.", {"name"});
    errors.unresolvable =
        pyhost::error_class(m, "UnresolvableIdentifierException", referencing, {},
                            "The identifier \"{}\" is used without declaration.", {"name"});
    return errors;
}

py::object existing_names(py::handle validator) { return validator.attr("_existing_names"_name); }

bool is_declared(py::handle validator, py::handle name) {
    int found = PySequence_Contains(existing_names(validator).ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void declare(py::handle validator, py::handle name) {
    existing_names(validator).attr("add"_name)(name);
}

void refuse_redeclaration(const ReferencingErrors& errors, py::handle validator, py::handle node,
                          py::handle name) {
    if (is_declared(validator, name)) pyhost::raise(errors.redeclaration(node, name));
}

// A field value as the generic walk takes it: a node is visited, the node
// items of a list are visited, anything else is passed over. A list is read
// live through its iterator, each item held while it is visited, so a handler
// that changes the list meets what Python's loop would.
void visit_value(py::handle validator, py::handle value, py::handle node_class) {
    if (py::isinstance<py::list>(value)) {
        for (py::handle item : py::iter(value)) {
            if (py::isinstance(item, node_class)) pyhost::visit(validator, item);
        }
    } else if (py::isinstance(value, node_class)) {
        pyhost::visit(validator, value);
    }
}

void visit_each(py::handle validator, py::handle nodes) {
    for (py::handle node : nodes) pyhost::visit(validator, node);
}

// The declaring identifier is the field value that equals it and stands at
// the same place in the source (both without a place counts as the same).
bool is_declaring_identifier(py::handle value, py::handle identifier) {
    return pyhost::equal(value, identifier) &&
           pyhost::equal(value.attr("span"_name), identifier.attr("span"_name));
}

void visit_declaration_children(py::handle validator, py::handle node, py::handle identifier,
                                py::handle node_class) {
    py::list values(node.attr("__dict__"_name).attr("values"_name)());
    for (py::handle value : values) {
        if (is_declaring_identifier(value, identifier)) continue;
        visit_value(validator, value, node_class);
    }
}

// The rule of every declaration: refuse a name that exists, walk the
// declaration's type and initial value while the name is not yet declared,
// then declare it.
void visit_declaration(const ReferencingErrors& errors, py::handle node_class, py::handle validator,
                       py::handle node, py::handle identifier, bool visit_children) {
    py::object name = identifier.attr("name"_name);
    refuse_redeclaration(errors, validator, node, name);
    if (visit_children) visit_declaration_children(validator, node, identifier, node_class);
    declare(validator, name);
}

// A loop variable is declared for the loop body and stays declared after it;
// "_" is never recorded, so any number of loops may use it.
void visit_for_in_loop(const ReferencingErrors& errors, py::handle validator, py::handle node) {
    py::object name = node.attr("identifier"_name).attr("name"_name);
    refuse_redeclaration(errors, validator, node, name);
    pyhost::visit(validator, node.attr("set_declaration"_name));
    if (!pyhost::equal(name, py::str("_"))) declare(validator, name);
    pyhost::visit(validator, node.attr("type"_name));
    visit_each(validator, node.attr("block"_name));
}

// A gate call needs no declaration of the gate: its name and modifiers are
// not walked, its arguments, qubits and duration are.
void visit_gate_call(py::handle validator, py::handle node) {
    visit_each(validator, node.attr("arguments"_name));
    visit_each(validator, node.attr("qubits"_name));
    py::object duration = node.attr("duration"_name);
    if (!duration.is_none()) pyhost::visit(validator, duration);
}

void visit_switch(py::handle validator, py::handle node) {
    pyhost::visit(validator, node.attr("target"_name));
    for (py::handle entry : node.attr("cases"_name)) {
        std::vector<py::object> labels_and_block = pyhost::unpack(entry, 2);
        visit_each(validator, labels_and_block[0]);
        pyhost::visit(validator, labels_and_block[1]);
    }
    py::object default_block = node.attr("default"_name);
    if (!default_block.is_none()) pyhost::visit(validator, default_block);
}

// A declaration handler: the shared rule, looked up on the instance, with the
// identifier held in `field`.
void add_declaration_handler(pyhost::ClassDef& validator, const char* handler, const char* field,
                             bool visit_children) {
    validator.method(
        handler,
        [field, visit_children](py::object self, py::object node) {
            self.attr("_visit_declaration"_name)(node, node.attr(field), visit_children);
        },
        py::arg("node"));
}

py::object define_referencing_validator(py::module_& m, const ReferencingErrors& errors) {
    pyhost::ClassDef validator = pyhost::walker(m, "ReferencingValidator", pyhost::Walk::Visitor);
    validator.init(
        [](py::object self, py::object names) {
            pyhost::set_field(self, "_existing_names", pyhost::require_set(names, "existing_names"));
        },
        py::arg("existing_names"));
    py::object node_class = pyhost::import_attr("openqasm3.ast", "QASMNode");
    validator.method(
        "_visit_declaration",
        [errors, node_class](py::object self, py::object node, py::object node_identifier,
                             py::object visit_children) {
            visit_declaration(errors, node_class, self, node, node_identifier,
                              pyhost::is_true(visit_children));
        },
        py::arg("node"), py::arg("node_identifier"), py::arg("visit_children") = true);
    add_declaration_handler(validator, "visit_ClassicalDeclaration", "identifier", true);
    add_declaration_handler(validator, "visit_IODeclaration", "identifier", true);
    add_declaration_handler(validator, "visit_ConstantDeclaration", "identifier", true);
    add_declaration_handler(validator, "visit_QubitDeclaration", "qubit", true);
    add_declaration_handler(validator, "visit_QuantumGateDefinition", "name", false);
    add_declaration_handler(validator, "visit_ExternDeclaration", "name", false);
    add_declaration_handler(validator, "visit_SubroutineDefinition", "name", false);
    validator.method(
        "visit_ForInLoop",
        [errors](py::object self, py::object node) { visit_for_in_loop(errors, self, node); },
        py::arg("node"));
    validator.method(
        "visit_QuantumGate", [](py::object self, py::object node) { visit_gate_call(self, node); },
        py::arg("node"));
    validator.method(
        "visit_Identifier",
        [unresolvable = errors.unresolvable](py::object self, py::object node) {
            py::object name = node.attr("name"_name);
            if (!is_declared(self, name)) pyhost::raise(unresolvable(node, name));
        },
        py::arg("node"));
    validator.method(
        "visit_SwitchStatement", [](py::object self, py::object node) { visit_switch(self, node); },
        py::arg("node"));
    return validator.finish();
}

// The step: a new name set from the predefined constants for every program.
void define_referencing_validation(py::module_& m, const Bases& bases, py::object validator_class) {
    py::object constants = pyhost::import_attr("orvane.passes.constants", "CONSTANTS");
    pyhost::ClassDef step(m, "ReferencingValidation", py::make_tuple(bases.validation));
    pyhost::check_call(step, [validator_class = std::move(validator_class),
                              constants](py::object, py::object tree) {
        py::object names = pyhost::checked(PySet_New(constants.ptr()));
        pyhost::visit(validator_class(names), tree);
    });
    step.finish();
}

void define_referencing(py::module_& m) {
    Bases bases = pyhost::step_classes();
    ReferencingErrors errors = define_referencing_errors(m, bases);
    define_referencing_validation(m, bases, define_referencing_validator(m, errors));
}

}  // namespace

PYBIND11_MODULE(validators, m) {
    define_source_and_version(m);
    define_referencing(m);
}
