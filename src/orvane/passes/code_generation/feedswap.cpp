// Declaration resolving: every classical, input and output declaration of the
// tree is replaced by a `VexaDeclaration`, a statement of this system's own
// that carries the target variable chosen for the declared name and type.
// Code generation declares that variable when its walk meets the node.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// --- VexaDeclaration ------------------------------------------------------------------

// The node holds exactly `is_input`, `is_output` and `var`: the base
// constructor is not run, so it has neither source span nor annotations. The
// equality, hashing and text form that it would inherit read fields it does
// not have, so it gets identity equality and hashing and a text of its own.
py::object define_vexa_declaration(py::module_& m) {
    pyhost::ClassDef declaration(m, "VexaDeclaration",
                                 py::make_tuple(pyhost::import_attr("openqasm3.ast", "Statement")));
    declaration.init(
        [get_variable_to_init =
             pyhost::import_attr("orvane.passes.code_generation.seedfiller", "get_variable_to_init")](
            py::object self, py::object name, py::object node_type, py::object is_input,
            py::object is_output) {
            py::str checked_name = pyhost::require_str(name, "name");
            pyhost::set_field(self, "is_input", py::bool_(pyhost::is_true(is_input)));
            pyhost::set_field(self, "is_output", py::bool_(pyhost::is_true(is_output)));
            pyhost::set_field(self, "var", get_variable_to_init(checked_name, node_type));
        },
        py::arg("name"), py::arg("node_type"), py::arg("is_input") = false,
        py::arg("is_output") = false);
    declaration.method("__repr__", [](py::object self) -> py::object {
        return py::str("{}(is_input={!r}, is_output={!r}, var={!r})")
            .format(py::type::handle_of(self).attr("__qualname__"), self.attr("is_input"),
                    self.attr("is_output"), self.attr("var"));
    });
    py::handle object_type = pyhost::builtin(PyBaseObject_Type);
    declaration.attr("__eq__", object_type.attr("__eq__"));
    declaration.attr("__hash__", object_type.attr("__hash__"));
    return declaration.finish();
}

// --- the resolver ---------------------------------------------------------------------

py::object define_unsupported_type_error(py::module_& m) {
    pyhost::ClassDef error(m, "UnsupportedTypeError", py::make_tuple(py::handle(PyExc_Exception)));
    error.stored_fields_init({{"node"}});
    error.method("__str__", [](py::object self) -> py::object {
        return py::str("Unknown IO identifier - ") + py::str(self.attr("node").attr("io_identifier"));
    });
    return error.finish();
}

struct Replacements {
    py::object vexa_declaration;
    py::object input_keyword;
    py::object output_keyword;
    py::object unsupported_type;
};

// The keyword decides the mark before the name and type are read.
py::object replace_io_declaration(const Replacements& replacements, py::handle node) {
    py::object keyword = node.attr("io_identifier");
    const char* mark = nullptr;
    if (pyhost::equal(keyword, replacements.input_keyword)) {
        mark = "is_input";
    } else if (pyhost::equal(keyword, replacements.output_keyword)) {
        mark = "is_output";
    } else {
        pyhost::raise(replacements.unsupported_type(node));
    }
    py::object name = node.attr("identifier").attr("name");
    return replacements.vexa_declaration(name, node.attr("type"), py::arg(mark) = true);
}

// Walks the whole tree, case blocks of switch statements included, so that a
// variable declared in a case block is declared in the generated program too.
py::object define_declarations_resolver(py::module_& m, const Replacements& replacements) {
    pyhost::ClassDef resolver = pyhost::walker(m, "DeclarationsResolver",
                                               pyhost::Walk::Transformer, pyhost::Cases::Blocks);
    resolver.method(
        "visit_IODeclaration",
        [replacements](py::object, py::object node) -> py::object {
            return replace_io_declaration(replacements, node);
        },
        py::arg("node"));
    resolver.method(
        "visit_ClassicalDeclaration",
        [vexa_declaration = replacements.vexa_declaration](py::object,
                                                            py::object node) -> py::object {
            pyhost::assert_that([&] { return node.attr("init_expression").is_none(); },
                                "In this step, the we should receive no init expression.");
            py::object name = node.attr("identifier").attr("name");
            return vexa_declaration(name, node.attr("type"));
        },
        py::arg("node"));
    return resolver.finish();
}

// --- the step -------------------------------------------------------------------------

void define_declaration_resolving_step(py::module_& m, const py::object& resolver) {
    pyhost::tree_step(m, "DeclarationResolvingStep", [resolver](py::object, py::object tree) {
        return pyhost::visit(resolver(), tree);
    }).finish();
}

}  // namespace

PYBIND11_MODULE(feedswap, m) {
    py::object io_keyword = pyhost::import_attr("openqasm3.ast", "IOKeyword");
    Replacements replacements{define_vexa_declaration(m), io_keyword.attr("input"),
                              io_keyword.attr("output"), define_unsupported_type_error(m)};
    define_declaration_resolving_step(m, define_declarations_resolver(m, replacements));
}
