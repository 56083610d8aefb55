// Declaration splitting in the generation pass: every classical declaration
// with an initial value becomes the bare declaration followed by the
// assignment or measurement of that value, so that the declaration resolving
// step after it meets bare declarations only.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// The declaration splitter, walking case blocks of switch statements too: a
// declaration there is split, and so resolved and declared, like one in any
// other block.
py::object define_case_entering_splitter(py::module_& m) {
    py::object splitter =
        pyhost::import_attr("orvane.passes.seedsplitter", "ClassicalDeclarationSeedsplitter");
    return pyhost::walker(m, "_CaseEnteringSeedsplitter", pyhost::Walk::Transformer,
                          pyhost::Cases::Blocks, py::make_tuple(splitter))
        .finish();
}

void define_slatetidy(py::module_& m, const py::object& splitter) {
    py::object openqasm_program = pyhost::import_attr("orvane.programs", "OpenQasmProgram");
    py::object program_node = pyhost::import_attr("openqasm3.ast", "Program");
    pyhost::ClassDef slatetidy(m, "Slatetidy",
                               py::make_tuple(pyhost::import_attr("orvane.passes.stagework", "Step")));
    slatetidy.method(
        "__call__",
        [splitter, openqasm_program, program_node](py::object, py::object program) -> py::object {
            pyhost::check_assert(py::isinstance(program, openqasm_program));
            py::object root = splitter().attr("visit")(program.attr("ast"));
            pyhost::check_assert(py::isinstance(root, program_node));
            return openqasm_program(py::arg("ast") = root);
        },
        py::arg("program"));
    slatetidy.finish();
}

}  // namespace

PYBIND11_MODULE(slatetidy, m) { define_slatetidy(m, define_case_entering_splitter(m)); }
