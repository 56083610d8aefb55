// The refusal of a for loop whose set names something without cells to
// visit: a variable or a constant that is neither an array nor a bit
// register. Code generation refuses such a loop over a variable, and constant
// resolution over a constant, whose name code generation no longer sees.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pyhost/errors.hpp"

namespace pyhost {
namespace py = pybind11;

// TypeError naming the loop variable `loop_variable` and the iterated `name`.
[[noreturn]] inline void refuse_iterating(py::handle loop_variable, py::handle name) {
    raise_type_error(py::str("The for loop over '{}' cannot iterate '{}', which is not an array")
                         .format(loop_variable, name)
                         .cast<std::string>());
}

}  // namespace pyhost
