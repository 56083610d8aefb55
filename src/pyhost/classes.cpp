#include "pyhost/classes.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "pyhost/args.hpp"
#include "pyhost/errors.hpp"

namespace pyhost {
namespace {

void name_class(py::handle cls, py::module_& scope, const char* name) {
    // Set explicitly: called from C++, the class machinery would take the
    // module name of whatever Python frame happens to be running.
    cls.attr("__module__") = scope.attr("__name__");
    cls.attr("__qualname__") = name;
    scope.attr(name) = cls;
}

py::tuple bases_or_object(py::tuple bases) {
    if (bases.empty()) return py::make_tuple(builtin(PyBaseObject_Type));
    return bases;
}

// Marks a function so that abc counts it abstract: it carries a true
// `__isabstractmethod__` and calls the function it wraps. A method marker
// also binds like the function it wraps; a function marker does not bind, so
// that a class method around it hands out a bound method whose function is the
// marker, which abc still reads as abstract on a subclass.
py::object build_marker_type(const char* name, bool binds) {
    py::object cls = py::module_::import("types").attr("new_class")(name);
    cls.attr("__module__") = "pyhost";
    cls.attr("__isabstractmethod__") = true;
    ClassDef def(cls);
    def.init([](py::object self, py::object function) { set_field(self, "__func__", function); },
             py::arg("function"));
    if (binds) {
        def.method(
            "__get__",
            [](py::object self, py::object instance, py::object owner) -> py::object {
                // Read from the class, the marker itself is handed out, so that abc
                // still sees a subclass that does not override it as abstract.
                if (instance.is_none()) return self;
                return get_field(self, "__func__").attr("__get__")(instance, owner);
            },
            py::arg("instance"), py::arg("owner") = py::none());
    }
    def.method(
        "__call__",
        [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
            return get_field(self, "__func__")(*args, **kwargs);
        });
    return def.finish();
}

py::handle abstract_marker_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> marker;
    return marker.call_once_and_store_result([] { return build_marker_type("abstractmethod", true); })
        .get_stored();
}

py::handle abstract_function_marker_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> marker;
    return marker
        .call_once_and_store_result([] { return build_marker_type("abstractfunction", false); })
        .get_stored();
}

[[noreturn]] void raise_signature_error(py::handle self, const std::string& problem) {
    std::string cls = py::str(py::type::handle_of(self).attr("__qualname__"));
    raise_type_error(cls + ".__init__() " + problem);
}

}  // namespace

ClassDef::ClassDef(py::module_ scope, const char* name, py::tuple bases) {
    cls_ = py::module_::import("types").attr("new_class")(name, bases_or_object(bases));
    name_class(cls_, scope, name);
}

ClassDef::ClassDef(py::object existing) : cls_(std::move(existing)) {}

ClassDef ClassDef::record(py::module_ scope, const char* name, const std::vector<FieldSpec>& fields,
                          bool frozen, py::tuple bases) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object any = py::module_::import("typing").attr("Any");
    py::list specs;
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
    return init([fields = std::move(fields)](py::object self, py::args args, py::kwargs kwargs) {
        if (args.size() > fields.size()) {
            raise_signature_error(self, "takes " + std::to_string(fields.size() + 1) +
                                            " positional arguments but " +
                                            std::to_string(args.size() + 1) + " were given");
        }
        std::vector<py::object> values(fields.size());
        for (size_t i = 0; i < args.size(); ++i) values[i] = args[i];
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            size_t i = 0;
            while (i < fields.size() && key != fields[i].name) ++i;
            if (i == fields.size()) {
                raise_signature_error(self, "got an unexpected keyword argument '" + key + "'");
            }
            if (values[i]) raise_signature_error(self, "got multiple values for argument '" + key + "'");
            values[i] = py::reinterpret_borrow<py::object>(item.second);
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!values[i]) {
                raise_signature_error(self, std::string("missing 1 required positional argument: '") +
                                                fields[i].name + "'");
            }
            if (!fields[i].expected_type.is_none()) {
                require_exact(values[i], fields[i].expected_type, fields[i].name);
            }
        }
        for (size_t i = 0; i < fields.size(); ++i) set_field(self, fields[i].name, values[i]);
    });
}

ClassDef& ClassDef::text_from_fields(const char* pattern, std::vector<std::string> fields) {
    return method("__str__", [pattern = py::str(pattern), fields = std::move(fields)](
                                 py::object self) -> py::object {
        py::list values;
        for (const std::string& field : fields) values.append(self.attr(field.c_str()));
        return pattern.attr("format")(*values);
    });
}

ClassDef& ClassDef::attr(const char* name, py::handle value) {
    cls_.attr(name) = value;
    return *this;
}

py::object ClassDef::finish() {
    py::module_::import("abc").attr("update_abstractmethods")(cls_);
    return cls_;
}

py::object ClassDef::mark_abstract(py::handle function) { return abstract_marker_type()(function); }

py::object ClassDef::abstract_class_method_of(py::handle function) {
    return checked(PyClassMethod_New(abstract_function_marker_type()(function).ptr()));
}

py::object ClassDef::make_property(py::handle getter, py::handle setter) {
    py::handle property = builtin(PyProperty_Type);
    return property(getter, setter);
}

py::object import_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

void set_field(py::handle self, const char* name, py::handle value) {
    if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

py::object get_field(py::handle self, const char* name) { return self.attr(name); }

}  // namespace pyhost
