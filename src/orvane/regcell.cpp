// Target variables: each stands for one variable of the generated VEXA program
// and declares, assigns and saves it through the SDK. `Regcell` is a scalar,
// `VexaArr` a one-dimensional array with a fixed number of cells.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pyhost/pyhost.hpp"
#include "pyhost/sdk_loops.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// --- errors ---------------------------------------------------------------------------

struct Errors {
    // Raised when the value expression is read before `declare` has set it.
    py::object fetching_undeclared;
    // Raised when the result stream is read but none was declared.
    py::object no_stream;
    // Wraps an SDK failure during assignment.
    py::object assignment;
};

Errors define_errors(py::module_& m) {
    py::handle exception = PyExc_Exception;
    py::handle str_type = pyhost::builtin(PyUnicode_Type);
    // The common base of the two undeclared-variable errors. It stores the `name` they share,
    // which must be an exact str.
    py::object operating = pyhost::error_class(m, "OperatingOnUndeclaredVariableException",
                                               exception, {{"name", str_type}});
    pyhost::set_doc(operating,
                    "A target variable was used before it was declared, or saved without a stream.");

    Errors errors;
    // Given no fields, this error and the next keep the base's constructor and add only their
    // message, e.g. "Tried to operate on the variable 'q'." for the name 'q'.
    errors.fetching_undeclared =
        pyhost::error_class(m, "FetchingUndeclaredVariableException", operating, {},
                            "Tried to operate on the variable '{}'.", {"name"});
    errors.no_stream = pyhost::error_class(m, "NoStreamVariableException", operating, {},
                                           "No stream variable was declared for {}.", {"name"});
    // `value` is stored unchecked, and the message puts it first: value 3 into target "x" gives
    // "Vexa failed to assign 3 into x".
    errors.assignment = pyhost::error_class(m, "VexaAssignmentException", exception,
                                            {{"target_name", str_type}, {"value"}},
                                            "Vexa failed to assign {} into {}",
                                            {"value", "target_name"});
    pyhost::set_doc(errors.assignment, "The SDK refused an assignment; __cause__ is the SDK's error.");
    // Not kept in Errors; the class is reached as a module attribute, which is how the program
    // module imports it for `assign_at_index`.
    py::object indexing =
        pyhost::error_class(m, "IndexingVariableException", exception, {{"name", str_type}},
                            "The variable \"{}\" is not an array, and hence cannot be indexed",
                            {"name"});
    pyhost::set_doc(indexing, "A variable that is not an array (or bit register) is indexed.");
    return errors;
}

// --- type parameters ------------------------------------------------------------------

struct TypeParams {
    // NumberT, constrained to bool, int and float.
    py::object number_t;
    py::object vexa_variable;        // VexaVariable of the SDK's type hints
    py::object vexa_array_variable;  // VexaArrayVariable of the SDK's type hints
};

// A module-level type variable; called from C++ it would take the module of
// whatever Python frame is running, so its module is set explicitly.
py::object type_var(py::module_& m, const char* name, py::tuple constraints) {
    // The constraints are passed positionally, which makes a constrained TypeVar rather than a
    // bounded one.
    py::object var = pyhost::import_attr("typing", "TypeVar")(name, *constraints);
    var.attr("__module__") = m.attr("__name__");
    m.attr(name) = var;
    return var;
}

// NumberT, VexaExpT and AllExps: the element types and the six SDK variable
// types a target variable can declare.
TypeParams define_type_params(py::module_& m) {
    TypeParams params;
    params.vexa_variable = pyhost::import_attr("stravo.vexa.type_hints", "VexaVariable");
    params.vexa_array_variable = pyhost::import_attr("stravo.vexa.type_hints", "VexaArrayVariable");
    py::tuple elements = py::make_tuple(pyhost::builtin(PyBool_Type), pyhost::builtin(PyLong_Type),
                                        pyhost::builtin(PyFloat_Type));
    params.number_t = type_var(m, "NumberT", elements);

    // The list holds six entries in this order: VexaVariable of bool, int and float, then the same
    // three of VexaArrayVariable. VexaExpT and AllExps are both built from it.
    py::list declared;
    for (const py::object& variable : {params.vexa_variable, params.vexa_array_variable}) {
        for (py::handle element : elements) declared.append(variable[element]);
    }
    type_var(m, "VexaExpT", py::tuple(declared));
    m.attr("AllExps") = pyhost::import_attr("typing", "Union")[py::tuple(declared)];
    return params;
}

// --- shared SDK helpers ---------------------------------------------------------------

// A declared SDK value held in `field`; absent, the variable's `error` is raised.
py::object declared_field(py::handle self, const char* field, py::handle error) {
    // __init__ sets both declared fields to None and `declare` replaces them, so None here means
    // that SDK step has not run for this field.
    py::object value = pyhost::get_field(self, field);
    if (value.is_none()) pyhost::raise(error(self.attr("name")));
    return value;
}

// `save`: the value into the result stream, then the stream kept under the
// variable's name. Both steps are looked up on the object.
void save(py::object self) {
    // `_save_variable_to_stream` reads `stream_var`, so a variable without a result stream raises
    // NoStreamVariableException before `_save_all` opens a stream-processing block.
    self.attr("_save_variable_to_stream")();
    self.attr("_save_all")();
}

// --- RegcellBase ----------------------------------------------------------------------

void define_base_accessors(pyhost::ClassDef& base, const Errors& errors) {
    base.property("name", [](py::object self) -> py::object { return self.attr("_name"); });
    base.property("vexa_value_exp", [error = errors.fetching_undeclared](py::object self) {
        return declared_field(self, "_vexa_value_exp", error);
    });
    // `_stream_var` is set only when `declare` was asked for an output stream.
    base.property("stream_var", [error = errors.no_stream](py::object self) {
        return declared_field(self, "_stream_var", error);
    });
}

// Only the SDK assignment is guarded, the lookup of `vexa.assign` included;
// interrupts and exit requests pass unwrapped.
void define_wrapped_assign(pyhost::ClassDef& base, const py::object& vexa, const Errors& errors) {
    base.method(
        "_exception_wrapped_assign",
        [vexa, error = errors.assignment](py::object self, py::object assignee, py::object value) {
            pyhost::catch_exception([&] { vexa.attr("assign")(assignee, value); },
                                    [&](py::error_already_set& sdk_error) {
                                        // The new error gets the name and the value in its field
                                        // order, and the SDK's exception becomes its `__cause__`.
                                        pyhost::raise_from(error(self.attr("name"), value),
                                                           sdk_error.value());
                                    });
        },
        py::arg("assignee"), py::arg("value"));
}

// The result stream is declared first, so that it precedes the variable in the
// recorded program; an input variable is read from the stream of its own name
// and advanced once.
void declare(const py::object& vexa, py::object self, py::object declare_input_stream,
             py::object declare_output_stream) {
    bool input_stream = pyhost::is_true(declare_input_stream);
    bool output_stream = pyhost::is_true(declare_output_stream);
    // Without an output stream, `_stream_var` stays None and a later save raises.
    if (output_stream) pyhost::set_field(self, "_stream_var", vexa.attr("declare_stream")());
    // Computed after the stream and before the variable, by the subclass: a zero of `dtype` for a
    // scalar, a list of such zeros for an array.
    py::object init_value = self.attr("_get_init_value")();
    if (input_stream) {
        pyhost::set_field(self, "_vexa_value_exp",
                          vexa.attr("declare_input_stream")(self.attr("dtype"),
                                                            "name"_a = self.attr("name"),
                                                            "value"_a = init_value));
        // The expression is read back through the property, so the object the SDK returned is the
        // one advanced.
        vexa.attr("advance_input_stream")(self.attr("vexa_value_exp"));
    } else {
        // Without an input stream, `name` is not passed to the SDK, and the variable starts at
        // init_value.
        pyhost::set_field(self, "_vexa_value_exp",
                          vexa.attr("declare")(self.attr("dtype"), "value"_a = init_value));
    }
}

py::object define_regcell_base(py::module_& m, const py::object& vexa, const Errors& errors,
                               const TypeParams& params) {
    // The class is generic in the element type and the SDK expression type. Listing ABC among the
    // bases gives it ABCMeta, which the abstract methods below need to block instantiation.
    py::object generic = pyhost::import_attr("typing", "Generic")[py::make_tuple(
        params.number_t, m.attr("VexaExpT"))];
    pyhost::ClassDef base(m, "RegcellBase",
                          py::make_tuple(generic, pyhost::import_attr("abc", "ABC")));
    base.init(
        [](py::object self, py::object name, py::object dtype) {
            // Checked before any field is set, so a non-str name leaves the new object without
            // fields.
            py::str checked_name = pyhost::require_str(name, "name");
            pyhost::set_field(self, "_name", checked_name);
            pyhost::set_field(self, "dtype", dtype);
            pyhost::set_field(self, "_vexa_value_exp", py::none());
            pyhost::set_field(self, "_stream_var", py::none());
        },
        py::arg("name"), py::arg("dtype"));
    define_base_accessors(base, errors);
    define_wrapped_assign(base, vexa, errors);
    // The abstract bodies are empty. finish() recomputes the abstract set, so RegcellBase cannot
    // be instantiated, while Regcell and VexaArr, which define `_get_init_value`, `assign` and
    // `_save_variable_to_stream`, can.
    base.abstract_method("_get_init_value", [](py::object) {});
    base.method(
        "declare",
        [vexa](py::object self, py::object declare_input_stream, py::object declare_output_stream) {
            declare(vexa, self, declare_input_stream, declare_output_stream);
        },
        py::arg("declare_input_stream"), py::arg("declare_output_stream"));
    base.method("save", save);
    base.abstract_method("_save_variable_to_stream", [](py::object) {});
    base.method("_save_all", [vexa](py::object self) {
        // The stream is saved under the variable's own name inside the SDK's stream_processing
        // block.
        pyhost::with_block(vexa.attr("stream_processing")(), [&](py::object) {
            self.attr("stream_var").attr("save_all")(self.attr("name"));
        });
    });
    base.abstract_method("assign", [](py::object, py::object) {}, py::arg("value"));
    return base.finish();
}

// --- Regcell --------------------------------------------------------------------------

void define_regcell(py::module_& m, const py::object& vexa, const py::object& base,
                    const TypeParams& params) {
    // NumberT stays open, and the expression type is fixed to the SDK's scalar variable of that
    // element type.
    py::object bound = base[py::make_tuple(params.number_t, params.vexa_variable[params.number_t])];
    pyhost::ClassDef regcell(m, "Regcell", py::make_tuple(bound));
    regcell.method("_get_init_value",
                   [](py::object self) -> py::object { return self.attr("dtype")(0); });
    regcell.method(
        "assign",
        [](py::object self, py::object value) {
            // The whole expression is the assignee, and an SDK failure surfaces as
            // VexaAssignmentException.
            self.attr("_exception_wrapped_assign")(self.attr("vexa_value_exp"), value);
        },
        py::arg("value"));
    regcell.method("save", save);
    regcell.method("_save_variable_to_stream", [vexa](py::object self) {
        py::object variable = self.attr("vexa_value_exp");
        vexa.attr("save")(variable, self.attr("stream_var"));
    });
    regcell.finish();
}

// --- VexaArr --------------------------------------------------------------------------

// A list of values: each paired in order with the indices of range(start, stop,
// step), up to the shorter of the two. Only host integers make a range.
void assign_elementwise(py::object self, py::object values, py::object start, py::object stop,
                        py::object step) {
    for (const py::object& bound : {start, stop, step}) {
        // PyLong_Check also accepts bool and other int subclasses. Any other bound ends in
        // TypeError before any cell is assigned.
        if (!PyLong_Check(bound.ptr())) {
            pyhost::raise_type_error("Cannot dynamically assign values from pythonic list");
        }
    }
    py::object indices = pyhost::builtin(PyRange_Type)(start, stop, step);
    // zip stops at the shorter side. Size 5, values [7, 8, 9] and step 2 give range(0, 5, 2) = 0,
    // 2, 4, so cells 0, 2 and 4 get 7, 8 and 9; values [1, 2] with step 1 change only cells 0 and
    // 1.
    for (py::handle pair : pyhost::builtin(PyZip_Type)(indices, values)) {
        py::tuple index_and_value = py::reinterpret_borrow<py::tuple>(pair);
        self.attr("assign_single")(index_and_value[0], index_and_value[1]);
    }
}

void assign_range(const py::object& vexa, const py::object& sequence_abc, py::object self,
                  py::object value, py::object start, py::object stop, py::object step) {
    // A None stop means up to `size`, i.e. the rest of the array.
    if (stop.is_none()) stop = self.attr("size");
    // Any Sequence takes the element-wise branch, str included, whose characters go one per cell.
    if (py::isinstance(value, sequence_abc)) {
        assign_elementwise(self, value, start, stop, step);
        return;
    }
    // One value into every cell that an SDK loop reaches, whatever the size. The
    // loop advances by `step`, so it reaches the cells the element-wise branch
    // would walk.
    pyhost::in_sdk_loop(vexa, start, stop, step,
                        [&](const py::object& index) { self.attr("assign_single")(index, value); });
}

void define_vexa_arr_cells(pyhost::ClassDef& arr) {
    arr.method(
        "assign_single",
        [](py::object self, py::object idx, py::object value) {
            // Each cell is assigned and wrapped on its own, so an SDK failure names the array
            // together with the single refused value.
            py::object cell = self.attr("get_single_index")(idx);
            self.attr("_exception_wrapped_assign")(cell, value);
        },
        py::arg("idx"), py::arg("value"));
    arr.method(
        "get_single_index",
        [](py::object self, py::object idx) -> py::object {
            // An undeclared array raises FetchingUndeclaredVariableException here; otherwise the
            // SDK array expression is indexed with `idx` as given.
            return self.attr("vexa_value_exp")[idx];
        },
        py::arg("idx"));
}

void define_vexa_arr(py::module_& m, const py::object& vexa, const py::object& base,
                     const TypeParams& params) {
    py::object bound =
        base[py::make_tuple(params.number_t, params.vexa_array_variable[params.number_t])];
    pyhost::ClassDef arr(m, "VexaArr", py::make_tuple(bound));
    arr.init(
        [base](py::object self, py::object name, py::object dtype, py::object size) {
            // Converted before the base initializer runs, so a bad size raises TypeError first. A
            // float 4.0 becomes 4, and the string "4" is refused.
            py::int_ cells = pyhost::to_integer(size, "size");
            // The base initializer is called explicitly, because this class defines its own
            // __init__ that takes the extra `size`.
            base.attr("__init__")(self, name, dtype);
            pyhost::set_field(self, "size", cells);
        },
        py::arg("name"), py::arg("dtype"), py::arg("size"));
    arr.method("_get_init_value", [](py::object self) -> py::object {
        py::list one_cell;
        one_cell.append(self.attr("dtype")(0));
        // One zero repeated `size` times; dtype float with size 3 gives [0.0, 0.0, 0.0].
        return one_cell * self.attr("size");
    });
    define_vexa_arr_cells(arr);
    arr.method(
        "assign", [](py::object self, py::object value) { self.attr("assign_range")(value); },
        py::arg("value"));
    arr.method(
        "assign_range",
        [vexa, sequence_abc = pyhost::import_attr("collections.abc", "Sequence")](
            py::object self, py::object value, py::object start, py::object stop, py::object step) {
            assign_range(vexa, sequence_abc, self, value, start, stop, step);
        },
        py::arg("value"), py::arg("start") = 0, py::arg("stop") = py::none(),
        py::arg("step") = 1);
    arr.method("_save_variable_to_stream", [vexa](py::object self) {
        // Cells 0 to size - 1 are saved into the same result stream, in index order, inside an SDK
        // loop.
        pyhost::in_sdk_loop(vexa, py::int_(0), self.attr("size"), py::int_(1),
                            [&](const py::object& index) {
                                py::object cell = self.attr("vexa_value_exp")[index];
                                vexa.attr("save")(cell, self.attr("stream_var"));
                            });
    });
    arr.finish();
}

}  // namespace

// NumberT and VexaExpT must be module attributes before RegcellBase is built, because its generic
// base reads VexaExpT from the module; the base's methods also need the errors.
PYBIND11_MODULE(regcell, m) {
    py::object vexa = pyhost::import_attr("stravo", "vexa");
    TypeParams params = define_type_params(m);
    Errors errors = define_errors(m);
    py::object base = define_regcell_base(m, vexa, errors, params);
    define_regcell(m, vexa, base, params);
    define_vexa_arr(m, vexa, base, params);
}
