// Steps, the units of work of a compilation, and the pass runner that threads
// a program through a tuple of steps.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// Text or none; text must be exactly of the host's text type.
py::object require_optional_str(py::handle value, const char* arg_name) {
    if (value.is_none()) return py::none();
    return pyhost::require_str(value, arg_name);
}

py::object define_step(py::module_& m) {
    pyhost::ClassDef step(m, "Step", py::make_tuple(pyhost::import_attr("abc", "ABC")));
    step.init(
        [](py::object self, py::object name) {
            py::object checked = require_optional_str(name, "name");
            // Without a name a step is called after its own most-derived class.
            if (checked.is_none()) checked = self.get_type().attr("__name__");
            pyhost::set_field(self, "name", checked);
        },
        py::arg("name") = py::none());
    step.abstract_method("__call__", [](py::object, py::object) {}, py::arg("program"));
    return step.finish();
}

// `Validation` and `Optimization` only mark the kind of a step.
py::object define_step_kind(py::module_& m, const char* name, const py::object& step) {
    pyhost::ClassDef kind(m, name, py::make_tuple(step, pyhost::import_attr("abc", "ABC")));
    return kind.finish();
}

void define_validation_exception(py::module_& m) {
    pyhost::ClassDef error(m, "ValidationException",
                           py::make_tuple(py::handle(PyExc_Exception)));
    error.finish();
}

}  // namespace

PYBIND11_MODULE(stagework, m) {
    py::module_::import("orvane.programs");
    py::object step = define_step(m);
    define_step_kind(m, "Validation", step);
    define_step_kind(m, "Optimization", step);
    define_validation_exception(m);
}
