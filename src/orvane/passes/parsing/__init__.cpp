// The package of the parsing pass and its steps.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

PYBIND11_MODULE(parsing, m) {
    pyhost::make_package(m);
}
