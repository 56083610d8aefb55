// Validation steps of the parsing pass.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------
// Source and version: an empty source text is refused before it is parsed;
// the version of the parsed program must be one of a given list.

struct Bases {
    py::object step;
    py::object validation;
    py::object validation_exception;
    py::object textual_program;
    py::object openqasm_program;
};

Bases load_bases() {
    return Bases{pyhost::import_attr("orvane.passes.stagework", "Step"),
                 pyhost::import_attr("orvane.passes.stagework", "Validation"),
                 pyhost::import_attr("orvane.passes.stagework", "ValidationException"),
                 pyhost::import_attr("orvane.programs", "TextualProgram"),
                 pyhost::import_attr("orvane.programs", "OpenQasmProgram")};
}

// Only the empty text is refused: a blank text goes on to the parser.
void define_non_empty_source_validation(py::module_& m, const Bases& bases) {
    pyhost::ClassDef error(m, "EmptySourceException", py::make_tuple(bases.validation_exception));
    error.method("__str__",
                 [](py::object) -> py::object { return py::str("Empty source code provided"); });
    py::object empty_source = error.finish();

    pyhost::ClassDef step(m, "NonEmptySourceValidation", py::make_tuple(bases.validation));
    step.method(
        "__call__",
        [textual_program = bases.textual_program, empty_source](py::object,
                                                                py::object program) -> py::object {
            pyhost::check_assert(py::isinstance(program, textual_program));
            if (py::len(program.attr("source_code")) == 0) pyhost::raise(empty_source());
            return program;
        },
        py::arg("program"));
    step.finish();
}

py::object define_unsupported_version_error(py::module_& m, const Bases& bases) {
    pyhost::ClassDef error(m, "UnsupportedOpenQASMVersionException",
                           py::make_tuple(bases.validation_exception));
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
            step_class.attr("__init__")(self);
            pyhost::set_field(self, "supported_versions", versions);
        },
        py::arg("supported_versions"));
    step.method(
        "__call__",
        [openqasm_program = bases.openqasm_program, unsupported](py::object self,
                                                                 py::object program) -> py::object {
            pyhost::check_assert(py::isinstance(program, openqasm_program));
            py::object version = program.attr("ast").attr("version");
            py::object supported = self.attr("supported_versions");
            int found = PySequence_Contains(supported.ptr(), version.ptr());
            if (found < 0) throw py::error_already_set();
            if (found == 0) pyhost::raise(unsupported(version, supported));
            return program;
        },
        py::arg("program"));
    step.finish();
}

void define_source_and_version(py::module_& m) {
    Bases bases = load_bases();
    define_non_empty_source_validation(m, bases);
    define_version_validation(m, bases);
}

}  // namespace

PYBIND11_MODULE(validators, m) {
    define_source_and_version(m);
}
