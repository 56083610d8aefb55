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
    py::object program_node = pyhost::import_attr("openqasm3.ast", "Program");
    pyhost::tree_step(m, "Slatetidy", [splitter, program_node](py::object, py::object tree) {
        py::object root = pyhost::visit(splitter(), tree);
        pyhost::assert_that([&] { return py::isinstance(root, program_node); });
        return root;
    }).finish();
}

}  // namespace

PYBIND11_MODULE(slatetidy, m) { define_slatetidy(m, define_case_entering_splitter(m)); }
