/*
 * Defines a Python-callable function object that runs a C++ body with Python's calling rules.
 * make_core checks a FunctionSpec's parameters as a Python signature and precomputes the counts
 * binding needs; make_function wraps the result in a garbage-collected instance of a static type
 * built once. Calls come in by vectorcall: when only the exact number of positional arguments
 * arrives for a signature of positional parameters alone, the caller's array goes straight to the
 * body; otherwise bind_and_call lays the arguments into one slot per parameter, fills *args,
 * **kwargs and defaults, and raises TypeErrors worded as the interpreter words them. The detail
 * helpers name parameters from annotations and word conversion failures.
 */
#include "pyhost/function.hpp"

#include <cxxabi.h>
#include <pybind11/gil_safe_call_once.h>
#include <structmember.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>

#include "pyhost/args.hpp"
#include "pyhost/errors.hpp"

namespace pyhost {
namespace {

bool is_positional(ParamKind kind) {
    return kind == ParamKind::PositionalOnly || kind == ParamKind::PositionalOrKeyword;
}

bool is_variadic(ParamKind kind) {
    return kind == ParamKind::VarPositional || kind == ParamKind::VarKeyword;
}

// What a function knows of its parameters, in the form that binding reads.
struct Core {
    std::vector<Parameter> parameters;
    // Interned so that keyword_parameter's first pass can match a keyword by pointer.
    std::vector<py::object> names;  // interned
    Py_ssize_t positional_only = 0;
    Py_ssize_t positional = 0;           // positional-only and positional-or-keyword, first
    Py_ssize_t required_positional = 0;  // the positional ones before the first default
    // Index of the *args parameter, -1 when there is none; var_keyword likewise for **kwargs.
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
    // Cleared by any variadic or keyword-only parameter, which turns off the vectorcall fast path.
    bool plain = true;  // positional parameters only
    Body body;
};

// Thrown as a C++ exception, not a Python error, because a definition problem is found while
// building the function, not during a call.
[[noreturn]] void refuse_definition(const std::string& qualname, const std::string& problem) {
    throw std::invalid_argument(qualname + ": " + problem);
}

// Checks that the parameters form a Python signature and derives what binding needs.
std::unique_ptr<Core> make_core(FunctionSpec& spec) {
    auto core = std::make_unique<Core>();
    // The smallest kind, so the first parameter always passes the order check.
    ParamKind previous = ParamKind::PositionalOnly;
    bool defaulted_positional = false;
    for (std::size_t i = 0; i < spec.parameters.size(); ++i) {
        const Parameter& parameter = spec.parameters[i];
        const Py_ssize_t index = static_cast<Py_ssize_t>(i);
        // Relies on ParamKind's declared order; kinds may not decrease, and a second *args or
        // **kwargs right after the first is refused. For example, (a, *args, *more) and a
        // keyword-only parameter followed by a positional one are both refused.
        if (parameter.kind < previous || (is_variadic(parameter.kind) && i > 0 && parameter.kind == previous)) {
            refuse_definition(spec.qualname, "parameter '" + parameter.name + "' is out of order");
        }
        previous = parameter.kind;
        if (is_variadic(parameter.kind) && parameter.default_value) {
            refuse_definition(spec.qualname, "variadic parameter '" + parameter.name + "' has a default");
        }
        // For (a, b=1, c) the check refuses c; for (a, b=1) required_positional ends at 1 and
        // positional at 2. Keyword-only parameters may mix defaults freely, as in Python.
        if (is_positional(parameter.kind)) {
            if (parameter.default_value) {
                defaulted_positional = true;
            } else if (defaulted_positional) {
                refuse_definition(spec.qualname, "non-default parameter '" + parameter.name +
                                                     "' follows a default one");
            } else {
                ++core->required_positional;
            }
            ++core->positional;
            if (parameter.kind == ParamKind::PositionalOnly) ++core->positional_only;
        } else {
            core->plain = false;
        }
        if (parameter.kind == ParamKind::VarPositional) core->var_positional = index;
        if (parameter.kind == ParamKind::VarKeyword) core->var_keyword = index;
        // Interning can fail; checked turns that into a thrown Python error.
        core->names.push_back(checked(PyUnicode_InternFromString(parameter.name.c_str())));
    }
    // spec loses its parameters and body here, so the caller must read only its other fields
    // afterwards.
    core->parameters = std::move(spec.parameters);
    core->body = std::move(spec.body);
    return core;
}

// The type's vectorcall, dict and weak-reference offsets point into this layout; core is owned and
// deleted in function_dealloc.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* signature;
    PyObject* annotations;
    Core* core;
};

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

// --- the host's argument errors, worded as the interpreter words them ----------------

[[noreturn]] void raise_formatted(PyObject* text) {
    // Takes ownership of the formatted text; if formatting itself failed, checked throws that
    // error instead.
    py::object owned = checked(text);
    PyErr_SetObject(PyExc_TypeError, owned.ptr());
    throw py::error_already_set();
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
py::str quoted_list(const std::vector<PyObject*>& names) {
    std::vector<py::object> quoted;
    for (PyObject* name : names) quoted.push_back(checked(PyObject_Repr(name)));
    const std::size_t count = quoted.size();
    if (count == 1) return py::str(quoted[0]);
    if (count == 2) return py::str(quoted[0]) + py::str(" and ") + py::str(quoted[1]);
    py::list head;
    // All names but the last two are joined by commas; the last two are added with the Oxford
    // comma.
    for (std::size_t i = 0; i + 2 < count; ++i) head.append(quoted[i]);
    return py::str(", ").attr("join")(head) + py::str(", ") + py::str(quoted[count - 2]) +
           py::str(", and ") + py::str(quoted[count - 1]);
}

[[noreturn]] void raise_missing(const FunctionObject* self, const char* kind,
                                const std::vector<PyObject*>& names) {
    py::str listed = quoted_list(names);
    // For example, "f() missing 2 required positional arguments: 'a' and 'b'".
    raise_formatted(PyUnicode_FromFormat("%U() missing %i required %s argument%s: %U", self->qualname,
                                         static_cast<int>(names.size()), kind,
                                         names.size() == 1 ? "" : "s", listed.ptr()));
}

[[noreturn]] void raise_too_many_positional(const FunctionObject* self, Py_ssize_t given,
                                            PyObject* const* slots) {
    const Core& core = *self->core;
    Py_ssize_t keyword_only_given = 0;
    for (std::size_t i = 0; i < core.parameters.size(); ++i) {
        // Keywords are bound before this runs, so filled keyword-only slots can be counted.
        if (core.parameters[i].kind == ParamKind::KeywordOnly && slots[i] != nullptr) ++keyword_only_given;
    }
    const bool has_defaults = core.positional > core.required_positional;
    // For def f(a, b=1, *, k) called as f(1, 2, 3, k=4) the message reads "f() takes from 1 to 2
    // positional arguments but 3 positional arguments (and 1 keyword-only argument) were given".
    py::object expected = checked(
        has_defaults ? PyUnicode_FromFormat("from %zd to %zd", core.required_positional, core.positional)
                     : PyUnicode_FromFormat("%zd", core.positional));
    const bool plural = has_defaults || core.positional != 1;
    py::object keyword_only =
        checked(keyword_only_given
                    ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                           given != 1 ? "s" : "", keyword_only_given,
                                           keyword_only_given != 1 ? "s" : "")
                    : PyUnicode_FromString(""));
    raise_formatted(PyUnicode_FromFormat("%U() takes %U positional argument%s but %zd%U %s given",
                                         self->qualname, expected.ptr(), plural ? "s" : "", given,
                                         keyword_only.ptr(),
                                         given == 1 && !keyword_only_given ? "was" : "were"));
}

// The positional-only parameters that the call named as keywords; raises when there are any.
void refuse_positional_only_keywords(const FunctionObject* self, PyObject* kwnames) {
    const Core& core = *self->core;
    py::list named;
    for (Py_ssize_t i = 0; i < core.positional_only; ++i) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            // The pointer test avoids a rich comparison when both are the same string object.
            int same = keyword == core.names[i].ptr()
                           ? 1
                           : PyObject_RichCompareBool(core.names[i].ptr(), keyword, Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) named.append(keyword);
        }
    }
    if (named.empty()) return;
    // Several names go inside one pair of quotes, for example 'a, b'.
    py::str listed = named.size() == 1 ? py::str(named[0]) : py::str(", ").attr("join")(named);
    raise_formatted(PyUnicode_FromFormat(
        "%U() got some positional-only arguments passed as keyword arguments: '%U'", self->qualname,
        listed.ptr()));
}

// --- binding --------------------------------------------------------------------------

// The parameter that takes `keyword`, or -1.
Py_ssize_t keyword_parameter(const Core& core, PyObject* keyword) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(core.names.size());
    // Positional-only and variadic parameters are skipped, so a keyword such as "args" never fills
    // the *args slot. A first pass by identity handles interned keywords without rich comparisons;
    // the second pass compares by value.
    for (Py_ssize_t i = core.positional_only; i < count; ++i) {
        if (core.names[i].ptr() == keyword && !is_variadic(core.parameters[i].kind)) return i;
    }
    for (Py_ssize_t i = core.positional_only; i < count; ++i) {
        if (is_variadic(core.parameters[i].kind)) continue;
        int same = PyObject_RichCompareBool(core.names[i].ptr(), keyword, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return i;
    }
    return -1;
}

void bind_keywords(const FunctionObject* self, PyObject* const* values, PyObject* kwnames,
                   PyObject** slots, PyObject* star_kwargs) {
    const Core& core = *self->core;
    // In a vectorcall the keyword values follow the positional ones, one per entry of kwnames, in
    // the same order.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = values[k];
        Py_ssize_t index = keyword_parameter(core, keyword);
        if (index < 0) {
            // An unmatched keyword goes into **kwargs when there is one; otherwise a
            // positional-only name used as a keyword gets its own message before the generic one.
            if (star_kwargs != nullptr) {
                if (PyDict_SetItem(star_kwargs, keyword, value) != 0) throw py::error_already_set();
                continue;
            }
            if (core.positional_only > 0) refuse_positional_only_keywords(self, kwnames);
            raise_formatted(PyUnicode_FromFormat("%U() got an unexpected keyword argument '%S'",
                                                 self->qualname, keyword));
        }
        // A slot already filled by a positional argument or an earlier keyword means two values
        // for one parameter.
        if (slots[index] != nullptr) {
            raise_formatted(PyUnicode_FromFormat("%U() got multiple values for argument '%S'",
                                                 self->qualname, keyword));
        }
        slots[index] = value;
    }
}

void fill_defaults(const FunctionObject* self, Py_ssize_t nargs, PyObject** slots) {
    const Core& core = *self->core;
    // When fewer positional arguments came than positional parameters, the required ones must have
    // been filled by keyword. For f(a, b, c=3) called as f(1, b=2): nargs is 1, b's slot is
    // filled, nothing is missing, and c takes its default.
    if (nargs < core.positional) {
        std::vector<PyObject*> missing;
        for (Py_ssize_t i = nargs; i < core.required_positional; ++i) {
            if (slots[i] == nullptr) missing.push_back(core.names[i].ptr());
        }
        if (!missing.empty()) raise_missing(self, "positional", missing);
        for (Py_ssize_t i = std::max(nargs, core.required_positional); i < core.positional; ++i) {
            // Defaults go in as borrowed pointers owned by core, which outlives the call.
            if (slots[i] == nullptr) slots[i] = core.parameters[i].default_value.ptr();
        }
    }
    std::vector<PyObject*> missing;
    for (std::size_t i = 0; i < core.parameters.size(); ++i) {
        const Parameter& parameter = core.parameters[i];
        // Each unfilled keyword-only parameter takes its default or is reported; all missing ones
        // are listed in one error.
        if (parameter.kind != ParamKind::KeywordOnly || slots[i] != nullptr) continue;
        if (parameter.default_value) {
            slots[i] = parameter.default_value.ptr();
        } else {
            missing.push_back(core.names[i].ptr());
        }
    }
    if (!missing.empty()) raise_missing(self, "keyword-only", missing);
}

py::object bind_and_call(const FunctionObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    const Core& core = *self->core;
    const std::size_t count = core.parameters.size();
    // Slots are borrowed pointers except the two owned star objects; up to eight parameters use
    // the stack array.
    std::array<PyObject*, 8> small{};
    std::vector<PyObject*> large;
    PyObject** slots = small.data();
    if (count > small.size()) {
        large.assign(count, nullptr);
        slots = large.data();
    }
    // Positional arguments beyond the positional parameters go into the *args tuple, each with a
    // new reference because PyTuple_SET_ITEM takes ownership.
    const Py_ssize_t taken = std::min(nargs, core.positional);
    std::copy(args, args + taken, slots);
    py::object star_args;
    py::object star_kwargs;
    if (core.var_positional >= 0) {
        star_args = checked(PyTuple_New(nargs - taken));
        for (Py_ssize_t i = taken; i < nargs; ++i) {
            PyTuple_SET_ITEM(star_args.ptr(), i - taken, Py_NewRef(args[i]));
        }
        slots[core.var_positional] = star_args.ptr();
    }
    if (core.var_keyword >= 0) {
        star_kwargs = checked(PyDict_New());
        slots[core.var_keyword] = star_kwargs.ptr();
    }
    // Keywords are bound before the too-many-positional check so that error can count the
    // keyword-only arguments given.
    if (kwnames != nullptr) bind_keywords(self, args + nargs, kwnames, slots, star_kwargs.ptr());
    if (nargs > core.positional && core.var_positional < 0) raise_too_many_positional(self, nargs, slots);
    fill_defaults(self, nargs, slots);
    // After fill_defaults every slot is non-null, one per parameter in declaration order.
    return core.body(slots);
}

// Runs `call`, reporting any failure as the host's error: the interpreter's C
// code called it, and a C++ exception must not cross that code (see
// report_handled_exception). Only a thread's cancellation travels on, as it
// must.
template <class Call>
PyObject* reporting_errors(Call&& call) {
    try {
        // release hands the body's new reference to the interpreter as the call's result.
        return std::forward<Call>(call)().release().ptr();
    } catch (py::error_already_set& error) {
        report_error(error);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        report_handled_exception();
    }
    return nullptr;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
    const FunctionObject* self = as_function(callable);
    const Core& core = *self->core;
    // PyVectorcall_NARGS strips the offset flag that nargsf may carry.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The fast path passes the caller's own argument array to the body without copying, which
    // matches one-slot-per-parameter only when every parameter is positional and each got exactly
    // one argument.
    if (core.plain && kwnames == nullptr && nargs == core.positional) {
        return reporting_errors([&] { return core.body(args); });
    }
    return reporting_errors([&] { return bind_and_call(self, args, nargs, kwnames); });
}

// --- the type -------------------------------------------------------------------------

int function_traverse(PyObject* object, visitproc visit, void* arg) {
    // Name and qualname are always strings and cannot form cycles, so they are not visited;
    // default values held by core are.
    FunctionObject* self = as_function(object);
    Py_VISIT(self->module);
    Py_VISIT(self->doc);
    Py_VISIT(self->dict);
    Py_VISIT(self->signature);
    Py_VISIT(self->annotations);
    if (self->core != nullptr) {
        for (const Parameter& parameter : self->core->parameters) Py_VISIT(parameter.default_value.ptr());
    }
    return 0;
}

int function_clear(PyObject* object) {
    FunctionObject* self = as_function(object);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->signature);
    Py_CLEAR(self->annotations);
    return 0;
}

void function_dealloc(PyObject* object) {
    FunctionObject* self = as_function(object);
    // Untracked first so the collector never walks a half-destroyed object; weak references are
    // cleared while the fields are still intact.
    PyObject_GC_UnTrack(object);
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(object);
    function_clear(object);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    // Deleting core last releases the parameters, their defaults and the body.
    delete self->core;
    self->core = nullptr;
    PyObject_GC_Del(object);
}

PyObject* function_repr(PyObject* object) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(object)->qualname, object);
}

// Read from a class, the function itself; read from an instance, a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    // With Py_TPFLAGS_METHOD_DESCRIPTOR set, the interpreter may also call the function directly
    // with the instance first, without making this bound method.
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// Pickled and copied by reference, as Python functions are.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

int set_text(PyObject** field, PyObject* value, const char* refusal) {
    // A deletion arrives as null and is refused like a non-string.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->name, value, "__name__ must be set to a string object");
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}

PyObject* get_doc(PyObject* self, void*) {
    PyObject* doc = as_function(self)->doc;
    return Py_NewRef(doc != nullptr ? doc : Py_None);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    // Any object is accepted; a deletion stores null, which get_doc shows as None.
    Py_XSETREF(as_function(self)->doc, Py_XNewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* function = as_function(self);
    // Created on first read and kept, so changes made to the returned dict persist.
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
        if (function->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(function->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    // None or a deletion clears the dict; the next read creates a fresh empty one.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

py::object build_signature(const Core& core) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter_type = inspect.attr("Parameter");
    // Indexed by ParamKind's value, so this list must follow ParamKind's declared order.
    static constexpr const char* kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD",
                                                 "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
    py::list parameters;
    for (std::size_t i = 0; i < core.parameters.size(); ++i) {
        const Parameter& parameter = core.parameters[i];
        py::object kind = parameter_type.attr(kind_names[static_cast<int>(parameter.kind)]);
        if (parameter.default_value) {
            parameters.append(parameter_type(core.names[i], kind, py::arg("default") = parameter.default_value));
        } else {
            parameters.append(parameter_type(core.names[i], kind));
        }
    }
    return inspect.attr("Signature")(parameters);
}

// A wrapper (a function given `__wrapped__`, as functools.update_wrapper does)
// shows the signature of what it wraps: it has none of its own to show.
bool is_wrapper(const FunctionObject* self) {
    // The borrowed lookup keeps no reference and only tests presence.
    return self->dict != nullptr && PyDict_GetItemString(self->dict, "__wrapped__") != nullptr;
}

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* function = as_function(self);
    if (function->signature == nullptr) {
        if (is_wrapper(function)) {
            // The AttributeError makes hasattr report false, so inspect.signature keeps unwrapping
            // to the wrapped object.
            PyErr_SetString(PyExc_AttributeError, "__signature__");
            return nullptr;
        }
        // A failed build leaves the error set and caches nothing, so the next read tries again.
        function->signature = reporting_errors([&] { return build_signature(*function->core); });
        if (function->signature == nullptr) return nullptr;
    }
    return Py_NewRef(function->signature);
}

int set_signature(PyObject* self, PyObject* value, void*) {
    // Any value is stored; a deletion stores null, and the next read builds the signature again.
    Py_XSETREF(as_function(self)->signature, Py_XNewRef(value));
    return 0;
}

// T_OBJECT reads a null field as None and allows assignment and deletion.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type, as the interpreter's own function type is: its name and
// module come from `tp_name`, and instances cannot be made from Python.
PyTypeObject* build_function_type() {
    // Static storage lives for the whole process, as the type object must; function_type makes
    // sure it is readied once.
    static PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "pyhost.function";
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                    Py_TPFLAGS_METHOD_DESCRIPTOR;
    type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type.tp_dictoffset = offsetof(FunctionObject, dict);
    type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    type.tp_dealloc = function_dealloc;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_repr = function_repr;
    // Calls that bring a tuple and a dict are routed through the same vectorcall slot.
    type.tp_call = PyVectorcall_Call;
    type.tp_descr_get = function_descr_get;
    type.tp_members = function_members;
    type.tp_getset = function_getset;
    type.tp_methods = function_methods;
    if (PyType_Ready(&type) != 0) throw py::error_already_set();
    return &type;
}

PyTypeObject* function_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyTypeObject*> type;
    return type.call_once_and_store_result(build_function_type).get_stored();
}

}  // namespace

py::object make_function(FunctionSpec spec) {
    // The core is built first, so a refused definition throws before any object exists.
    std::unique_ptr<Core> core = make_core(spec);
    py::str name(spec.name);
    py::str qualname(spec.qualname);
    // Every field is set before PyObject_GC_Track, so the collector never reads an uninitialised
    // pointer.
    FunctionObject* self = PyObject_GC_New(FunctionObject, function_type());
    if (self == nullptr) throw py::error_already_set();
    self->vectorcall = function_vectorcall;
    self->name = name.release().ptr();
    self->qualname = qualname.release().ptr();
    // The module and doc references move from spec into the object.
    self->module = spec.module.release().ptr();
    self->doc = spec.doc.release().ptr();
    self->dict = nullptr;
    self->weakrefs = nullptr;
    self->signature = nullptr;
    self->annotations = nullptr;
    self->core = core.release();
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

namespace detail {

// Gives the C++ parameter list Python names and kinds. A receiver is a first non-variadic
// parameter when receiver is not None; unnamed parameters get self or cls, args, kwargs, or arg0,
// arg1 and so on. For kinds (receiver, positional, positional, *args) and two annotation names,
// both the receiver and *args are skipped.
std::vector<Parameter> name_parameters(const std::string& qualname, const std::vector<ParamKind>& cpp_kinds,
                                       Annotations& annotations, Receiver receiver) {
    const std::size_t count = cpp_kinds.size();
    const std::size_t variadic = static_cast<std::size_t>(std::count_if(cpp_kinds.begin(), cpp_kinds.end(), is_variadic));
    const bool has_receiver = receiver != Receiver::None && count > 0 && !is_variadic(cpp_kinds[0]);
    const std::size_t given = annotations.named.size();
    // The annotations name every parameter, or all but the receiver, or all
    // but `*args` / `**kwargs`, or all but both; none at all leaves every name
    // to its default.
    bool skip_receiver = false;
    bool skip_variadic = false;
    if (given == count) {
    } else if (has_receiver && given + 1 == count) {
        skip_receiver = true;
    } else if (variadic > 0 && given + variadic == count) {
        skip_variadic = true;
    } else if (variadic > 0 && has_receiver && given + variadic + 1 == count) {
        skip_receiver = skip_variadic = true;
    } else if (given != 0) {
        refuse_definition(qualname, std::to_string(given) + " argument names for " + std::to_string(count) +
                                        " parameters");
    }
    std::vector<Parameter> parameters;
    std::size_t next = 0;
    std::size_t unnamed = 0;
    bool after_var_positional = false;
    for (std::size_t i = 0; i < count; ++i) {
        const bool is_receiver = has_receiver && i == 0;
        const ParamKind kind = cpp_kinds[i];
        const bool annotated =
            given > 0 && !(is_receiver && skip_receiver) && !(is_variadic(kind) && skip_variadic);
        // index counts only annotated parameters, so keyword_only_from and positional_only_until
        // are positions in annotations.named, not in cpp_kinds.
        const std::size_t index = annotated ? next++ : SIZE_MAX;
        Parameter parameter;
        if (annotated) {
            parameter = annotations.named[index];
        } else if (is_receiver) {
            parameter.name = receiver == Receiver::Self ? "self" : "cls";
        } else if (kind == ParamKind::VarPositional) {
            parameter.name = "args";
        } else if (kind == ParamKind::VarKeyword) {
            parameter.name = "kwargs";
        } else {
            parameter.name = "arg" + std::to_string(unnamed++);
        }
        if (is_variadic(kind)) {
            parameter.kind = kind;
            after_var_positional = after_var_positional || kind == ParamKind::VarPositional;
        } else if (after_var_positional || (annotated && index >= annotations.keyword_only_from)) {
            parameter.kind = ParamKind::KeywordOnly;
        } else if (annotations.has_positional_only &&
                   (annotated ? index < annotations.positional_only_until : is_receiver)) {
            parameter.kind = ParamKind::PositionalOnly;
        } else {
            parameter.kind = ParamKind::PositionalOrKeyword;
        }
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

std::string expected_type_text(const char* caster_name) {
    // pybind11 writes a type with distinct input and output names as "@in@out@".
    std::string text(caster_name);
    // For example, "@int@str@" gives "int"; with no closing '@' everything after the first is
    // kept.
    if (!text.empty() && text.front() == '@') {
        std::size_t end = text.find('@', 1);
        return text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return text;
}

void raise_unconvertible(const std::string& name, const std::string& expected, PyObject* value) {
    // Worded as "Argument 'x' has incorrect type (expected E, got T)", with T the value's type
    // name.
    raise_type_error("Argument '" + name + "' has incorrect type (expected " + expected + ", got " +
                     type_name(py::type::handle_of(value)) + ")");
}

}  // namespace detail

}  // namespace pyhost
