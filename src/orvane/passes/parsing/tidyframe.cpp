// The normalization step of the parsing pass. A program that declares no
// output variable gets every classical variable declared as an output, its
// initial value moved into a statement of its own, so that its variables are
// its results; a version below 3.0 is written as 3.0.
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

// Counts the input and output declarations that the generic walk reaches, and
// among them the outputs.
py::object define_io_tally(py::module_& m, const IoClasses& io) {
    pyhost::ClassDef tally = pyhost::walker(m, "_IoDeclarationTally", pyhost::Walk::Visitor);
    tally.init([](py::object self) {
        pyhost::set_field(self, "declared", py::int_(0));
        pyhost::set_field(self, "outputs", py::int_(0));
    });
    auto add_one = [](py::handle self, const char* field) {
        py::object count = pyhost::get_field(self, field);
        pyhost::set_field(self, field, pyhost::checked(PyNumber_Add(count.ptr(), py::int_(1).ptr())));
    };
    tally.method(
        "visit_IODeclaration",
        [io, add_one](py::object self, py::object node) {
            add_one(self, "declared");
            if (py::object(node.attr("io_identifier"_name)).is(io.output)) add_one(self, "outputs");
        },
        py::arg("node"));
    return tally.finish();
}

// A program that declares an output returns just its outputs, and keeps its
// declarations; in one that declares none (inputs aside), every classical
// declaration that the splitter reaches becomes an output.
py::object normalize_io_variables(py::handle tally_class, py::handle logger, py::handle self, py::handle root) {
    py::object tally = tally_class();
    pyhost::visit(tally, root);
    if (pyhost::is_true(pyhost::get_field(tally, "outputs"))) {
        pyhost::log(logger, pyhost::DEBUG, existing_io_record(pyhost::get_field(tally, "declared")));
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
    IoClasses io;
    py::object tally_class = define_io_tally(m, io);
    pyhost::ClassDef transformer(m, "IOVariablesTransformer", py::make_tuple(splitter));
    transformer.method(
        "visit_Program",
        [tally_class, logger = py::reinterpret_borrow<py::object>(logger)](py::object self,
                                                                          py::object node) -> py::object {
            return normalize_io_variables(tally_class, logger, self, node);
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
