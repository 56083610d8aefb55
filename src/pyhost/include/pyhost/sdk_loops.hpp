// A loop of the generated program over a run of indices, for the modules that
// write or save a whole array: one SDK loop instead of one statement per cell,
// so that the recorded program does not grow with the array.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "pyhost/args.hpp"
#include "pyhost/context.hpp"
#include "pyhost/errors.hpp"

namespace pyhost {
namespace py = pybind11;

// Declares a fresh SDK integer index and runs `body(index)` inside an SDK loop
// (`vexa.for_`) from `start` while the index is below `stop`, advancing it by
// `step`. `vexa` is the SDK's language module.
template <class Body>
void in_sdk_loop(const py::object& vexa, py::handle start, py::handle stop, py::handle step,
                 Body&& body) {
    py::object index = vexa.attr("declare")(builtin(PyLong_Type));
    py::object condition = compare(index, stop, Py_LT);
    py::object update = checked(PyNumber_Add(index.ptr(), step.ptr()));
    with_block(vexa.attr("for_")(index, start, condition, update),
               [&](py::object) { std::forward<Body>(body)(index); });
}

}  // namespace pyhost
