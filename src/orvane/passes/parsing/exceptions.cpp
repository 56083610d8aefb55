// The base class of the parsing errors of the system's own making: grammar
// failures of the main source and the errors of include splicing derive from it.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

PYBIND11_MODULE(exceptions, m) {
    // An ordinary error class with no state of its own, so that subclasses may
    // keep their own fields without running its constructor.
    py::object parsing = pyhost::error_class(m, "ParsingException", PyExc_Exception);
    pyhost::set_doc(parsing,
                    "The base of the parsing errors: the source or an included file could not be\n"
                    "read as a program.");
}
