/*
 * Builds Python classes at run time from C++. ClassDef makes a class through types.new_class, or a
 * dataclass through make_dataclass, and names it into a module. Methods, properties, plain
 * attributes and an __init__ that stores checked fields are then attached to it. finish() must
 * come last, because it recomputes the abstract methods. error_class combines these steps for
 * exception classes with stored fields and a str() built from a format pattern.
 */
#include "pyhost/classes.hpp"

#include "pyhost/args.hpp"
#include "pyhost/errors.hpp"
#include "pyhost/host_api.hpp"

namespace pyhost {
namespace {

void name_class(py::handle cls, py::module_& scope, const char* name) {
    // Set explicitly: called from C++, the class machinery would take the
    // module name of whatever Python frame happens to be running.
    cls.attr("__module__") = scope.attr("__name__");
    // The plain name serves as the qualified name, so the class reads as defined at module top
    // level.
    cls.attr("__qualname__") = name;
    scope.attr(name) = cls;
}

py::tuple bases_or_object(py::tuple bases) {
    if (bases.empty()) return py::make_tuple(builtin(PyBaseObject_Type));
    return bases;
}

}  // namespace

ClassDef::ClassDef(py::module_ scope, const char* name, py::tuple bases)
    : ClassDef(py::module_::import("types").attr("new_class")(name, bases_or_object(bases))) {
    name_class(cls_, scope, name);
    // The delegated constructor read the qualified name and module before name_class ran, so both
    // are taken again here.
    qualname_ = name;
    module_ = cls_.attr("__module__");
}

ClassDef::ClassDef(py::object existing)
    : cls_(std::move(existing)),
      qualname_(py::str(cls_.attr("__qualname__"))),
      module_(py::getattr(cls_, "__module__", py::none())) {}

ClassDef ClassDef::record(py::module_ scope, const char* name, const std::vector<FieldSpec>& fields,
                          bool frozen, py::tuple bases) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object any = py::module_::import("typing").attr("Any");
    py::list specs;
    // Every field is typed Any. dataclasses raise TypeError when a field without a default follows
    // one that has a default.
    for (const FieldSpec& field : fields) {
        if (field.default_value) {
            specs.append(py::make_tuple(field.name, any,
                                        dataclasses.attr("field")(py::arg("default") = *field.default_value)));
        } else {
            specs.append(py::make_tuple(field.name, any));
        }
    }
    py::object cls = dataclasses.attr("make_dataclass")(name, specs, py::arg("bases") = bases,
                                                       py::arg("frozen") = frozen);
    name_class(cls, scope, name);
    return ClassDef(cls);
}

ClassDef& ClassDef::stored_fields_init(std::vector<StoredField> fields) {
    std::vector<Parameter> parameters{{"self"}};
    for (const StoredField& field : fields) parameters.push_back({field.name});
    // Slot 0 is the instance and slot i + 1 the i-th field, in the order given.
    Body body = [fields = std::move(fields)](PyObject* const* bound) -> py::object {
        py::handle self = bound[0];
        // All types are checked before any field is set, so a failing check sets none of them; a
        // None expected type skips the check.
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!fields[i].expected_type.is_none()) {
                require_exact(bound[i + 1], fields[i].expected_type, fields[i].name);
            }
        }
        for (size_t i = 0; i < fields.size(); ++i) set_field(self, fields[i].name, bound[i + 1]);
        return py::none();
    };
    return attr("__init__", make_function_of("__init__", std::move(parameters), std::move(body)));
}

ClassDef& ClassDef::text_from_fields(const char* pattern, std::vector<std::string> fields) {
    return method("__str__", [pattern = py::str(pattern), fields = std::move(fields)](
                                 py::object self) -> py::object {
        py::list values;
        for (const std::string& field : fields) values.append(self.attr(field.c_str()));
        // The fields fill the pattern positionally in the listed order; a missing attribute makes
        // str() raise AttributeError.
        return pattern.attr("format")(*values);
    });
}

ClassDef& ClassDef::attr(const char* name, py::handle value) {
    cls_.attr(name) = value;
    return *this;
}

ClassDef& ClassDef::doc(const char* text) {
    set_doc(cls_, text);
    return *this;
}

py::object ClassDef::finish() {
    // Recomputes `__abstractmethods__` from the members added after creation. Without this,
    // methods marked abstract later would not block instantiation.
    py::module_::import("abc").attr("update_abstractmethods")(cls_);
    return cls_;
}

// E.g. "Regcell._get_init_value".
std::string ClassDef::qualname_of(const char* name) const { return qualname_ + "." + name; }

py::object ClassDef::make_function_of(const char* name, std::vector<Parameter> parameters, Body body) const {
    FunctionSpec spec;
    spec.name = name;
    spec.qualname = qualname_of(name);
    spec.module = module_;
    spec.parameters = std::move(parameters);
    spec.body = std::move(body);
    return make_function(std::move(spec));
}

py::object ClassDef::mark_abstract(py::object function) {
    // This is the marker that update_abstractmethods looks for.
    function.attr("__isabstractmethod__") = true;
    return function;
}

// Built by calling the types, as the decorators are, so that the wrappers take
// the function's name, qualified name, module and docstring.
py::object ClassDef::as_static_method(py::handle function) {
    return builtin(PyStaticMethod_Type)(function);
}

py::object ClassDef::as_class_method(py::handle function) {
    return builtin(PyClassMethod_Type)(function);
}

py::object ClassDef::make_property(py::handle getter, py::handle setter) {
    py::handle property = builtin(PyProperty_Type);
    // A None setter leaves the property without one, so assigning the attribute raises
    // AttributeError.
    return property(getter, setter);
}

py::object error_class(py::module_ scope, const char* name, py::handle base,
                       std::vector<StoredField> fields, const char* text,
                       std::vector<std::string> text_fields) {
    ClassDef error(std::move(scope), name, py::make_tuple(base));
    // With no fields the class keeps its base's __init__; with a null text it keeps its base's
    // __str__.
    if (!fields.empty()) error.stored_fields_init(std::move(fields));
    if (text) error.text_from_fields(text, std::move(text_fields));
    return error.finish();
}

py::object import_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

bool sees_own(py::handle self, py::handle name, py::handle own) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    // A custom __getattribute__ could return anything, so the answer is false.
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (!type_lookup(type, name).is(own)) return false;
    if (Py_TYPE(own.ptr())->tp_descr_set) return true;  // a data descriptor wins over the instance
    // Held while a key's `__eq__` may run and give the instance a new one.
    py::object dict = instance_dict(self);
    // An absent or empty instance dict cannot shadow the class attribute.
    if (!dict || PyDict_GET_SIZE(dict.ptr()) == 0) return true;
    // An instance entry of that name shadows a non-data descriptor or a plain class value.
    if (PyDict_GetItemWithError(dict.ptr(), name.ptr())) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

void set_doc(py::handle target, const char* text) { target.attr("__doc__") = py::str(text); }

void set_field(py::handle self, const char* name, py::handle value) {
    // The assignment goes through the object's __setattr__, and a failure becomes a C++ exception
    // carrying the Python error.
    if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// A missing attribute raises AttributeError, so fields that may be "absent" are set to None in
// __init__.
py::object get_field(py::handle self, const char* name) { return self.attr(name); }

}  // namespace pyhost
