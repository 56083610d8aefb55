// The normalization step of the parsing pass. A program that declares no
// input or output variable gets every classical variable declared as an
// output, its initial value moved into a statement of its own; a version
// below 3.0 is written as 3.0.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// ---------------------------------------------------------------------------
// Input and output variables

struct IoClasses {
    IoClasses() {
        py::module_ ast = py::module_::import("openqasm3.ast");
        io_declaration = ast.attr("IODeclaration"_name);
        output = ast.attr("IOKeyword"_name).attr("output"_name);
    }
    py::object io_declaration;
    py::object output;
};

py::str existing_io_record(py::handle count) {
    return py::str("Encountered existing ({}) I/O variables.").format(count);
}

// Counts the input and output declarations of the whole tree; only when there
// are none, every classical declaration the splitter reaches becomes an output.
py::object normalize_io_variables(const IoClasses& io, py::handle count_node_types, py::handle logger,
                                  py::handle self, py::handle root) {
    py::object counter = count_node_types(root);
    py::object io_count = pyhost::checked(PyObject_GetItem(counter.ptr(), io.io_declaration.ptr()));
    if (pyhost::is_true(pyhost::compare(io_count, py::int_(0), Py_GT))) {
        pyhost::log(logger, pyhost::DEBUG, existing_io_record(io_count));
    } else {
        pyhost::generic_visit(self, root);
        pyhost::log(logger, pyhost::DEBUG,
                    std::string("No pre existing I/O variables, modified all variables."));
    }
    return py::reinterpret_borrow<py::object>(root);
}

py::object define_io_variables_transformer(py::module_& m, py::handle logger) {
    py::object splitter =
        pyhost::import_attr("orvane.passes.seedsplitter", "ClassicalDeclarationSeedsplitter");
    py::object count_node_types = pyhost::import_attr("orvane.passes.kindtally", "count_node_types");
    IoClasses io;
    pyhost::ClassDef transformer(m, "IOVariablesTransformer", py::make_tuple(splitter));
    transformer.method(
        "visit_Program",
        [io, count_node_types, logger = py::reinterpret_borrow<py::object>(logger)](
            py::object self, py::object node) -> py::object {
            return normalize_io_variables(io, count_node_types, logger, self, node);
        },
        py::arg("node"));
    transformer.static_method(
        "_get_new_declaration_node",
        [io](py::object node) -> py::object {
            return io.io_declaration(py::arg("type") = node.attr("type"_name),
                                     py::arg("identifier") = node.attr("identifier"_name),
                                     py::arg("io_identifier") = io.output);
        },
        py::arg("node"));
    return transformer.finish();
}

// ---------------------------------------------------------------------------
// Version

// The version as a tuple of integers, each part read by the host's int().
py::tuple version_parts(py::handle version) {
    py::list parts;
    py::handle int_type = pyhost::builtin(PyLong_Type);
    for (py::handle part : version.attr("split"_name)(".")) parts.append(int_type(part));
    return py::tuple(parts);
}

void lift_old_version(py::handle step, py::handle tree) {
    py::object target = step.attr("TARGET_VERSION"_name);
    py::object version = tree.attr("version"_name);
    py::object compared = version.is_none() ? target : version_parts(version);
    if (pyhost::is_true(pyhost::compare(compared, target, Py_LT))) {
        tree.attr("version"_name) = step.attr("target_version_str"_name);
    }
}

// ---------------------------------------------------------------------------
// The step

py::str joined_version(py::handle version) {
    py::list texts;
    for (py::handle part : version) texts.append(py::str(part));
    return py::str(".").attr("join"_name)(texts);
}

void define_tidyframe(py::module_& m, py::object transformer_class) {
    py::object program_node = pyhost::import_attr("openqasm3.ast", "Program");
    pyhost::ClassDef tidyframe = pyhost::tree_step(
        m, "Tidyframe",
        [transformer_class = std::move(transformer_class), program_node](py::object self,
                                                                         py::object root) {
            py::object tree = pyhost::visit(transformer_class(), root);
            pyhost::assert_that([&] { return py::isinstance(tree, program_node); });
            lift_old_version(self, tree);
            return tree;
        });
    py::tuple target_version = py::make_tuple(3, 0);
    tidyframe.attr("TARGET_VERSION", target_version);
    tidyframe.attr("target_version_str", joined_version(target_version));
    tidyframe.finish();
}

}  // namespace

PYBIND11_MODULE(tidyframe, m) {
    m.attr("logger"_name) = pyhost::get_logger("orvane.passes.parsing.tidyframe");
    define_tidyframe(m, define_io_variables_transformer(m, m.attr("logger"_name)));
}
