// The program forms that every step takes and returns, and the target program
// that code generation fills: `Vexa1Program` with its registry of variables.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// `Program` gets no members of its own; it is the common abstract base of the three program forms,
// and it is returned so that each of them can list it among its bases.
py::object define_program(py::module_& m) {
    pyhost::ClassDef program(m, "Program", py::make_tuple(pyhost::import_attr("abc", "ABC")));
    return program.finish();
}

void define_textual_program(py::module_& m, const py::object& program) {
    pyhost::ClassDef textual(m, "TextualProgram", py::make_tuple(program));
    textual.init(
        [](py::object self, py::object source_code) {
            // The source must be an exact str. A str subclass is refused with a TypeError naming
            // `source_code` before the field is set.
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

// --- variable registry ----------------------------------------------------------------

py::object define_variable_signature(py::module_& m) {
    // Frozen with the default equality, the dataclass also gets a hash of its `name`. So two
    // signatures built from the same name are equal keys, and a freshly built signature finds the
    // registered entry.
    return pyhost::ClassDef::record(m, "VariableSignature", {{"name"}}, /*frozen=*/true).finish();
}

py::object define_undeclared_reference_error(py::module_& m) {
    // The constructor takes one `name` that must be an exact str, and str() of the error puts that
    // name into the message.
    py::object error = pyhost::error_class(m, "UndeclaredVariableReferenceException", PyExc_Exception,
                                           {{"name", pyhost::builtin(PyUnicode_Type)}},
                                           "The variable {} does not exit.", {"name"});
    pyhost::set_doc(error, "A generated program has no variable of the name looked up.");
    return error;
}

// A dict from VariableSignature to target variable whose missing key raises the
// system's own error, built from the key's text form; nothing is inserted.
py::object define_variables_db(py::module_& m, const py::object& signature,
                               const py::object& undeclared) {
    // Subscripting dict gives a generic alias, and types.new_class resolves that back to dict.
    // VariablesDB is therefore a real dict subclass: `d[key]` falls through to its `__missing__`,
    // while `get` and `in` do not.
    py::object entries = pyhost::builtin(PyDict_Type)[py::make_tuple(
        signature, pyhost::import_attr("orvane.regcell", "RegcellBase"))];
    pyhost::ClassDef db(m, "VariablesDB", py::make_tuple(entries));
    db.method(
        "__missing__",
        [undeclared](py::object, py::object key) { pyhost::raise(undeclared(pyhost::text_of(key))); },
        py::arg("key"));
    return db.finish();
}

// --- program scope --------------------------------------------------------------------

// Runs `operation(program, *arguments, **keywords)` inside an SDK program
// scope: the one open now, or else the program's own, entered for this one
// call. Entering it again appends to the same SDK program.
py::object call_in_program_scope(const py::object& is_inside_scope, const py::object& operation,
                                 const py::object& program, const py::tuple& arguments,
                                 const py::dict& keywords) {
    auto run = [&]() -> py::object { return operation(program, *arguments, **keywords); };
    // Inside an open scope the operation runs directly, without entering the program's scope a
    // second time.
    if (pyhost::is_true(is_inside_scope())) return run();
    py::object program_scope = program.attr("_program");
    // A program made without `vexa_program` holds None here, so an operation called on it outside
    // any scope fails this assertion.
    pyhost::check_assert(!program_scope.is_none());
    py::object result = py::none();
    // The block's body returns nothing, so the operation's result is carried out through the
    // captured `result`.
    pyhost::with_block(program_scope, [&](py::object) { result = run(); });
    return result;
}

// The wrapper that `with_program_scope` makes: a function `(self, *args,
// **kwargs)` that carries the wrapped operation's name and description
// (functools.update_wrapper, which also stores it as `__wrapped__`, so that its
// signature shows) and binds to an instance as a method does.
py::object make_scoped_wrapper(const py::object& module_name, const py::object& is_inside_scope,
                               const py::object& method) {
    pyhost::FunctionSpec spec;
    spec.name = "wrapper";
    // This is the qualified name a nested function of `with_program_scope` would have.
    // update_wrapper later overwrites it, with the name and module, by the wrapped method's own.
    spec.qualname = "with_program_scope.<locals>.wrapper";
    spec.module = module_name;
    spec.parameters = {{"self"},
                       {"args", pyhost::ParamKind::VarPositional},
                       {"kwargs", pyhost::ParamKind::VarKeyword}};
    // The slots follow `spec.parameters`: the instance, the tuple of extra positionals and the
    // dict of keywords. The slots are borrowed, so each is taken with a new reference rather than
    // stolen.
    spec.body = [is_inside_scope, method](PyObject* const* bound) -> py::object {
        auto arguments = py::reinterpret_borrow<py::tuple>(bound[1]);
        auto keywords = py::reinterpret_borrow<py::dict>(bound[2]);
        py::object program = py::reinterpret_borrow<py::object>(bound[0]);
        return call_in_program_scope(is_inside_scope, method, program, arguments, keywords);
    };
    return pyhost::make_function(std::move(spec));
}

// `with_program_scope(method)`, the decorator of the statement-issuing
// operations of `Vexa1Program`, and its type variable `F`.
py::object define_with_program_scope(py::module_& m) {
    py::object typing = py::module_::import("typing");
    py::object any_callable =
        typing.attr("Callable")[py::make_tuple(py::ellipsis(), typing.attr("Any"))];
    // Created from C++, the TypeVar would record the module of whichever Python frame is running,
    // so its `__module__` is set to this module.
    py::object f = typing.attr("TypeVar")("F", "bound"_a = any_callable);
    f.attr("__module__") = m.attr("__name__");
    m.attr("F") = f;

    return pyhost::function(
        m, "with_program_scope",
        [module_name = py::object(m.attr("__name__")),
         is_inside_scope = pyhost::import_attr("orvane.passes.utils", "is_inside_scope"),
         update_wrapper = pyhost::import_attr("functools", "update_wrapper")](py::object method) {
            // update_wrapper returns the same wrapper it was given, now carrying the method's
            // metadata, and that wrapper is what the decorator returns.
            return update_wrapper(make_scoped_wrapper(module_name, is_inside_scope, method), method);
        },
        py::arg("method"));
}

// --- Vexa1Program ---------------------------------------------------------------------

struct Vexa1Context {
    // The VariableSignature class, called with a name to build registry keys.
    py::object variable_signature;
    // The VariablesDB class; each program calls it with an empty dict to get its own registry.
    py::object variables_db;
    // The decorator that scoped_method applies to each statement-issuing method.
    py::object with_program_scope;
    // The array class that `assign_at_index` requires of its target.
    py::object vexa_arr;
    // The exception class raised when a target that is not an array is indexed.
    py::object indexing_error;
};

// Adds `name` to the class as `with_program_scope(operation)`.
template <class F, class... Extra>
void scoped_method(pyhost::ClassDef& cls, const Vexa1Context& context, const char* name, F&& f,
                   const Extra&... extra) {
    // The plain function is added first so that the decorator has something to wrap. It is read
    // back from the class `__dict__`, which gives the stored object without binding, and the
    // wrapper then replaces it under the same name.
    cls.method(name, std::forward<F>(f), extra...);
    cls.attr(name, context.with_program_scope(cls.cls().attr("__dict__")[name]));
}

// The variable registered under `name`, looked up through `_get_var`.
py::object variable_named(py::handle program, py::handle name) {
    // A name that was never registered raises UndeclaredVariableReferenceException through the
    // registry's `__missing__`.
    return program.attr("_get_var")(name);
}

void define_vexa1_accessors(pyhost::ClassDef& cls) {
    cls.property("variables_db",
                 [](py::object self) -> py::object { return self.attr("_variables_db"); });
    cls.property("dsl_program", [](py::object self) -> py::object {
        py::object scope = self.attr("_program");
        // Raising AttributeError from a property makes hasattr report False and getattr fall back
        // to its default, instead of handing back None.
        if (scope.is_none()) {
            pyhost::raise_new(PyExc_AttributeError,
                              "Still within program scope, cannot return the full program");
        }
        return scope.attr("_program");
    });
    cls.property("outputs", [](py::object self) -> py::object { return self.attr("_outputs"); });
    cls.property("inputs", [](py::object self) -> py::object { return self.attr("_inputs"); });
}

// Declares `var` through the SDK (an input stream only for an input, a result
// stream only for an output, either only when streams are wanted), registers it
// and lists its name.
py::object declare_variable(const Vexa1Context& context, py::object self, py::object var,
                            py::object is_input, py::object is_output, py::object is_stream) {
    bool input = pyhost::is_true(is_input);
    bool output = pyhost::is_true(is_output);
    bool stream = pyhost::is_true(is_stream);
    // Example: an input declared with `is_stream` false calls `declare(False, False)`, so no input
    // stream is made, yet its name still goes into `_inputs` below.
    var.attr("declare")(py::bool_(input && stream), py::bool_(output && stream));
    py::object name = var.attr("name");
    // The variable is registered only after the SDK declaration returned, so a failing declare
    // leaves nothing behind. A second variable of the same name replaces the first here, while its
    // name is appended to the lists again.
    self.attr("variables_db")[context.variable_signature(name)] = var;
    if (input) self.attr("_inputs").attr("append")(name);
    if (output) self.attr("_outputs").attr("append")(name);
    return name;
}

void define_vexa1_statements(pyhost::ClassDef& cls, const Vexa1Context& context) {
    scoped_method(
        cls, context, "declare_variable",
        [context](py::object self, py::object var, py::object is_input, py::object is_output,
                  py::object is_stream) {
            return declare_variable(context, self, var, is_input, is_output, is_stream);
        },
        py::arg("var"), py::arg("is_input"), py::arg("is_output"), py::arg("is_stream"),
        "Declares `var` through the SDK, registers it and lists it as an input or output; "
        "returns its name.");
    scoped_method(
        cls, context, "assign",
        [](py::object self, py::object target, py::object value) {
            // A non-str target raises TypeError, and an unknown name raises
            // UndeclaredVariableReferenceException. Otherwise the variable's own `assign` decides
            // between scalar and whole-array assignment.
            variable_named(self, pyhost::require_str(target, "target")).attr("assign")(value);
        },
        py::arg("target"), py::arg("value"), "Assigns `value` to the variable named `target`.");
    scoped_method(
        cls, context, "assign_at_index",
        [context](py::object self, py::object target, py::object index, py::object value) {
            py::object var = variable_named(self, pyhost::require_str(target, "target"));
            // A scalar Regcell is refused here with IndexingVariableException naming `target`,
            // before any SDK statement is issued.
            if (!py::isinstance(var, context.vexa_arr)) pyhost::raise(context.indexing_error(target));
            var.attr("assign_single")(index, value);
        },
        py::arg("target"), py::arg("index"), py::arg("value"),
        "Assigns `value` to one cell of the array variable named `target`.");
    scoped_method(
        cls, context, "save_all_outputs",
        [](py::object self) {
            // Each save reads the variable's result stream. An output declared without streams
            // therefore raises NoStreamVariableException and stops the loop.
            for (py::handle name : self.attr("outputs")) variable_named(self, name).attr("save")();
        },
        "Saves every output variable to its result stream, in declaration order.");
}

void define_vexa1_lookups(pyhost::ClassDef& cls, const Vexa1Context& context) {
    cls.method(
        "__getitem__",
        [](py::object self, py::object item) -> py::object {
            // Subscription gives the variable's SDK expression, for use inside further statements,
            // not the target variable itself.
            return variable_named(self, pyhost::require_str(item, "item")).attr("vexa_value_exp");
        },
        py::arg("item"));
    cls.method(
        "_get_var",
        [signature = context.variable_signature](py::object self, py::object item) -> py::object {
            // A freshly built key matches the registered one whenever the names are equal, because
            // the signature compares by `name`.
            py::object key = signature(pyhost::require_str(item, "item"));
            return self.attr("variables_db")[key];
        },
        py::arg("item"));
}

void define_vexa1_program(py::module_& m, const py::object& program, const Vexa1Context& context) {
    pyhost::ClassDef cls(m, "Vexa1Program", py::make_tuple(program));
    cls.init(
        [db = context.variables_db](py::object self, py::object vexa_program) {
            // Each instance gets its own empty registry and its own input and output lists.
            pyhost::set_field(self, "_variables_db", db(py::dict()));
            pyhost::set_field(self, "_outputs", py::list());
            pyhost::set_field(self, "_inputs", py::list());
            // With the default None, the program has no `dsl_program` and cannot run scoped
            // operations outside an already open scope.
            pyhost::set_field(self, "_program", vexa_program);
        },
        py::arg("vexa_program") = py::none());
    define_vexa1_accessors(cls);
    define_vexa1_statements(cls, context);
    define_vexa1_lookups(cls, context);
    cls.finish();
}

}  // namespace

PYBIND11_MODULE(programs, m) {
    // Program must exist before its subclasses, and the signature and the error before the
    // registry that uses both. The orvane.regcell imports load that module while this one loads.
    py::object program = define_program(m);
    define_textual_program(m, program);
    define_openqasm_program(m, program);

    Vexa1Context context;
    context.variable_signature = define_variable_signature(m);
    py::object undeclared = define_undeclared_reference_error(m);
    context.variables_db = define_variables_db(m, context.variable_signature, undeclared);
    context.with_program_scope = define_with_program_scope(m);
    context.vexa_arr = pyhost::import_attr("orvane.regcell", "VexaArr");
    context.indexing_error = pyhost::import_attr("orvane.regcell", "IndexingVariableException");
    define_vexa1_program(m, program, context);
}
