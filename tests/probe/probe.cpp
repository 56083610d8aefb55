// Exposes each helper of the support layer so that the tests can hold it to
// the host semantics it promises.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

void add_argument_checks(py::module_& m) {
    m.def("require_str", [](py::object x) { return pyhost::require_str(x, "x"); }, py::arg("x"));
    m.def("require_tuple", [](py::object x) { return pyhost::require_tuple(x, "x"); }, py::arg("x"));
    m.def("to_integer", [](py::object x) { return pyhost::to_integer(x, "x"); }, py::arg("x"));
    m.def("unpack", [](py::object value, size_t count) {
        py::list items;
        for (py::object& item : pyhost::unpack(value, count)) items.append(item);
        return items;
    });
}

void add_classes(py::module_& m) {
    pyhost::ClassDef error(m, "ProbeError", py::make_tuple(py::handle(PyExc_ValueError)));
    error.stored_fields_init({{"name", pyhost::builtin(PyUnicode_Type)}, {"value"}});
    error.text_from_fields("Probe {} got {!r}", {"name", "value"});
    error.finish();

    pyhost::ClassDef::record(m, "FrozenRecord", {{"a"}, {"b", py::int_(2)}}, true).finish();
    pyhost::ClassDef::record(m, "MutableRecord", {{"a"}}, false).finish();

    pyhost::ClassDef base(m, "AbstractProbe",
                          py::make_tuple(pyhost::import_attr("abc", "ABC")));
    base.abstract_method("run", [](py::object) {});
    base.method("describe", [](py::object self) -> py::object { return self.attr("run")(); });
    base.method("greeting", [](py::object) -> py::object { return py::str("from C++"); });
    base.finish();

    pyhost::ClassDef concrete(m, "ConcreteProbe", py::make_tuple(base.cls()));
    concrete.method("run", [](py::object) -> py::object { return py::str("ran in C++"); });
    concrete.static_method("make", [](py::object v) -> py::object { return v; });
    concrete.class_method("kind", [](py::object cls) -> py::object { return cls.attr("__name__"); });
    concrete.property("twice", [](py::object self) -> py::object {
        return py::int_(2) * self.attr("run")().attr("__len__")();
    });
    concrete.finish();
}

void add_error_handling(py::module_& m) {
    m.def("raise_from", [](py::object exc, py::object cause) { pyhost::raise_from(exc, cause); });
    m.def("guard", [](py::object body) -> py::object {
        return pyhost::catch_exception([&]() -> py::object { return body(); },
                                       [](py::error_already_set& e) -> py::object {
                                           return py::str("caught ") + py::str(e.value());
                                       });
    });
    m.def("replace_error", [](py::object body, py::object replacement) {
        pyhost::catch_exception([&] { body(); },
                                [&](py::error_already_set&) { pyhost::raise(replacement); });
    });
    m.def("handle_with", [](py::object body, py::object handler) -> py::object {
        return pyhost::catch_exception([&]() -> py::object { return body(); },
                                       [&](py::error_already_set& e) -> py::object {
                                           return handler(e.value());
                                       });
    });
    m.def("check", [](bool cond) { pyhost::check_assert(cond); });
    m.def("check_with", [](bool cond, std::string text) { pyhost::check_assert(cond, text); });
}

void add_context_helpers(py::module_& m) {
    m.def("with_block", [](py::object manager, py::object body) {
        pyhost::with_block(manager, [&](py::object value) { body(value); });
    });
    m.def("depth", [](py::object nested) {
        // Walks nested one-element lists recursively, as a tree walk would.
        struct Walker {
            static long walk(py::handle node) {
                pyhost::RecursionGuard guard(" while walking");
                if (!py::isinstance<py::list>(node) || py::len(node) == 0) return 0;
                return 1 + walk(node.cast<py::list>()[0]);
            }
        };
        return Walker::walk(nested);
    });
    m.def("make_package", [](py::module_ module) { pyhost::make_package(module); });
    m.attr("logger") = pyhost::get_logger("pyhost_probe");
    m.def("log_info", [](std::string text) {
        pyhost::log(py::module_::import("_pyhost_probe").attr("logger"), pyhost::INFO, text);
    });
    m.def("log_info_text", [](py::object text) {
        pyhost::log(py::module_::import("_pyhost_probe").attr("logger"), pyhost::INFO, text);
    });
}

// Walkers with the native walk and no handlers of their own: the tests add
// handlers in Python subclasses and compare with openqasm3's own walk.
void add_walkers(py::module_& m) {
    using pyhost::Cases;
    using pyhost::Walk;
    pyhost::walker(m, "NativeVisitor", Walk::Visitor).finish();
    pyhost::walker(m, "NativeTransformer", Walk::Transformer).finish();
    pyhost::walker(m, "BlockVisitor", Walk::Visitor, Cases::Blocks).finish();
    pyhost::walker(m, "CaseVisitor", Walk::Visitor, Cases::Enter).finish();
    pyhost::walker(m, "CaseTransformer", Walk::Transformer, Cases::Enter).finish();
    // A walker whose handler walks on from C++, as the package's handlers do.
    pyhost::ClassDef counting = pyhost::walker(m, "CountingVisitor", Walk::Visitor);
    counting.method(
        "visit_Identifier",
        [](py::object self, py::object node) {
            self.attr("seen").attr("append")(node.attr("name"));
            pyhost::generic_visit(self, node);
        },
        py::arg("node"));
    counting.finish();
}

}  // namespace

PYBIND11_MODULE(_pyhost_probe, m) {
    add_walkers(m);
    add_argument_checks(m);
    add_classes(m);
    add_error_handling(m);
    add_context_helpers(m);
}
