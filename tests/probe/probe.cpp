// Exposes each helper of the support layer so that the tests can hold it to
// the host semantics it promises.
#include <pybind11/pybind11.h>

#include "pyhost/expression_kinds.hpp"
#include "pyhost/pyhost.hpp"

#include <new>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

void add_argument_checks(py::module_& m) {
    // Each binding fixes the helper's second argument to "x", the bound parameter's own name, so
    // any report of bad input refers to the parameter the caller actually passed.
    pyhost::function(m, "require_str", [](py::object x) { return pyhost::require_str(x, "x"); }, py::arg("x"));
    pyhost::function(m, "require_tuple", [](py::object x) { return pyhost::require_tuple(x, "x"); }, py::arg("x"));
    pyhost::function(m, "to_integer", [](py::object x) { return pyhost::to_integer(x, "x"); }, py::arg("x"));
    pyhost::function(
        m, "unpack",
        [](py::object value, size_t count) {
            py::list items;
            // Whatever container unpack returns, its items are copied into a Python list so the
            // tests can compare the result with a plain list.
            for (py::object& item : pyhost::unpack(value, count)) items.append(item);
            return items;
        },
        py::arg("value"), py::arg("count"));
}

void add_classes(py::module_& m) {
    // The bases are given as a tuple, here only ValueError, so ProbeError is caught by any handler
    // for ValueError.
    pyhost::ClassDef error(m, "ProbeError", py::make_tuple(py::handle(PyExc_ValueError)));
    error.stored_fields_init({{"name", pyhost::builtin(PyUnicode_Type)}, {"value"}});
    // The text uses Python-style format fields taken in order from the named fields, with the
    // value shown through its repr.
    error.text_from_fields("Probe {} got {!r}", {"name", "value"});
    error.finish();

    // Field b defaults to 2 while a has no default, and the last argument is the only difference
    // between the two records besides their fields.
    pyhost::ClassDef::record(m, "FrozenRecord", {{"a"}, {"b", py::int_(2)}}, true).finish();
    pyhost::ClassDef::record(m, "MutableRecord", {{"a"}}, false).finish();

    // AbstractProbe derives from abc.ABC, imported at module load, so the abstract run method is
    // declared on an ABC subclass.
    pyhost::ClassDef base(m, "AbstractProbe",
                          py::make_tuple(pyhost::import_attr("abc", "ABC")));
    base.abstract_method("run", [](py::object) {}, "Runs the probe.");
    // describe looks run up on the instance, so it dispatches to the override of whichever
    // subclass the instance belongs to, C++ or Python.
    base.method("describe", [](py::object self) -> py::object { return self.attr("run")(); });
    base.method("greeting", [](py::object) -> py::object { return py::str("from C++"); });
    base.finish();

    // The base is finished before its class object is used as a base here.
    pyhost::ClassDef concrete(m, "ConcreteProbe", py::make_tuple(base.cls()));
    concrete.method("run", [](py::object) -> py::object { return py::str("ran in C++"); });
    concrete.static_method("make", [](py::object v) -> py::object { return v; }, py::arg("v"));
    // Only by may be given by position: scaled(3) gives 3, and scaled(3, offset=4) gives 7.
    concrete.method(
        "scaled", [](py::object, py::object by, py::object offset) -> py::object { return by + offset; },
        py::arg("by"), py::kw_only(), py::arg("offset") = 0);
    // kind reads the __name__ of the class it was called through, so a Python subclass gets its
    // own name back.
    concrete.class_method("kind", [](py::object cls) -> py::object { return cls.attr("__name__"); });
    concrete.property("twice", [](py::object self) -> py::object {
        // On a ConcreteProbe, run gives "ran in C++", which is 10 characters long, so twice is 20.
        return py::int_(2) * self.attr("run")().attr("__len__")();
    });
    concrete.finish();
}

// Functions whose signatures hold every kind of parameter; each returns what it
// was given, so that binding can be compared with Python's.
void add_signatures(py::module_& m) {
    // In Python terms the signature is (a, /, b, c=3, *rest, d, e=5, **extra): pos_only marks only
    // a, and d and e become keyword-only because they follow the py::args parameter.
    pyhost::function(
        m, "every_kind",
        [](py::object a, py::object b, py::object c, py::args rest, py::object d, py::object e,
           py::kwargs extra) -> py::object { return py::make_tuple(a, b, c, rest, d, e, extra); },
        py::arg("a"), py::pos_only(), py::arg("b"), py::arg("c") = 3, py::arg("d"), py::arg("e") = 5,
        "Takes every kind of parameter.");
    // In Python terms (a, *, b, c=3).
    pyhost::function(
        m, "keyword_only",
        [](py::object a, py::object b, py::object c) -> py::object { return py::make_tuple(a, b, c); },
        py::arg("a"), py::kw_only(), py::arg("b"), py::arg("c") = 3);
    // pos_only comes last, so both a and b are positional-only: (a, b, /).
    pyhost::function(
        m, "positional_only",
        [](py::object a, py::object b) -> py::object { return py::make_tuple(a, b); }, py::arg("a"),
        py::arg("b"), py::pos_only());
    pyhost::function(m, "no_parameters", []() { return 0; });
    // A new function at every call, for tests of a function's own lifetime.
    pyhost::function(m, "new_function", []() {
        // Each call returns a distinct function object, so a test can drop its only reference and
        // check that the function is freed.
        return pyhost::native_function("fresh", "fresh", py::none(), pyhost::Receiver::None,
                                       [](py::object x) { return x; }, py::arg("x"));
    });
    pyhost::function(
        m, "three_required",
        [](py::object a, py::object b, py::object c) -> py::object { return py::make_tuple(a, b, c); },
        py::arg("a"), py::arg("b"), py::arg("c"));
    // pybind11 reports a failed host allocation as a runtime error of its own.
    pyhost::function(
        m, "allocate_tuple", [](Py_ssize_t size) { return py::tuple(size); }, py::arg("size"));
    // pybind11 translates std::bad_alloc into a Python MemoryError.
    pyhost::function(m, "fail_in_cpp", []() { throw std::bad_alloc(); });
    // A failure whose report fails in turn, as translating a C++ failure may
    // when memory runs out: the host error it carries was restored already.
    pyhost::function(m, "fail_unreportably", [](py::args) {
        try {
            pyhost::raise_value_error("reported once");
        } catch (py::error_already_set& error) {
            // Restoring hands the error back to the interpreter and clearing then discards it,
            // before the same C++ exception object is rethrown.
            error.restore();
            PyErr_Clear();
            throw;
        }
    });
}

void add_error_handling(py::module_& m) {
    pyhost::function(m, "raise_", [](py::object exc) { pyhost::raise(exc); }, py::arg("exc"));
    pyhost::function(
        m, "raise_from", [](py::object exc, py::object cause) { pyhost::raise_from(exc, cause); },
        py::arg("exc"), py::arg("cause"));
    // The result is the body's own return value, or the text "caught " followed by the str of the
    // error's value when the body raises.
    pyhost::function(m, "guard", [](py::object body) -> py::object {
        return pyhost::catch_exception([&]() -> py::object { return body(); },
                                       [](py::error_already_set& e) -> py::object {
                                           return py::str("caught ") + py::str(e.value());
                                       });
    });
    // Any error from body is replaced by raising replacement; when body succeeds the call returns
    // None.
    pyhost::function(m, "replace_error", [](py::object body, py::object replacement) {
        pyhost::catch_exception([&] { body(); },
                                [&](py::error_already_set&) { pyhost::raise(replacement); });
    });
    pyhost::function(m, "handle_with", [](py::object body, py::object handler) -> py::object {
        return pyhost::catch_exception([&]() -> py::object { return body(); },
                                       [&](py::error_already_set& e) -> py::object {
                                           // The handler receives the exception value and its
                                           // result becomes the call's result.
                                           return handler(e.value());
                                       });
    });
    pyhost::function(m, "check", [](bool cond) { pyhost::check_assert(cond); });
    // The same check as check, but with a caller-supplied text.
    pyhost::function(m, "check_with", [](bool cond, std::string text) { pyhost::check_assert(cond, text); });
}

void add_context_helpers(py::module_& m) {
    pyhost::function(m, "with_block", [](py::object manager, py::object body) {
        // The body is called with the value that with_block hands to the block.
        pyhost::with_block(manager, [&](py::object value) { body(value); });
    });
    pyhost::function(m, "with_block_failing_in_cpp", [](py::object manager) {
        // The block fails with a C++ exception rather than a Python one, which tests how the
        // manager's exit sees a failure from native code.
        pyhost::with_block(manager, [](py::object) { throw std::bad_alloc(); });
    });
    pyhost::function(m, "depth", [](py::object nested) {
        // Walks nested one-element lists recursively, as a tree walk would.
        struct Walker {
            static long walk(py::handle node) {
                // One guard lives for each level of the walk, so deep nesting passes through the
                // guard once per level.
                pyhost::RecursionGuard guard(" while walking");
                if (!py::isinstance<py::list>(node) || py::len(node) == 0) return 0;
                // A non-list node or an empty list ends the walk: [[[]]] gives 2, and [5] gives 1.
                return 1 + walk(node.cast<py::list>()[0]);
            }
        };
        return Walker::walk(nested);
    });
    pyhost::function(m, "make_package", [](py::module_ module) { pyhost::make_package(module); });
    // The logger is stored on the module itself, and both logging functions below fetch it from
    // there by importing the module again.
    m.attr("logger") = pyhost::get_logger("pyhost_probe");
    pyhost::function(m, "log_info", [](std::string text) {
        pyhost::log(py::module_::import("_pyhost_probe").attr("logger"), pyhost::INFO, text);
    });
    // This variant passes the text as a Python object rather than a std::string.
    pyhost::function(m, "log_info_text", [](py::object text) {
        pyhost::log(py::module_::import("_pyhost_probe").attr("logger"), pyhost::INFO, text);
    });
}

// Walkers with the native walk and no handlers of their own: the tests add
// handlers in Python subclasses and compare with openqasm3's own walk.
void add_walkers(py::module_& m) {
    using pyhost::Cases;
    using pyhost::Walk;
    // Each walker is finished right away, with no handlers of its own.
    pyhost::walker(m, "NativeVisitor", Walk::Visitor).finish();
    pyhost::walker(m, "NativeTransformer", Walk::Transformer).finish();
    pyhost::walker(m, "BlockVisitor", Walk::Visitor, Cases::Blocks).finish();
    pyhost::walker(m, "CaseVisitor", Walk::Visitor, Cases::Enter).finish();
    pyhost::walker(m, "CaseTransformer", Walk::Transformer, Cases::Enter).finish();
    pyhost::walker(m, "IndexVisitor", Walk::Visitor, Cases::Pass, pyhost::Indices::Enter).finish();
    pyhost::walker(m, "IndexTransformer", Walk::Transformer, Cases::Pass, pyhost::Indices::Enter)
        .finish();
    // A walker whose handler walks on from C++, as the package's handlers do.
    pyhost::ClassDef counting = pyhost::walker(m, "CountingVisitor", Walk::Visitor);
    counting.method(
        "visit_Identifier",
        [](py::object self, py::object node) {
            // The instance must already carry a seen list. Each Identifier's name is appended to
            // it before generic_visit continues into the node's children.
            self.attr("seen").attr("append")(node.attr("name"));
            pyhost::generic_visit(self, node);
        },
        py::arg("node"));
    counting.finish();
    pyhost::function(
        m, "tree_equal", [](py::object a, py::object b) { return pyhost::tree_equal(a, b); },
        py::arg("a"), py::arg("b"));
}

// The kind of an expression, with the declared types of `declared` (a
// mapping from name to type node) when one is given.
void add_expression_kinds(py::module_& m) {
    pyhost::function(
        m, "expression_kind",
        [](py::object expression, py::object declared) {
            pyhost::ExpressionKinds kinds;
            if (!declared.is_none()) {
                // The lookup is declared.get(name), so for a dict an undeclared name yields None.
                kinds = pyhost::ExpressionKinds([declared](py::handle name) -> py::object {
                    return declared.attr("get")(name);
                });
            }
            // Without declared, a default-constructed ExpressionKinds is used.
            return pyhost::kind_text(kinds.of(expression));
        },
        py::arg("expression"), py::arg("declared") = py::none());
    pyhost::function(m, "tree_size", [](py::object value) { return pyhost::tree_size(value); }, py::arg("value"));
}

}  // namespace

// The module name must match the name that log_info and log_info_text import.
PYBIND11_MODULE(_pyhost_probe, m) {
    add_expression_kinds(m);
    add_walkers(m);
    add_argument_checks(m);
    add_classes(m);
    add_signatures(m);
    add_error_handling(m);
    add_context_helpers(m);
}
