// The package of the generation pass and its steps.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

PYBIND11_MODULE(code_generation, m) {
    pyhost::make_package(m);
}
