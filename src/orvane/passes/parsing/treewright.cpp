// Source text to syntax tree: the step that parses the text of a compilation
// with the OpenQASM 3 reference parser. Every failure, whatever raised it, is
// reported as one grammar error that carries the original error as its cause.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"
#include "pyhost/parse_failure.hpp"

namespace py = pybind11;

namespace {

// Its text says where the parser stopped and what it met there, read from its
// cause; an error whose cause is no such failure keeps the base class's text.
py::object define_grammar_error(py::module_& m, const pyhost::ParseFailures& failures) {
    py::object base = pyhost::import_attr("orvane.passes.parsing.exceptions", "ParsingException");
    pyhost::ClassDef error(m, "GrammarParserException", py::make_tuple(base));
    error.doc("The source text is not valid OpenQASM 3; __cause__ is the parser's error.\n"
              "For a syntax error the text gives the line and column where the parser\n"
              "stopped (both counted from 1) and what it met there, then the source line\n"
              "with a caret under that column:\n"
              "\n"
              "    line 4, column 1: syntax error at 'x'\n"
              "        x = 2;\n"
              "        ^\n"
              "\n"
              "Otherwise the text is empty: a statement out of place, such as a 'break'\n"
              "outside a loop, is placed by the parser's error itself (L3:C0: ..., the\n"
              "column from 0), and a text of blanks or comments only has no place.");
    error.method("__str__", [failures, base](py::object self) -> py::object {
        py::str text = failures.describe(py::getattr(self, "__cause__", py::none()));
        if (py::len(text) == 0) return base.attr("__str__")(self);
        return std::move(text);
    });
    return error.finish();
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
    define_treewright(m, define_grammar_error(m, pyhost::ParseFailures()));
}
