// The operation catalogue of a hardware description: the check that an
// operation callable takes exactly the call its key describes, the errors of
// that check, and the `Deedbook` that resolves an operation call to its
// callable and positional argument tuple.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <utility>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// ---------------------------------------------------------------------------
// Errors of an operation callable that does not fit its key
// ---------------------------------------------------------------------------

// The callable's name for the messages: its `__name__`, or its text form for
// callables that have none (partials, callable objects), so that turning the
// error into text never fails.
py::str callable_name(py::handle operation) {
    try {
        return py::str(operation.attr("__name__"_name));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        return py::repr(operation);
    }
}

py::object key_of(py::handle error) { return error.attr("_identifier"_name); }
py::str callable_name_of(py::handle error) { return callable_name(error.attr("_operation"_name)); }

// "a varying number of" for a key with any number of qubits, else the count.
py::str parametric_qubits_text(py::handle key) {
    if (pyhost::is_true(key.attr("is_varying_number_of_qubits"_name))) return py::str("a varying number of");
    return py::str(key.attr("number_of_parametric_qubits"_name));
}

py::object define_operation_definition_exception(py::module_& m) {
    pyhost::ClassDef cls(m, "OperationDefinitionException",
                         py::make_tuple(py::handle(PyExc_ValueError)));
    cls.doc("An operation callable does not fit its key, raised while a Rigsheet is built:\n"
            "the callable must take the key's parameters, then its qubits, as positional\n"
            "arguments, and a key of any number of qubits needs *args.");
    // Stores the key and the callable; the texts of the subclasses are built
    // from them when the error is turned into text.
    cls.init(
        [](py::object self, py::object identifier, py::object operation) {
            pyhost::set_field(self, "_identifier", identifier);
            pyhost::set_field(self, "_operation", operation);
        },
        py::arg("identifier"), py::arg("operation"));
    return cls.finish();
}

// The texts of the four errors, built from the fields when shown.
py::object non_var_positional_last_argument_text(py::object self) {
    return py::str("Operation '{}' is said to have a varying number of qubit inputs, so the given "
                   "vexa-function ({}) should have *args as its last parameter (The name 'args' is not "
                   "mandatory).")
        .format(key_of(self).attr("name"_name), callable_name_of(self));
}

py::object keyword_argument_with_no_default_text(py::object self) {
    return py::str("The vexa-function {} has a keyword argument with no default value, so it cannot be "
                   "set when beign called.")
        .format(callable_name_of(self));
}

py::object unexpected_var_positional_argument_text(py::object self) {
    return py::str("Operation '{}' should not have a varying number of qubit inputs,but the given "
                   "vexa-function ({}) have an *args in its signature.")
        .format(key_of(self).attr("name"_name), callable_name_of(self));
}

py::object number_of_parameters_mismatch_text(py::object self) {
    py::object key = key_of(self);
    return py::str("Operation '{}' is said to have {} parameters and {} parametric qubits,so the given "
                   "vexa-function ({}) should have {} arguments.")
        .format(key.attr("name"_name), key.attr("number_of_params"_name), parametric_qubits_text(key),
                callable_name_of(self), self.attr("_expected_args"_name));
}

py::object define_definition_error(py::module_& m, const char* name, const py::object& base,
                                   py::object (*text)(py::object)) {
    pyhost::ClassDef cls(m, name, py::make_tuple(base));
    cls.method("__str__", text);
    return cls.finish();
}

// Takes the expected count besides the key and the callable.
py::object define_number_of_parameters_mismatch(py::module_& m, const py::object& base) {
    pyhost::ClassDef cls(m, "NumberOfParametersMismatch", py::make_tuple(base));
    cls.init(
        [base](py::object self, py::object identifier, py::object operation, py::object expected_args) {
            pyhost::set_field(self, "_expected_args", pyhost::to_integer(expected_args, "expected_args"));
            base.attr("__init__"_name)(self, identifier, operation);
        },
        py::arg("identifier"), py::arg("operation"), py::arg("expected_args"));
    cls.method("__str__", number_of_parameters_mismatch_text);
    return cls.finish();
}

// The errors that the check raises.
struct DefinitionErrors {
    py::object non_var_positional_last_argument;
    py::object keyword_argument_with_no_default;
    py::object unexpected_var_positional_argument;
    py::object number_of_parameters_mismatch;
};

DefinitionErrors define_definition_errors(py::module_& m) {
    py::object base = define_operation_definition_exception(m);
    DefinitionErrors errors;
    errors.non_var_positional_last_argument = define_definition_error(
        m, "NonVarPositionalLastArgument", base, non_var_positional_last_argument_text);
    errors.keyword_argument_with_no_default = define_definition_error(
        m, "KeywordArgumentWithNoDefault", base, keyword_argument_with_no_default_text);
    errors.unexpected_var_positional_argument = define_definition_error(
        m, "UnexpectedVarPositionalArgument", base, unexpected_var_positional_argument_text);
    errors.number_of_parameters_mismatch = define_number_of_parameters_mismatch(m, base);
    return errors;
}

// ---------------------------------------------------------------------------
// The check of an operation callable against its key
// ---------------------------------------------------------------------------

// The positional parameters through which a positional-only call reaches the
// callable: what the check counts.
struct CountedParameters {
    size_t count = 0;
    bool has_var_positional = false;
    bool last_is_var_positional = false;
};

class OperationCallableCheck {
public:
    explicit OperationCallableCheck(DefinitionErrors errors) : errors_(std::move(errors)) {
        py::module_ inspect = py::module_::import("inspect");
        signature_ = inspect.attr("signature"_name);
        py::object parameter = inspect.attr("Parameter"_name);
        var_positional_ = parameter.attr("VAR_POSITIONAL"_name);
        var_keyword_ = parameter.attr("VAR_KEYWORD"_name);
        keyword_only_ = parameter.attr("KEYWORD_ONLY"_name);
        positional_or_keyword_ = parameter.attr("POSITIONAL_OR_KEYWORD"_name);
        empty_ = parameter.attr("empty"_name);
    }

    void operator()(py::handle identifier, py::handle vexa_func) const {
        CountedParameters counted = count_parameters(identifier, vexa_func);
        py::object expected = expected_count(identifier, vexa_func, counted);
        if (py::int_(counted.count).not_equal(expected)) {
            pyhost::raise(errors_.number_of_parameters_mismatch(identifier, vexa_func, expected));
        }
    }

private:
    static bool is_kind(py::handle parameter, const py::object& kind) {
        return py::object(parameter.attr("kind"_name)).equal(kind);
    }

    bool has_default(py::handle parameter) const { return !py::object(parameter.attr("default"_name)).is(empty_); }

    [[noreturn]] static void refuse(const py::object& error, py::handle identifier, py::handle vexa_func) {
        pyhost::raise(error(identifier, vexa_func));
    }

    // One pass over the parameters in declaration order. A positional-or-keyword
    // parameter with a default is left out, since such trailing parameters are
    // never filled by the call, unless a variadic positional parameter follows
    // it: the positional call then fills it with the first argument, so it is
    // counted and the count refuses the callable instead of losing an argument.
    // Such parameters are held back until it is known whether one follows.
    CountedParameters count_parameters(py::handle identifier, py::handle vexa_func) const {
        py::object parameters = signature_(vexa_func).attr("parameters"_name).attr("values"_name)();
        CountedParameters counted;
        size_t defaulted_held_back = 0;
        for (py::handle parameter : parameters) {
            if (is_kind(parameter, var_keyword_)) continue;
            if (is_kind(parameter, keyword_only_)) {
                if (!has_default(parameter)) {
                    refuse(errors_.keyword_argument_with_no_default, identifier, vexa_func);
                }
                continue;
            }
            if (is_kind(parameter, positional_or_keyword_) && has_default(parameter)) {
                ++defaulted_held_back;
                continue;
            }
            bool var_positional = is_kind(parameter, var_positional_);
            if (var_positional) {
                counted.count += defaulted_held_back;
                counted.has_var_positional = true;
            }
            ++counted.count;
            counted.last_is_var_positional = var_positional;
        }
        return counted;
    }

    // A key with any number of qubits hands all of them to a last variadic
    // parameter after its classical parameters; any other key hands one
    // argument per parametric qubit and takes no variadic parameter.
    py::object expected_count(py::handle identifier, py::handle vexa_func,
                              const CountedParameters& counted) const {
        if (pyhost::is_true(identifier.attr("is_varying_number_of_qubits"_name))) {
            if (!counted.last_is_var_positional) {
                refuse(errors_.non_var_positional_last_argument, identifier, vexa_func);
            }
            return py::object(identifier.attr("number_of_params"_name)) + py::int_(1);
        }
        if (counted.has_var_positional) {
            refuse(errors_.unexpected_var_positional_argument, identifier, vexa_func);
        }
        py::object number_of_params = identifier.attr("number_of_params"_name);
        return number_of_params + identifier.attr("number_of_parametric_qubits"_name);
    }

    DefinitionErrors errors_;
    py::object signature_;
    py::object var_positional_, var_keyword_, keyword_only_, positional_or_keyword_, empty_;
};

// ---------------------------------------------------------------------------
// The catalogue
// ---------------------------------------------------------------------------

struct Vocabulary {
    py::object callmark;
    py::object operation_candidate;
    py::object validate;
    py::object unresolvable_operation;
};

void define_type_aliases(py::module_& m, const py::object& callmark) {
    py::module_ typing = py::module_::import("typing");
    py::object scalar = pyhost::import_attr("stravo.vexa.type_hints", "ScalarOfAnyType");
    py::object returns = typing.attr("Optional"_name)[scalar];
    m.attr("VexaFunc"_name) = typing.attr("Callable"_name)[py::make_tuple(py::ellipsis(), returns)];
    py::handle text_type = pyhost::builtin(PyUnicode_Type);
    py::object key = typing.attr("Union"_name)[py::make_tuple(callmark, text_type)];
    m.attr("OperationsMapping"_name) = typing.attr("Dict"_name)[py::make_tuple(key, m.attr("VexaFunc"_name))];
}

py::object define_unresolvable_operation(py::module_& m) {
    return pyhost::ClassDef(m, "UnresolvableOperation", py::make_tuple(py::handle(PyExc_Exception)))
        .doc("No key of the hardware description accepts an operation call: its name, its\n"
             "number of parameters or its qubits fit none.")
        .finish();
}

// Reads the caller's mapping once, in its own order: each key becomes a
// `Callmark`, its callable is checked against it, and the keys are indexed by
// name in registration order.
void build_catalogue(const Vocabulary& vocabulary, py::object self, py::object operations) {
    py::dict by_key;
    py::dict written_keys;  // key -> the key as the caller wrote it, for messages
    py::dict keys_by_name;  // name -> list of keys, frozen into tuples at the end
    for (py::handle item : operations.attr("items"_name)()) {
        auto entry = pyhost::unpack(item, 2);
        py::object identifier = self.attr("_create_identifier"_name)(entry[0]);
        vocabulary.validate(identifier, entry[1]);
        by_key[identifier] = entry[1];
        written_keys[identifier] = entry[0];
        keys_by_name.attr("setdefault"_name)(identifier.attr("name"_name), py::list()).attr("append"_name)(identifier);
    }
    py::dict name_to_identifiers;
    for (auto [name, keys] : keys_by_name) {
        name_to_identifiers[name] = py::tuple(py::reinterpret_borrow<py::object>(keys));
    }
    pyhost::set_field(self, "_operations", by_key);
    pyhost::set_field(self, "_written_keys", written_keys);
    pyhost::set_field(self, "_name_to_identifiers", name_to_identifiers);
}

// The first key registered under the candidate's name that accepts it.
py::object find_operation(const Vocabulary& vocabulary, py::object self, py::object candidate) {
    py::object keys = self.attr("_name_to_identifiers"_name).attr("get"_name)(candidate.attr("name"_name), py::tuple());
    for (py::handle key : keys) {
        if (pyhost::is_true(key.attr("matches"_name)(candidate))) return py::reinterpret_borrow<py::object>(key);
    }
    pyhost::raise(vocabulary.unresolvable_operation(
        py::str("Not found relevant operation for {}").format(candidate)));
}

// `OperationCandidate(name, number_of_params=count, qubits=coresites)` for a
// checked name, stored as its constructor stores them.
py::object operation_candidate(const Vocabulary& vocabulary, py::handle name, size_t count,
                               py::handle coresites) {
    auto* type = reinterpret_cast<PyTypeObject*>(vocabulary.operation_candidate.ptr());
    py::object candidate = pyhost::checked(PyBaseObject_Type.tp_new(type, py::tuple().ptr(), nullptr));
    pyhost::set_field(candidate, "name", name);
    pyhost::set_field(candidate, "number_of_params", py::int_(count));
    pyhost::set_field(candidate, "qubits", coresites);
    return candidate;
}

// The key that accepts the call of `name` on `coresites` with `count` parameters.
py::object accepting_key(const Vocabulary& vocabulary, py::handle self, py::handle name, py::handle coresites,
                         size_t count) {
    pyhost::require_str(name, "name");
    pyhost::require_tuple(coresites, "coresites");
    py::object candidate = operation_candidate(vocabulary, name, count, coresites);
    return self.attr("_get_operation"_name)(candidate);
}

// (callable, classical parameters followed by the key's parametric qubits).
py::object resolve(const Vocabulary& vocabulary, py::object self, py::object name, py::object coresites,
                   py::args params) {
    py::object identifier = accepting_key(vocabulary, self, name, coresites, py::len(params));
    py::object func = self.attr("_operations"_name)[identifier];
    py::object arguments = params + identifier.attr("get_parametric_qubits"_name)(coresites);
    return py::make_tuple(func, arguments);
}

void define_deedbook(py::module_& m, const Vocabulary& vocabulary) {
    pyhost::ClassDef cls(m, "Deedbook");
    cls.init([vocabulary](py::object self, py::object operations) {
                 build_catalogue(vocabulary, self, operations);
             },
             py::arg("operations"));
    cls.static_method(
        "_create_identifier",
        [vocabulary](py::object input) -> py::object {
            if (py::isinstance<py::str>(input)) return vocabulary.callmark.attr("create_from_string"_name)(input);
            return input;
        },
        py::arg("_input"));
    cls.method(
        "_get_operation",
        [vocabulary](py::object self, py::object identifier) -> py::object {
            return find_operation(vocabulary, self, identifier);
        },
        py::arg("identifier"));
    cls.method(
        "resolve_operation",
        [vocabulary](py::object self, py::object name, py::object coresites, py::args params) -> py::object {
            return resolve(vocabulary, self, name, coresites, params);
        },
        py::arg("name"), py::arg("coresites"), py::arg("params"));
    // For messages about a call that ran: the key that accepted it as the
    // caller wrote it, a text or a Callmark.
    cls.method(
        "_written_key",
        [vocabulary](py::object self, py::object name, py::object coresites, py::args params) -> py::object {
            py::object identifier = accepting_key(vocabulary, self, name, coresites, py::len(params));
            return self.attr("_written_keys"_name)[identifier];
        },
        py::arg("name"), py::arg("coresites"), py::arg("params"));
    // A new set at every read, so that changing it leaves the catalogue alone.
    cls.property("available_identifiers", [](py::object self) -> py::object {
        return py::set(self.attr("_operations"_name));
    });
    cls.finish();
}

}  // namespace

PYBIND11_MODULE(deedbook, m) {
    py::module_ callmark_module = py::module_::import("orvane.configurations.callmark");
    py::module_::import("orvane.configurations.coresite");
    Vocabulary vocabulary;
    vocabulary.callmark = callmark_module.attr("Callmark"_name);
    vocabulary.operation_candidate = callmark_module.attr("OperationCandidate"_name);

    define_type_aliases(m, vocabulary.callmark);
    DefinitionErrors errors = define_definition_errors(m);
    vocabulary.unresolvable_operation = define_unresolvable_operation(m);

    vocabulary.validate =
        pyhost::function(m, "validate_identifier_operation_match", OperationCallableCheck(errors),
                         py::arg("identifier"), py::arg("vexa_func"));
    define_deedbook(m, vocabulary);
}
