// The package of the code-resolving pass and its steps.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// The pass that takes a parsed program to one without gate definitions,
// constant declarations or compound assignments, with expressions over
// literals folded. Gates are inlined before constants are resolved, so that a
// formal named like a constant is bound to the call's argument first; folding
// comes last, when constants have become their expressions.
void define_code_resolving_pass(py::module_& m) {
    py::object stagework = pyhost::import_attr("orvane.passes.stagework", "Stagework");
    py::object unfurler = pyhost::import_attr("orvane.passes.code_resolving.unfurler", "Unfurler");
    py::object solidifier =
        pyhost::import_attr("orvane.passes.code_resolving.solidifier", "Solidifier");
    py::object storetidy =
        pyhost::import_attr("orvane.passes.code_resolving.storetidy", "ClassicalStoretidy");
    py::object foldwork = pyhost::import_attr("orvane.passes.code_resolving.foldwork", "Foldwork");
    pyhost::ClassDef pass(m, "CodeResolvingPass", py::make_tuple(stagework));
    pass.doc("The second pass: inlines the program's gate definitions into their calls\n"
             "(built_in_gates, the operations of the hardware description, stay calls),\n"
             "replaces constants by their values, rewrites compound assignments as plain\n"
             "ones and folds expressions over literals (Foldwork, its one optimization).");
    pass.init(
        [=](py::object self, py::object runcharter, py::object built_in_gates) {
            py::tuple steps =
                py::make_tuple(unfurler(built_in_gates), solidifier(), storetidy(), foldwork());
            stagework.attr("__init__")(self, steps, runcharter);
        },
        py::arg("runcharter"), py::arg("built_in_gates"));
    pass.finish();
}

}  // namespace

PYBIND11_MODULE(code_resolving, m) {
    pyhost::make_package(m);
    define_code_resolving_pass(m);
}
