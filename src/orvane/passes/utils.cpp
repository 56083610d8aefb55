// Functions shared by the passes.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// Whether an SDK program scope is open right now, that is whether a statement
// issued now would be recorded. The SDK's scope manager is asked at every call.
void define_is_inside_scope(py::module_& m) {
    py::object manager =
        pyhost::import_attr("stravo.vexa._scope_management.scopes_manager", "scopes_manager");
    pyhost::function(m, "is_inside_scope",
                     [manager]() { return pyhost::is_true(manager.attr("is_inside_scope")()); });
}

}  // namespace

PYBIND11_MODULE(utils, m) { define_is_inside_scope(m); }
