// The steps of the passes: classes derived from the `Step` base of
// orvane.passes.stagework that take one program and hand on another (or the
// same one, for a validation).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "pyhost/classes.hpp"

namespace pyhost {
namespace py = pybind11;

// The classes a step is built on, imported when a module loads.
struct StepClasses {
    py::object step;                  // orvane.passes.stagework.Step
    py::object validation;            // orvane.passes.stagework.Validation
    py::object validation_exception;  // orvane.passes.stagework.ValidationException
    py::object textual_program;       // orvane.programs.TextualProgram
    py::object openqasm_program;      // orvane.programs.OpenQasmProgram
};
StepClasses step_classes();

// What a tree step does: given the instance and the program's syntax tree,
// the tree to hand on.
using TreeRewrite = std::function<py::object(py::object self, py::object tree)>;
// What a tree validation does: walk the tree, raise on what it refuses.
using TreeCheck = std::function<void(py::object self, py::object tree)>;

// Installs `__call__(self, program)` that asserts that `program` is an
// OpenQasmProgram (a Python `assert`: skipped under -O), hands its tree to
// `rewrite` and returns a new OpenQasmProgram around the result.
void rewrite_call(ClassDef& cls, TreeRewrite rewrite);

// Installs `__call__(self, program)` that asserts that `program` is an
// OpenQasmProgram, hands its tree to `check` and returns the program itself.
void check_call(ClassDef& cls, TreeCheck check);

// A step class `name` of `scope`, derived from Step, with the `__call__` of
// `rewrite_call`. Add a constructor with `.init(...)`, then `.finish()`.
ClassDef tree_step(py::module_ scope, const char* name, TreeRewrite rewrite);

}  // namespace pyhost
