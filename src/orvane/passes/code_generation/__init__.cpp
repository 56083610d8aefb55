// The package of the generation pass and its steps: expression translation,
// target variable choice and the steps that turn a resolved syntax tree into
// a VEXA program. The package module holds the pass itself and makes the type
// of the caller's input values importable from here.
#include <pybind11/pybind11.h>

#include <string>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

py::object step_class(const char* module, const char* name) {
    return pyhost::import_attr((std::string("orvane.passes.code_generation.") + module).c_str(), name);
}

// The step classes of the pass, in the order in which it runs them.
struct StepClasses {
    py::object slatetidy = step_class("slatetidy", "Slatetidy");
    py::object declaration_resolving = step_class("feedswap", "DeclarationResolvingStep");
    py::object seatplan = step_class("seatplan", "Seatplan");
    py::object code_generation = step_class("emitcraft", "CodeGeneration");
    py::object keepsake = step_class("keepsake", "Keepsake");
};

// Initializers split off, declarations resolved, qubits allocated, the program
// generated, the outputs saved. The hardware description and the inputs are
// handed on unchanged.
py::tuple generation_steps(const StepClasses& steps, py::handle rigsheet, py::handle inputs) {
    return py::make_tuple(steps.slatetidy(), steps.declaration_resolving(), steps.seatplan(rigsheet),
                          steps.code_generation(rigsheet, inputs), steps.keepsake());
}

void define_generation_pass(py::module_& m) {
    py::object stagework = pyhost::import_attr("orvane.passes.stagework", "Stagework");
    pyhost::ClassDef generation(m, "Vexa1GenerationPass", py::make_tuple(stagework));
    generation.doc("The last pass: gives declared qubits free physical qubits of the Rigsheet\n"
                   "in ascending order, records the program through the pulse SDK (each\n"
                   "operation through its callable) and saves the outputs. Takes an\n"
                   "OpenQasmProgram, returns a Vexa1Program.");
    generation.init(
        [stagework, steps = StepClasses()](py::object self, py::object rigsheet, py::object runcharter,
                                           py::object inputs) {
            stagework.attr("__init__")(self, generation_steps(steps, rigsheet, inputs), runcharter);
        },
        py::arg("rigsheet"), py::arg("runcharter"), py::arg("inputs"));
    generation.finish();
}

}  // namespace

PYBIND11_MODULE(code_generation, m) {
    pyhost::make_package(m);
    m.attr("Inputs") = pyhost::import_attr("orvane.passes.code_generation.emitcraft", "Inputs");
    define_generation_pass(m);
}
