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
    py::object package = py::getattr(module, "__package__", py::none());
    if (package.is_none() || py::str(package).cast<std::string>().empty()) {
        module.attr("__package__") = module.attr("__name__");
    }
}

}  // namespace pyhost
