// The package of the parsing pass and its steps. `ParsingPass` turns the
// source text of a compilation into a validated, normalized syntax tree.
//
// The order of its steps, within the orders the data force:
// - the version is checked as written, before normalization relabels it;
// - the allow-list check runs before the referencing check, so a function call
//   is reported as a disallowed node rather than as an undeclared name;
// - the referencing check runs before normalization, so a declaration whose
//   initializer reads the name being declared (`int x = x;`) is refused.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// The step classes of the pass, loaded with the package.
struct ParsingSteps {
    py::object non_empty_source;
    py::object treewright;
    py::object splicer;
    py::object version;
    py::object sitelinker;
    py::object node_types;
    py::object referencing;
    py::object tidyframe;
    py::object permitlist;
};

ParsingSteps load_step_classes() {
    const char* validators = "orvane.passes.parsing.validators";
    return ParsingSteps{
        pyhost::import_attr(validators, "NonEmptySourceValidation"),
        pyhost::import_attr("orvane.passes.parsing.treewright", "Treewright"),
        pyhost::import_attr("orvane.passes.parsing.splicer", "Splicer"),
        pyhost::import_attr(validators, "VersionValidation"),
        pyhost::import_attr("orvane.passes.parsing.sitelinker", "Sitelinker"),
        pyhost::import_attr("orvane.passes.traitscreen", "AllowedNodeTypesValidator"),
        pyhost::import_attr(validators, "ReferencingValidation"),
        pyhost::import_attr("orvane.passes.parsing.tidyframe", "Tidyframe"),
        pyhost::import_attr("orvane.passes.permitlist", "INITIALLY_PERMITLIST"),
    };
}

// The accepted version texts, compared as written; a program without a
// version line is accepted. A fresh list for every pass.
py::list supported_versions() { return py::list(py::make_tuple("3", "3.0", "3.1", py::none())); }

py::tuple parsing_steps(const ParsingSteps& steps, py::handle runcharter) {
    return py::make_tuple(steps.non_empty_source(), steps.treewright(),
                          steps.splicer(runcharter.attr("max_inclusion_depth")),
                          steps.version(supported_versions()), steps.sitelinker(),
                          steps.node_types(steps.permitlist), steps.referencing(),
                          steps.tidyframe());
}

void define_parsing_pass(py::module_& m) {
    py::object stagework = pyhost::import_attr("orvane.passes.stagework", "Stagework");
    pyhost::ClassDef pass(m, "ParsingPass", py::make_tuple(stagework));
    pass.doc("The first pass: parses the source text, splices included files in and checks\n"
             "the program: not empty, version 3, 3.0, 3.1 or none, only supported\n"
             "constructs, every name declared once and before use. Its validations:\n"
             "NonEmptySourceValidation, VersionValidation, AllowedNodeTypesValidator,\n"
             "ReferencingValidation. Takes a TextualProgram, returns an OpenQasmProgram.");
    pass.init(
        [stagework, steps = load_step_classes()](py::object self, py::object runcharter) {
            stagework.attr("__init__")(self, parsing_steps(steps, runcharter), runcharter);
        },
        py::arg("runcharter"));
    pass.finish();
}

}  // namespace

PYBIND11_MODULE(parsing, m) {
    pyhost::make_package(m);
    define_parsing_pass(m);
}
