#include "pyhost/walk.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <unordered_map>
#include <vector>

#include "pyhost/args.hpp"
#include "pyhost/context.hpp"
#include "pyhost/errors.hpp"

namespace pyhost {
namespace {

struct WalkSpec {
    Walk kind;
    Cases cases;
};

py::object interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(name);
}

// The `visit` and `generic_visit` objects installed in walker classes, by
// identity. They live as long as their classes, which live as long as the
// process; the table holds them so that an address is never reused.
struct NativeWalks {
    std::unordered_map<PyObject*, WalkSpec> visits;
    std::unordered_map<PyObject*, WalkSpec> generic_visits;
    std::vector<py::object> installed;
    py::object visit_name = interned("visit");
    py::object generic_visit_name = interned("generic_visit");
};

// Created once and never destroyed: the objects it holds must not be released
// after the interpreter has gone.
NativeWalks& native_walks() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NativeWalks> walks;
    return walks.call_once_and_store_result([] { return NativeWalks(); }).get_stored();
}

py::handle qasm_node_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> node;
    return node
        .call_once_and_store_result([] { return import_attr("openqasm3.ast", "QASMNode"); })
        .get_stored();
}

// `isinstance(value, QASMNode)` by the value's type, which is what the check
// comes to for the node classes (their metaclass is `type`).
bool is_node(py::handle value) {
    return PyObject_TypeCheck(value.ptr(),
                              reinterpret_cast<PyTypeObject*>(qasm_node_class().ptr())) != 0;
}

// The instance dictionary of `object`, borrowed, or null when it has none yet.
PyObject* instance_dict(py::handle object) {
    PyObject** slot = _PyObject_GetDictPtr(object.ptr());
    return slot ? *slot : nullptr;
}

// "visit_" + the class name, built once per node class.
py::handle handler_name(py::handle node) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> names;
    py::dict& cache = names.call_once_and_store_result([] { return py::dict(); }).get_stored();
    py::handle type = py::type::handle_of(node);
    PyObject* cached = PyDict_GetItemWithError(cache.ptr(), type.ptr());
    if (cached) return cached;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object type_name = checked(PyType_GetName(reinterpret_cast<PyTypeObject*>(type.ptr())));
    PyObject* name = checked(PyUnicode_FromFormat("visit_%U", type_name.ptr())).release().ptr();
    PyUnicode_InternInPlace(&name);
    py::object interned = py::reinterpret_steal<py::object>(name);
    cache[type] = interned;
    return interned;
}

// The walk spec of the native method `attribute` as the instance sees it, or
// nothing when the instance overrides it (in its class, a base before ours,
// its own dictionary, or an attribute hook of its class).
const WalkSpec* native_method(py::handle self, py::handle name,
                              const std::unordered_map<PyObject*, WalkSpec>& installed) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* found = _PyType_Lookup(type, name.ptr());
    if (!found) return nullptr;
    auto entry = installed.find(found);
    if (entry == installed.end()) return nullptr;
    PyObject* dict = instance_dict(self);
    if (dict && PyDict_GET_SIZE(dict) != 0) {
        if (PyDict_GetItemWithError(dict, name.ptr())) return nullptr;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return &entry->second;
}

// `method(node)`, or `method(node, context)` when a context is given.
py::object call_with(py::handle method, py::handle node, py::handle context) {
    if (context) return py::reinterpret_borrow<py::object>(method)(node, context);
    return py::reinterpret_borrow<py::object>(method)(node);
}

// A handler as the instance sees it: either a function of its class, to be
// called with the instance first (no bound method is made), or any other
// callable the attribute lookup gave.
struct Handler {
    py::object callable;
    bool takes_instance = false;
};

// A class attribute that binds like a function: calling it through the class
// with the instance first is the same as calling the bound method.
PyObject* function_of(PyObject* attribute) {
    if (PyType_HasFeature(Py_TYPE(attribute), Py_TPFLAGS_METHOD_DESCRIPTOR)) return attribute;
    if (PyInstanceMethod_Check(attribute)) return PyInstanceMethod_GET_FUNCTION(attribute);
    return nullptr;
}

// `getattr(self, name, None)`, without building a bound method for the
// common case of a function defined in the instance's class.
Handler find_handler(py::handle self, py::handle name) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* attribute = _PyType_Lookup(type, name.ptr());
        bool data_descriptor = attribute && Py_TYPE(attribute)->tp_descr_set;
        PyObject* dict = data_descriptor ? nullptr : instance_dict(self);
        if (dict && PyDict_GET_SIZE(dict) != 0) {
            if (PyObject* own = PyDict_GetItemWithError(dict, name.ptr())) {
                return {py::reinterpret_borrow<py::object>(own), false};
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (!attribute) return {};
        if (PyObject* function = attribute ? function_of(attribute) : nullptr) {
            return {py::reinterpret_borrow<py::object>(function), true};
        }
    }
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
    return {py::reinterpret_steal<py::object>(found), false};
}

py::object call_handler(const Handler& handler, py::handle self, py::handle node,
                        py::handle context) {
    PyObject* arguments[] = {self.ptr(), node.ptr(), context.ptr()};
    size_t count = context ? 2 : 1;
    PyObject** first = arguments + 1;
    if (handler.takes_instance) {
        first = arguments;
        ++count;
    }
    return checked(PyObject_Vectorcall(handler.callable.ptr(), first, count, nullptr));
}

// The context to hand on: only a truthy one is passed, as openqasm3 does.
py::handle passed_context(py::handle context) {
    if (context && !context.is_none() && is_true(context)) return context;
    return py::handle();
}

// The native `visit`: the instance's handler for the node's class, else its
// generic walk.
py::object native_visit(py::handle self, py::handle node, py::handle context) {
    RecursionGuard guard(" while walking the syntax tree");
    context = passed_context(context);
    Handler handler = find_handler(self, handler_name(node));
    if (handler.callable) return call_handler(handler, self, node, context);
    return generic_visit(self, node, context);
}

py::object node_dict(py::handle node) {
    if (Py_TYPE(node.ptr())->tp_getattro == PyObject_GenericGetAttr) {
        if (PyObject* dict = instance_dict(node)) return py::reinterpret_borrow<py::object>(dict);
    }
    return node.attr("__dict__");
}

// Iterating a dictionary whose size changed fails, as the host's loop does.
void require_same_size(py::handle dict, Py_ssize_t size) {
    if (PyDict_GET_SIZE(dict.ptr()) != size) {
        raise_new(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
}

// Calls `each(item)` for every item of a list, reading it live as the host's
// list iterator does.
template <class Each>
void for_each_item(py::handle items, Each&& each) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
        each(item);
    }
}

// Calls `each(name, value)` for every entry of the node's dictionary, read
// live, failing when the dictionary changes size meanwhile.
template <class Each>
void for_each_field(py::handle node, Each&& each) {
    py::object dict = node_dict(node);
    Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
        py::object name = py::reinterpret_borrow<py::object>(key);
        py::object field = py::reinterpret_borrow<py::object>(value);
        each(name, field);
        require_same_size(dict, size);
    }
}

// --- the visitor's walk ---------------------------------------------------------------

void visit_if_node(py::handle self, py::handle item, py::handle context) {
    if (is_node(item)) visit(self, item, context);
}

// The (labels, block) tuple of a switch case: the block, and with
// `Cases::Enter` the nodes of the labels list.
void visit_case(py::handle self, py::handle tuple, py::handle context, Cases cases) {
    for (py::handle element : py::reinterpret_borrow<py::tuple>(tuple)) {
        if (!PyList_Check(element.ptr())) {
            visit_if_node(self, element, context);
        } else if (cases == Cases::Enter) {
            for_each_item(element, [&](py::handle item) { visit_if_node(self, item, context); });
        }
    }
}

void visit_fields(py::handle self, py::handle node, py::handle context, Cases cases) {
    for_each_field(node, [&](py::handle, py::handle value) {
        if (!PyList_Check(value.ptr())) {
            visit_if_node(self, value, context);
            return;
        }
        for_each_item(value, [&](py::handle item) {
            if (cases != Cases::Pass && PyTuple_Check(item.ptr())) {
                visit_case(self, item, context, cases);
            } else {
                visit_if_node(self, item, context);
            }
        });
    });
}

// --- the transformer's walk -----------------------------------------------------------

// New contents of a list field, collected outside any host container (a
// host list per list field would be garbage-collector work on every walk).
using Contents = std::vector<py::object>;

// Adds what the handler made of `item` to `out`: nothing drops it, a node
// replaces it, anything else is spliced in.
void append_transformed(py::handle self, py::handle item, py::handle context, Contents& out) {
    py::object result = visit(self, item, context);
    if (result.is_none()) return;
    if (is_node(result)) {
        out.push_back(std::move(result));
        return;
    }
    py::iterator elements = py::iter(result);
    for (py::handle element : elements) out.push_back(py::reinterpret_borrow<py::object>(element));
}

// Whether the list holds exactly these objects already.
bool holds_exactly(py::handle list, const Contents& contents) {
    if (PyList_GET_SIZE(list.ptr()) != static_cast<Py_ssize_t>(contents.size())) return false;
    for (size_t i = 0; i < contents.size(); ++i) {
        if (PyList_GET_ITEM(list.ptr(), i) != contents[i].ptr()) return false;
    }
    return true;
}

// Gives a list field new contents; the list object itself is kept. Contents
// equal item for item to what it holds already leave it untouched.
void refill(py::handle list, const Contents& contents) {
    if (holds_exactly(list, contents)) return;
    py::list replacement(contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
        PyList_SET_ITEM(replacement.ptr(), i, py::object(contents[i]).release().ptr());
    }
    py::object everything = checked(PySlice_New(nullptr, nullptr, nullptr));
    if (PyObject_SetItem(list.ptr(), everything.ptr(), replacement.ptr()) != 0) {
        throw py::error_already_set();
    }
}

void transform_list(py::handle self, py::handle list, py::handle context, Cases cases);

// A switch case rebuilt from its transformed parts: with `Cases::Enter` the
// labels list refilled in place, and the block by the rule of a list item.
py::object transform_case(py::handle self, py::handle tuple, py::handle context, Cases cases) {
    Contents elements;
    for (py::handle element : py::reinterpret_borrow<py::tuple>(tuple)) {
        if (PyList_Check(element.ptr()) && cases == Cases::Enter) {
            transform_list(self, element, context, Cases::Pass);
            elements.push_back(py::reinterpret_borrow<py::object>(element));
        } else if (is_node(element)) {
            append_transformed(self, element, context, elements);
        } else {
            elements.push_back(py::reinterpret_borrow<py::object>(element));
        }
    }
    py::tuple rebuilt(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) rebuilt[i] = elements[i];
    return rebuilt;
}

void transform_list(py::handle self, py::handle list, py::handle context, Cases cases) {
    Contents contents;
    contents.reserve(PyList_GET_SIZE(list.ptr()));
    for_each_item(list, [&](py::handle item) {
        if (is_node(item)) {
            append_transformed(self, item, context, contents);
        } else if (cases != Cases::Pass && PyTuple_Check(item.ptr())) {
            contents.push_back(transform_case(self, item, context, cases));
        } else {
            contents.push_back(py::reinterpret_borrow<py::object>(item));
        }
    });
    refill(list, contents);
}

void transform_fields(py::handle self, py::handle node, py::handle context, Cases cases) {
    for_each_field(node, [&](py::handle name, py::handle value) {
        if (PyList_Check(value.ptr())) {
            transform_list(self, value, context, cases);
        } else if (is_node(value)) {
            py::object replacement = visit(self, value, context);
            if (replacement.is_none()) {
                if (PyObject_DelAttr(node.ptr(), name.ptr()) != 0) throw py::error_already_set();
            } else if (PyObject_SetAttr(node.ptr(), name.ptr(), replacement.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
    });
}

// Installs the native methods of one walker class and records them.
void install_native_walk(ClassDef& cls, WalkSpec spec) {
    cls.method(
        "visit",
        [](py::object self, py::object node, py::object context) -> py::object {
            return native_visit(self, node, context);
        },
        py::arg("node"), py::arg("context") = py::none());
    cls.method(
        "generic_visit",
        [spec](py::object self, py::object node, py::object context) -> py::object {
            return walk_fields(self, node, context, spec.kind, spec.cases);
        },
        py::arg("node"), py::arg("context") = py::none());
    py::object namespace_ = cls.cls().attr("__dict__");
    NativeWalks& walks = native_walks();
    auto record = [&](py::handle name, std::unordered_map<PyObject*, WalkSpec>& table) {
        py::object installed = namespace_[name];
        table.emplace(installed.ptr(), spec);
        walks.installed.push_back(installed);
    };
    record(walks.visit_name, walks.visits);
    record(walks.generic_visit_name, walks.generic_visits);
}

}  // namespace

ClassDef walker(py::module_ scope, const char* name, Walk kind, Cases cases,
                py::tuple bases_before) {
    const char* base_name = kind == Walk::Visitor ? "QASMVisitor" : "QASMTransformer";
    py::object base = import_attr("openqasm3.visitor", base_name)[py::none()];
    py::list bases(bases_before);
    bases.append(base);
    ClassDef cls(scope, name, py::tuple(bases));
    install_native_walk(cls, WalkSpec{kind, cases});
    return cls;
}

py::object visit(py::handle self, py::handle node, py::handle context) {
    if (native_method(self, native_walks().visit_name, native_walks().visits)) {
        return native_visit(self, node, context);
    }
    return call_with(self.attr("visit"), node, passed_context(context));
}

py::object generic_visit(py::handle self, py::handle node, py::handle context) {
    if (const WalkSpec* spec =
            native_method(self, native_walks().generic_visit_name,
                          native_walks().generic_visits)) {
        return walk_fields(self, node, context, spec->kind, spec->cases);
    }
    return call_with(self.attr("generic_visit"), node, passed_context(context));
}

py::object walk_fields(py::handle self, py::handle node, py::handle context, Walk kind, Cases cases) {
    context = passed_context(context);
    if (kind == Walk::Visitor) {
        visit_fields(self, node, context, cases);
        return py::none();
    }
    transform_fields(self, node, context, cases);
    return py::reinterpret_borrow<py::object>(node);
}

}  // namespace pyhost
