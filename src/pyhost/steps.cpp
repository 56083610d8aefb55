/*
 * Builds Python step classes whose `__call__` accepts only an `OpenQasmProgram`, passes the
 * program's `ast` to a native rewrite or check, and returns either a new program around the
 * rewritten tree or the same program. The classes are looked up by name in the host's passes and
 * programs modules when a step is installed.
 */
#include "pyhost/steps.hpp"

#include <utility>

#include "pyhost/errors.hpp"

namespace pyhost {

StepClasses step_classes() {
    return StepClasses{import_attr("orvane.passes.stagework", "Step"),
                       import_attr("orvane.passes.stagework", "Validation"),
                       import_attr("orvane.passes.stagework", "ValidationException"),
                       import_attr("orvane.programs", "TextualProgram"),
                       import_attr("orvane.programs", "OpenQasmProgram")};
}

// The program class is imported once, when `__call__` is installed, and captured along with the
// rewrite. A call asserts that its argument is a program, rewrites its tree and wraps the result
// in a new program.
void rewrite_call(ClassDef& cls, TreeRewrite rewrite) {
    cls.method(
        "__call__",
        [openqasm_program = import_attr("orvane.programs", "OpenQasmProgram"),
         rewrite = std::move(rewrite)](py::object self, py::object program) -> py::object {
            assert_that([&] { return py::isinstance(program, openqasm_program); });
            return openqasm_program(rewrite(std::move(self), program.attr("ast")));
        },
        py::arg("program"));
}

// The check's result is ignored, and the caller gets back the very program it passed, so a check
// can only raise.
void check_call(ClassDef& cls, TreeCheck check) {
    cls.method(
        "__call__",
        [openqasm_program = import_attr("orvane.programs", "OpenQasmProgram"),
         check = std::move(check)](py::object self, py::object program) -> py::object {
            assert_that([&] { return py::isinstance(program, openqasm_program); });
            check(std::move(self), program.attr("ast"));
            return program;
        },
        py::arg("program"));
}

// The class derives from `Step` alone.
ClassDef tree_step(py::module_ scope, const char* name, TreeRewrite rewrite) {
    ClassDef cls(std::move(scope), name, py::make_tuple(import_attr("orvane.passes.stagework", "Step")));
    rewrite_call(cls, std::move(rewrite));
    return cls;
}

}  // namespace pyhost
