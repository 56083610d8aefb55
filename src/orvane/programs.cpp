// The program forms that every step takes and returns.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

py::object define_program(py::module_& m) {
    pyhost::ClassDef program(m, "Program", py::make_tuple(pyhost::import_attr("abc", "ABC")));
    return program.finish();
}

void define_textual_program(py::module_& m, const py::object& program) {
    pyhost::ClassDef textual(m, "TextualProgram", py::make_tuple(program));
    textual.init(
        [](py::object self, py::object source_code) {
            pyhost::set_field(self, "_source_code", pyhost::require_str(source_code, "source_code"));
        },
        py::arg("source_code"));
    textual.property("source_code",
                     [](py::object self) -> py::object { return self.attr("_source_code"); });
    textual.finish();
}

void define_openqasm_program(py::module_& m, const py::object& program) {
    pyhost::ClassDef openqasm(m, "OpenQasmProgram", py::make_tuple(program));
    openqasm.init([](py::object self, py::object ast) { pyhost::set_field(self, "_ast", ast); },
                  py::arg("ast"));
    openqasm.property("ast", [](py::object self) -> py::object { return self.attr("_ast"); });
    openqasm.finish();
}

}  // namespace

PYBIND11_MODULE(programs, m) {
    py::object program = define_program(m);
    define_textual_program(m, program);
    define_openqasm_program(m, program);
}
