// The last step of the generation pass: appends the saving of every output
// variable to the end of the generated SDK program, after everything else the
// program does. Inside a program scope that the caller opened it does nothing;
// the caller saves the outputs then.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// Re-enters the program's own scope, which continues the same SDK program, and
// saves the outputs inside it. The scope is left also when saving fails, and
// its exit may swallow the error as a `with` statement lets it.
py::object save_outputs(const py::object& is_inside_scope, py::object program) {
    if (pyhost::is_true(is_inside_scope())) return program;
    py::object scope = program.attr("_program");
    pyhost::check_assert(!scope.is_none());
    pyhost::with_block(scope, [&](py::object) { program.attr("save_all_outputs")(); });
    return program;
}

void define_keepsake(py::module_& m) {
    pyhost::ClassDef keepsake(m, "Keepsake",
                              py::make_tuple(pyhost::import_attr("orvane.passes.stagework", "Step")));
    keepsake.method(
        "__call__",
        [is_inside_scope = pyhost::import_attr("orvane.passes.utils", "is_inside_scope")](
            py::object, py::object program) { return save_outputs(is_inside_scope, program); },
        py::arg("program"));
    keepsake.finish();
}

}  // namespace

PYBIND11_MODULE(keepsake, m) {
    define_keepsake(m);
}
