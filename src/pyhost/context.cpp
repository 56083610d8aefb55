#include "pyhost/context.hpp"

namespace pyhost {

py::object get_logger(const char* name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

void log(py::handle logger, int level, py::handle message) {
    if (!is_true(logger.attr("isEnabledFor")(level))) return;
    logger.attr("log")(level, message);
}

void log(py::handle logger, int level, const std::string& message) {
    log(logger, level, py::str(message));
}

RecursionGuard::RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

void make_package(py::module_& module) {
    if (!py::hasattr(module, "__path__")) {
        py::object os_path = py::module_::import("os.path");
        py::list path;
        path.append(os_path.attr("dirname")(module.attr("__file__")));
        module.attr("__path__") = path;
    }
    // A package is its own `__package__`. An importer that took the module for
    // a plain one set its parent's name there, and left the spec without
    // search locations, so that the spec's parent disagreed too.
    module.attr("__package__") = module.attr("__name__");
    py::object spec = py::getattr(module, "__spec__", py::none());
    if (!spec.is_none() && spec.attr("submodule_search_locations").is_none()) {
        spec.attr("submodule_search_locations") = module.attr("__path__");
    }
}

}  // namespace pyhost
