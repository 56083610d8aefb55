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
    py::object asdict = pyhost::import_attr("dataclasses", "asdict");
    runcharter.method("to_dict", [asdict](py::object self) -> py::object { return asdict(self); });
    runcharter.finish();
}

}  // namespace

PYBIND11_MODULE(runcharter, m) { define_runcharter(m); }
