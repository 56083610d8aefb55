// The compilation configuration: one immutable record that the passes read.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

void define_runcharter(py::module_& m) {
    pyhost::ClassDef runcharter = pyhost::ClassDef::record(
        m, "Runcharter",
        {
            {"max_inclusion_depth", py::int_(100)},
            // Step-selection patterns: none, "all", or a regular expression
            // matched at the start of a step's name. Checked where a pass uses them.
            {"optimizations_to_enforce", py::none()},
            {"optimizations_to_skip", py::none()},
            {"validations_to_skip", py::none()},
            // Carried into the compilation result's flags only.
            {"optimization_level", py::int_(0)},
        },
        /*frozen=*/true);
    runcharter.doc(
        "The configuration of a compilation; immutable.\n"
        "\n"
        "max_inclusion_depth: how many levels deep included files may include\n"
        "    further files.\n"
        "optimizations_to_enforce: optimization steps whose failure fails the\n"
        "    compilation; another optimization that fails is logged as a warning and\n"
        "    its input is kept.\n"
        "optimizations_to_skip, validations_to_skip: steps that are not run.\n"
        "optimization_level: read by no step; reported in the result's flags.\n"
        "\n"
        "Each step selection is None (no step), 'all' (every step), or a regular\n"
        "expression matched at the start of a step's name, such as 'Foldwork' or\n"
        "'ReferencingValidation'.");
    py::object asdict = pyhost::import_attr("dataclasses", "asdict");
    runcharter.method("to_dict", [asdict](py::object self) -> py::object { return asdict(self); });
    runcharter.finish();
}

}  // namespace

PYBIND11_MODULE(runcharter, m) { define_runcharter(m); }
