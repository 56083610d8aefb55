// The package of the generation pass and its steps: expression translation,
// target variable choice and the steps that turn a resolved syntax tree into
// a VEXA program.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

PYBIND11_MODULE(code_generation, m) {
    pyhost::make_package(m);
}
