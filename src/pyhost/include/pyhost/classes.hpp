// Builders for classes that behave exactly like Python classes: real host
// classes (created with `types.new_class` or `dataclasses.make_dataclass`)
// whose methods are C++ functions. Python code can subclass them, override
// their methods, and combine them with pure-Python bases.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pyhost/function.hpp"

namespace pyhost {
namespace py = pybind11;

// One field of a record, with an optional default value.
struct FieldSpec {
    std::string name;
    std::optional<py::object> default_value = std::nullopt;
};

// One field stored by a generated constructor; `expected_type` set means the
// value must be exactly of that type (the system's exact-type rule).
struct StoredField {
    StoredField(const char* field_name) : name(field_name) {}
    StoredField(const char* field_name, py::handle type)
        : name(field_name), expected_type(py::reinterpret_borrow<py::object>(type)) {}
    const char* name;
    py::object expected_type = py::none();
};

// Every function that a ClassDef installs is a native function (pyhost/function.hpp)
// named as a Python function defined in the class body would be: `__name__`
// `name`, `__qualname__` `Class.name`, `__module__` the class's module. The
// extras are pybind11's: `py::arg("x")`, `py::arg("x") = default`,
// `py::kw_only()`, `py::pos_only()` and a docstring; the first parameter of a
// method (`self`) or class method (`cls`) needs no `py::arg`.
class ClassDef {
public:
    // A new class `name` of module `scope`, derived from `bases` (object when
    // empty); the class is placed in the module at once.
    ClassDef(py::module_ scope, const char* name, py::tuple bases = py::tuple());

    // A dataclass record with fields in the given order.
    static ClassDef record(py::module_ scope, const char* name, const std::vector<FieldSpec>& fields,
                           bool frozen, py::tuple bases = py::tuple());

    // Adds methods to a class that already exists.
    explicit ClassDef(py::object existing);

    template <class F, class... Extra>
    ClassDef& method(const char* name, F&& f, const Extra&... extra) {
        return attr(name, make_method(name, Receiver::Self, std::forward<F>(f), extra...));
    }

    template <class F, class... Extra>
    ClassDef& init(F&& f, const Extra&... extra) {
        return method("__init__", std::forward<F>(f), extra...);
    }

    // `__init__(self, <fields...>)` that stores each argument under its field
    // name, testing exact types where asked, and never runs the base
    // constructor (the error classes build their text from these fields).
    ClassDef& stored_fields_init(std::vector<StoredField> fields);

    // `__str__` that fills the str.format `pattern` with the named fields, in
    // order, read when the error is turned into text.
    ClassDef& text_from_fields(const char* pattern, std::vector<std::string> fields);

    // A method that abc counts abstract, as `@abc.abstractmethod` marks one.
    template <class F, class... Extra>
    ClassDef& abstract_method(const char* name, F&& f, const Extra&... extra) {
        return attr(name, mark_abstract(make_method(name, Receiver::Self, std::forward<F>(f), extra...)));
    }

    // A class method that abc counts abstract, as `@classmethod` over
    // `@abc.abstractmethod` marks one; subclasses see it abstract until they
    // override it.
    template <class F, class... Extra>
    ClassDef& abstract_class_method(const char* name, F&& f, const Extra&... extra) {
        return attr(name, as_class_method(mark_abstract(
                              make_method(name, Receiver::Cls, std::forward<F>(f), extra...))));
    }

    template <class F, class... Extra>
    ClassDef& static_method(const char* name, F&& f, const Extra&... extra) {
        return attr(name, as_static_method(make_method(name, Receiver::None, std::forward<F>(f), extra...)));
    }

    template <class F, class... Extra>
    ClassDef& class_method(const char* name, F&& f, const Extra&... extra) {
        return attr(name, as_class_method(make_method(name, Receiver::Cls, std::forward<F>(f), extra...)));
    }

    // Read-only property; the getter takes the instance.
    template <class Get>
    ClassDef& property(const char* name, Get&& get) {
        return attr(name, make_property(make_method(name, Receiver::Self, std::forward<Get>(get)), py::none()));
    }

    // Property with a setter `(self, value)`.
    template <class Get, class Set>
    ClassDef& property(const char* name, Get&& get, Set&& set) {
        return attr(name, make_property(make_method(name, Receiver::Self, std::forward<Get>(get)),
                                        make_method(name, Receiver::Self, std::forward<Set>(set),
                                                    py::arg("value"))));
    }

    ClassDef& attr(const char* name, py::handle value);

    // The class's docstring, what `help()` shows for it.
    ClassDef& doc(const char* text);

    // Finishes the class (recomputes its abstract methods) and returns it.
    py::object finish();

    const py::object& cls() const { return cls_; }

private:
    template <class F, class... Extra>
    py::object make_method(const char* name, Receiver receiver, F&& f, const Extra&... extra) const {
        return native_function(name, qualname_of(name), module_, receiver, std::forward<F>(f), extra...);
    }

    std::string qualname_of(const char* name) const;
    py::object make_function_of(const char* name, std::vector<Parameter> parameters, Body body) const;
    static py::object mark_abstract(py::object function);
    static py::object as_static_method(py::handle function);
    static py::object as_class_method(py::handle function);
    static py::object make_property(py::handle getter, py::handle setter);

    py::object cls_;
    std::string qualname_;
    py::object module_;
};

// An error class `name` of `scope` derived from `base`. With `fields`, its
// constructor stores them (as `stored_fields_init`: exact types where given,
// the base constructor not run); without, the base's constructor is
// inherited. With `text`, its `__str__` fills that str.format pattern with
// `text_fields` in order (as `text_from_fields`).
py::object error_class(py::module_ scope, const char* name, py::handle base,
                       std::vector<StoredField> fields = {}, const char* text = nullptr,
                       std::vector<std::string> text_fields = {});

// The class of `module`'s attribute `name`, for classes another module defines.
py::object import_attr(const char* module, const char* name);

// Whether `self.<name>` gives `own`, the class's native attribute: neither a
// subclass, nor the instance's dictionary, nor an attribute hook replaces it.
// A caller may then take the native path instead of calling through the object.
bool sees_own(py::handle self, py::handle name, py::handle own);

// Sets the docstring (`__doc__`) of a class or function, for classes that a
// builder function made, such as `error_class`.
void set_doc(py::handle target, const char* text);

// Stores `value` in the instance dictionary under `name`.
void set_field(py::handle self, const char* name, py::handle value);
py::object get_field(py::handle self, const char* name);

}  // namespace pyhost
