// A validation that walks the whole syntax tree and refuses the program at the
// first node, in pre-order, that fails a test: a predicate given at
// construction, or, for the allow-list form, membership of the node's exact
// class in a set of node classes.
#include <pybind11/pybind11.h>

#include <algorithm>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// --- errors ---------------------------------------------------------------------------

struct Errors {
    py::object invalid_feature;
    py::object disallowed_node_type;
};

Errors define_errors(py::module_& m) {
    py::object validation_exception = pyhost::step_classes().validation_exception;
    py::object invalid = pyhost::error_class(m, "InvalidFeatureException", validation_exception,
                                             {{"node"}}, "The node {} contains an invalid feature.",
                                             {"node"});
    pyhost::set_doc(invalid,
                    "The program holds a construct that the compiler does not support; node is it.");
    pyhost::ClassDef disallowed(m, "DisallowedNodeTypeException", py::make_tuple(invalid));
    disallowed.doc("The program holds a construct that the compiler does not support (the text\n"
                   "names its syntax-tree class; node is the node itself).");
    // The node's class as the host prints a class: its module path and name.
    disallowed.method("__str__", [](py::object self) -> py::object {
        py::handle node_class = py::type::handle_of(self.attr("node"_name));
        return py::str("Nodes of type {} are not allowed, either because they are not supported or "
                       "because they were removed during the compilation process.")
            .format(node_class);
    });
    return Errors{invalid, disallowed.finish()};
}

// --- the general form -----------------------------------------------------------------

// Every node, the root included, comes to `generic_visit`: the class has no
// class-specific handler. The node is tested before its children, so an outer
// refused node is reported before an inner one.
void check_then_descend(py::object self, py::object node, py::object context) {
    if (!pyhost::is_true(self.attr("criterion"_name)(node))) self.attr("_raise_exception"_name)(node);
    pyhost::walk_fields(self, node, context, pyhost::Walk::Visitor, pyhost::Cases::Pass);
}

py::object define_traitscreen(py::module_& m, const Errors& errors) {
    pyhost::StepClasses bases = pyhost::step_classes();
    pyhost::ClassDef screen = pyhost::walker(m, "AllowedTraitscreen", pyhost::Walk::Visitor,
                                             pyhost::Cases::Pass, py::make_tuple(bases.validation));
    screen.init(
        [step = bases.step](py::object self, py::object criterion) {
            step.attr("__init__"_name)(self);
            pyhost::set_field(self, "criterion", criterion);
        },
        py::arg("criterion"));
    pyhost::check_call(screen, [](py::object self, py::object tree) { pyhost::visit(self, tree); });
    screen.method("generic_visit", check_then_descend, py::arg("node"),
                  py::arg("context") = py::none());
    screen.method(
        "_raise_exception",
        [error = errors.invalid_feature](py::object, py::object node) { pyhost::raise(error(node)); },
        py::arg("node"));
    return screen.finish();
}

// --- the allow-list form --------------------------------------------------------------

// The set is held by the predicate alone, never copied: a class added to it or
// removed from it later changes what later runs accept.
py::object exact_class_in(py::set allowed_node_types, const py::object& module_name) {
    return pyhost::native_function(
        "criterion", "AllowedNodeTypesValidator.__init__.<locals>.criterion", module_name,
        pyhost::Receiver::None,
        [allowed = std::move(allowed_node_types)](py::object node) {
            return allowed.contains(py::type::handle_of(node));
        },
        py::arg("node"));
}

void define_node_types_validator(py::module_& m, const py::object& screen, const Errors& errors) {
    pyhost::ClassDef validator(m, "AllowedNodeTypesValidator", py::make_tuple(screen));
    validator.init(
        [screen, module_name = py::object(m.attr("__name__"_name))](py::object self,
                                                                py::object allowed_node_types) {
            py::set allowed = pyhost::require_set(allowed_node_types, "allowed_node_types");
            screen.attr("__init__"_name)(self, exact_class_in(allowed, module_name));
        },
        py::arg("allowed_node_types"));
    validator.method(
        "_raise_exception",
        [error = errors.disallowed_node_type](py::object, py::object node) {
            pyhost::raise(error(node));
        },
        py::arg("node"));
    validator.finish();
}

}  // namespace

PYBIND11_MODULE(traitscreen, m) {
    Errors errors = define_errors(m);
    define_node_types_validator(m, define_traitscreen(m, errors), errors);
}
