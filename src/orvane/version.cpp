// The package version, taken at build time from the project's metadata.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(version, module) {
    module.attr("__version__") = ORVANE_VERSION;
}
