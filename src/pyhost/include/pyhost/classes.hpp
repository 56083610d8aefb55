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
        return attr(name, py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls_),
                                           extra...));
    }

    // `__init__`; a C++ function named `__init__` would be taken by pybind11
    // for a constructor of its own, so it is built under another name.
    template <class F, class... Extra>
    ClassDef& init(F&& f, const Extra&... extra) {
        return attr("__init__", py::cpp_function(std::forward<F>(f), py::name("_init"),
                                                 py::is_method(cls_), extra...));
    }

    // `__init__(self, <fields...>)` that stores each argument under its field
    // name, testing exact types where asked, and never runs the base
    // constructor (the error classes build their text from these fields).
    ClassDef& stored_fields_init(std::vector<StoredField> fields);

    // `__str__` that fills the str.format `pattern` with the named fields, in
    // order, read when the error is turned into text.
    ClassDef& text_from_fields(const char* pattern, std::vector<std::string> fields);

    template <class F, class... Extra>
    ClassDef& abstract_method(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls_), extra...);
        return attr(name, mark_abstract(fn));
    }

    // An abstract class-level method: a class method (the function takes the
    // class first) that abc counts abstract, on subclasses too, until one
    // overrides it.
    template <class F, class... Extra>
    ClassDef& abstract_class_method(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        return attr(name, abstract_class_method_of(fn));
    }

    template <class F, class... Extra>
    ClassDef& static_method(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        return attr(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
    }

    template <class F, class... Extra>
    ClassDef& class_method(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        return attr(name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
    }

    // Read-only property; the getter takes the instance.
    template <class Get>
    ClassDef& property(const char* name, Get&& get) {
        return attr(name, make_property(py::cpp_function(std::forward<Get>(get), py::name(name)),
                                        py::none()));
    }

    template <class Get, class Set>
    ClassDef& property(const char* name, Get&& get, Set&& set) {
        return attr(name, make_property(py::cpp_function(std::forward<Get>(get), py::name(name)),
                                        py::cpp_function(std::forward<Set>(set), py::name(name))));
    }

    ClassDef& attr(const char* name, py::handle value);

    // Finishes the class (recomputes its abstract methods) and returns it.
    py::object finish();

    const py::object& cls() const { return cls_; }

private:
    static py::object mark_abstract(py::handle function);
    static py::object abstract_class_method_of(py::handle function);
    static py::object make_property(py::handle getter, py::handle setter);

    py::object cls_;
};

// The class of `module`'s attribute `name`, for classes another module defines.
py::object import_attr(const char* module, const char* name);

// Stores `value` in the instance dictionary under `name`.
void set_field(py::handle self, const char* name, py::handle value);
py::object get_field(py::handle self, const char* name);

}  // namespace pyhost
