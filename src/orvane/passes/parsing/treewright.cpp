// Source text to syntax tree: the step that parses the text of a compilation
// with the OpenQASM 3 reference parser. Every failure, whatever raised it, is
// reported as one grammar error that carries the original error as its cause.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

py::object define_grammar_error(py::module_& m) {
    py::object base = pyhost::import_attr("orvane.passes.parsing.exceptions", "ParsingException");
    py::object error = pyhost::error_class(m, "GrammarParserException", base);
    pyhost::set_doc(error, "The source text is not valid OpenQASM 3; __cause__ is the parser's error.\n"
                           "Its text begins with the line and column (L3:C10: ...) for some errors and\n"
                           "is empty for most syntax errors, whose place the parser's runtime may print\n"
                           "on standard error.");
    return error;
}

// The guarded region: the kind check, the parse and the new program. A text of
// blanks or comments only fails inside the parser too and is reported alike.
py::object parse_program(const py::object& textual_program, const py::object& openqasm_program,
                         const py::object& parse, py::handle program) {
    pyhost::check_assert(py::isinstance(program, textual_program));
    py::object root = parse(program.attr("source_code"));
    return openqasm_program(root);
}

void define_treewright(py::module_& m, const py::object& grammar_error) {
    py::object textual_program = pyhost::import_attr("orvane.programs", "TextualProgram");
    py::object openqasm_program = pyhost::import_attr("orvane.programs", "OpenQasmProgram");
    py::object parse = pyhost::import_attr("openqasm3.parser", "parse");
    pyhost::ClassDef step(m, "Treewright",
                          py::make_tuple(pyhost::import_attr("orvane.passes.stagework", "Step")));
    step.method(
        "__call__",
        [=](py::object, py::object program) -> py::object {
            return pyhost::catch_exception(
                [&] { return parse_program(textual_program, openqasm_program, parse, program); },
                [&](py::error_already_set& error) -> py::object {
                    pyhost::raise_from(grammar_error(), error.value());
                });
        },
        py::arg("program"));
    step.finish();
}

}  // namespace

PYBIND11_MODULE(treewright, m) {
    define_treewright(m, define_grammar_error(m));
}
