#include "pyhost/walk.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <unordered_map>
#include <vector>

#include "pyhost/args.hpp"
#include "pyhost/context.hpp"
#include "pyhost/errors.hpp"
#include "pyhost/host_api.hpp"
#include "pyhost/names.hpp"

namespace pyhost {
namespace {

struct WalkSpec {
    Walk kind;
    Cases cases;
    Indices indices = Indices::Pass;
};

// The rules for a list held inside another container: its nodes only.
constexpr WalkSpec inner_list(const WalkSpec& spec) { return {spec.kind, Cases::Pass, Indices::Pass}; }

py::object walk_by(py::handle self, py::handle node, py::handle context, const WalkSpec& spec);

// The `visit` and `generic_visit` objects installed in walker classes, by
// identity. They live as long as their classes, which live as long as the
// process; the table holds them so that an address is never reused.
struct NativeWalks {
    std::unordered_map<PyObject*, WalkSpec> visits;
    std::unordered_map<PyObject*, WalkSpec> generic_visits;
    std::vector<py::object> installed;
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
    py::object found = type_lookup(Py_TYPE(self.ptr()), name);
    auto entry = found ? installed.find(found.ptr()) : installed.end();
    if (entry == installed.end() || !sees_own(self, name, found)) return nullptr;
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
        // Both held, as the host's attribute lookup holds them: the dictionary
        // lookup below may run host code (a key's `__eq__`), which may take
        // the attribute from its class or give the instance a new dictionary.
        py::object held = type_lookup(type, name);
        PyObject* attribute = held.ptr();
        bool data_descriptor = attribute && Py_TYPE(attribute)->tp_descr_set;
        py::object dict = data_descriptor ? py::object() : instance_dict(self);
        if (dict && PyDict_GET_SIZE(dict.ptr()) != 0) {
            if (PyObject* own = PyDict_GetItemWithError(dict.ptr(), name.ptr())) {
                return {py::reinterpret_borrow<py::object>(own), false};
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (!attribute) return {};
        if (PyObject* function = function_of(attribute)) {
            return {py::reinterpret_borrow<py::object>(function), true};
        }
    }
    return {optional_attr(self, name), false};
}

// --- what a walker class resolves to, cached --------------------------------------------
// Resolving `visit`, `generic_visit` and a handler by name for every node is
// most of a walk's cost. For an instance that cannot override them itself,
// the answers depend on its class only, and stay valid as long as the class's
// version tag (which changes whenever the class or a base is modified).

// Whether the instance's own dictionary may hold one of the walk's methods: a
// key starting with "visit" or equal to "generic_visit". The answer is kept
// for one state of one dictionary (3.11 dictionaries carry a version that
// changes with every modification).
bool own_dict_may_override(py::handle own_dict) {
    PyObject* dict = own_dict.ptr();
    if (!dict || PyDict_GET_SIZE(dict) == 0) return false;
#if PY_VERSION_HEX < 0x030C0000
    static PyObject* seen_dict = nullptr;
    static uint64_t seen_version = 0;
    static bool seen_answer = true;
    uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    if (dict == seen_dict && version == seen_version) return seen_answer;
#endif
    bool answer = false;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (!answer && PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
        answer = PyUnicode_Tailmatch(key, "visit"_name.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1 ||
                 PyUnicode_Compare(key, "generic_visit"_name.ptr()) == 0;
    }
#if PY_VERSION_HEX < 0x030C0000
    seen_dict = dict;
    seen_version = version;
    seen_answer = answer;
#endif
    return answer;
}

const WalkSpec* installed_spec(PyTypeObject* type, py::handle name,
                               const std::unordered_map<PyObject*, WalkSpec>& installed) {
    py::object found = type_lookup(type, name);
    if (!found) return nullptr;
    auto entry = installed.find(found.ptr());
    return entry == installed.end() ? nullptr : &entry->second;
}

// One walker class as the walk sees it, for one version of the class.
struct WalkerView {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    const WalkSpec* visit = nullptr;    // the native visit, unless overridden
    const WalkSpec* generic = nullptr;  // the native generic walk, unless overridden
    // By node class: the class's handler function, none (no handler), or an
    // attribute that must go through the full lookup.
    struct Resolved {
        py::object function;
        bool full_lookup = false;
    };
    mutable std::unordered_map<PyObject*, Resolved> handlers;

    const Resolved& handler_for(py::handle node_class, py::handle name) const {
        auto entry = handlers.find(node_class.ptr());
        if (entry != handlers.end()) return entry->second;
        Resolved resolved;
        if (py::object held = type_lookup(type, name)) {
            PyObject* attribute = held.ptr();
            PyObject* function = Py_TYPE(attribute)->tp_descr_set ? nullptr : function_of(attribute);
            if (function) {
                resolved.function = py::reinterpret_borrow<py::object>(function);
            } else {
                resolved.full_lookup = true;
            }
        }
        return handlers.emplace(node_class.ptr(), std::move(resolved)).first->second;
    }
};

// The view of the instance's class, or null when the instance may override
// the walk's methods itself or its class has no valid version tag yet.
WalkerView* walker_view(py::handle self) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    if (own_dict_may_override(instance_dict(self))) return nullptr;
    // Never destroyed: it holds host objects that must not be released after
    // the interpreter has gone. Node classes are kept alive by the handler
    // name cache, so their addresses are never reused.
    static WalkerView* view = new WalkerView();
    unsigned int tag = version_tag(type);
    if (tag != 0 && view->type == type && view->tag == tag) return view;
    tag = assign_version_tag(type, "visit"_name);
    if (tag == 0) return nullptr;
    NativeWalks& walks = native_walks();
    view->handlers.clear();
    view->visit = installed_spec(type, "visit"_name, walks.visits);
    view->generic = installed_spec(type, "generic_visit"_name, walks.generic_visits);
    view->type = type;
    view->tag = tag;
    // The lookups above may have changed the class's version tag.
    if (version_tag(type) != tag) {
        view->type = nullptr;
        return nullptr;
    }
    return view;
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
// generic walk. The view of the walker's class, when the instance cannot
// override the walk's methods itself, is taken after the context's truth is
// tested, and what the walk needs of it is copied out before any host code
// runs: host code (a context's `__bool__`, a handler found by the full lookup)
// may start another walk, which replaces the one cached view. `known_view`,
// the view the caller has just read, is used when there is no context to
// test, after checking that it is still this class's view.
py::object native_visit(py::handle self, py::handle node, py::handle context,
                        const WalkerView* known_view = nullptr) {
    RecursionGuard guard(" while walking the syntax tree");
    bool no_context = !context || context.is_none();
    context = passed_context(context);
    py::handle name = handler_name(node);
    PyTypeObject* type = Py_TYPE(self.ptr());
    bool known = known_view && no_context && known_view->type == type && known_view->tag == version_tag(type);
    const WalkerView* view = known ? known_view : walker_view(self);
    if (!view) {
        Handler handler = find_handler(self, name);
        if (handler.callable) return call_handler(handler, self, node, context);
        return generic_visit(self, node, context);
    }
    const WalkerView::Resolved resolved = view->handler_for(py::type::handle_of(node), name);
    const WalkSpec* generic = view->generic;
    if (resolved.full_lookup) {
        Handler handler = find_handler(self, name);
        if (handler.callable) return call_handler(handler, self, node, context);
    } else if (resolved.function) {
        return call_handler(Handler{resolved.function, true}, self, node, context);
    }
    if (generic) return walk_by(self, node, context, *generic);
    return call_with(self.attr("generic_visit"), node, context);
}

py::object node_dict(py::handle node) {
    if (Py_TYPE(node.ptr())->tp_getattro == PyObject_GenericGetAttr) {
        if (py::object dict = instance_dict(node)) return dict;
    }
    return node.attr("__dict__");
}

// Iterating a dictionary whose size changed fails, as the host's loop does.
void require_same_size(py::handle dict, Py_ssize_t size) {
    if (PyDict_GET_SIZE(dict.ptr()) != size) {
        raise_new(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
}

// A large tree lies scattered in memory, and a walk is mostly waiting for it:
// the objects a walk is about to read are asked for ahead of time. Neither
// function changes anything; a prefetch of any address is harmless.

// The object itself and, for an instance with a managed dictionary, the
// pointer to that dictionary (stored just before the object).
void prefetch_node(PyObject* object) {
    __builtin_prefetch(object);
    __builtin_prefetch(reinterpret_cast<char*>(object) - 3 * sizeof(PyObject*));
}

// The dictionary of an object whose header has already been asked for. The
// word three pointers before an instance with a managed dictionary holds that
// dictionary, or a tagged pointer to its values, on 3.11 to 3.13; on any other
// release nothing is read.
void prefetch_dict(PyObject* object) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
    if (!PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_MANAGED_DICT)) return;
    PyObject* dict = *(reinterpret_cast<PyObject**>(object) - 3);
    if (dict) __builtin_prefetch(dict);
#else
    (void)object;
#endif
}

// Calls `each(item)` for every item of a list, reading it live as the host's
// list iterator does.
template <class Each>
void for_each_item(py::handle items, Each&& each) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        Py_ssize_t size = PyList_GET_SIZE(items.ptr());
        if (i + 2 < size) prefetch_node(PyList_GET_ITEM(items.ptr(), i + 2));
        if (i + 1 < size) prefetch_dict(PyList_GET_ITEM(items.ptr(), i + 1));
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
    while (PyDict_Next(dict.ptr(), &position, &key, &value)) prefetch_node(value);
    position = 0;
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

void visit_nodes_of(py::handle self, py::handle list, py::handle context) {
    for_each_item(list, [&](py::handle item) { visit_if_node(self, item, context); });
}

// The (labels, block) tuple of a switch case: the block, and with
// `Cases::Enter` the nodes of the labels list.
void visit_case(py::handle self, py::handle tuple, py::handle context, Cases cases) {
    for (py::handle element : py::reinterpret_borrow<py::tuple>(tuple)) {
        if (!PyList_Check(element.ptr())) {
            visit_if_node(self, element, context);
        } else if (cases == Cases::Enter) {
            visit_nodes_of(self, element, context);
        }
    }
}

void visit_fields(py::handle self, py::handle node, py::handle context, const WalkSpec& spec) {
    for_each_field(node, [&](py::handle, py::handle value) {
        if (!PyList_Check(value.ptr())) {
            visit_if_node(self, value, context);
            return;
        }
        for_each_item(value, [&](py::handle item) {
            if (spec.cases != Cases::Pass && PyTuple_Check(item.ptr())) {
                visit_case(self, item, context, spec.cases);
            } else if (spec.indices == Indices::Enter && PyList_Check(item.ptr())) {
                visit_nodes_of(self, item, context);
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

void transform_list(py::handle self, py::handle list, py::handle context, const WalkSpec& spec);

// A switch case rebuilt from its transformed parts: with `Cases::Enter` the
// labels list refilled in place, and the block by the rule of a list item.
py::object transform_case(py::handle self, py::handle tuple, py::handle context,
                          const WalkSpec& spec) {
    Contents elements;
    for (py::handle element : py::reinterpret_borrow<py::tuple>(tuple)) {
        if (PyList_Check(element.ptr()) && spec.cases == Cases::Enter) {
            transform_list(self, element, context, inner_list(spec));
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

void transform_list(py::handle self, py::handle list, py::handle context, const WalkSpec& spec) {
    Contents contents;
    contents.reserve(PyList_GET_SIZE(list.ptr()));
    for_each_item(list, [&](py::handle item) {
        if (is_node(item)) {
            append_transformed(self, item, context, contents);
        } else if (spec.cases != Cases::Pass && PyTuple_Check(item.ptr())) {
            contents.push_back(transform_case(self, item, context, spec));
        } else if (spec.indices == Indices::Enter && PyList_Check(item.ptr())) {
            transform_list(self, item, context, inner_list(spec));
            contents.push_back(py::reinterpret_borrow<py::object>(item));
        } else {
            contents.push_back(py::reinterpret_borrow<py::object>(item));
        }
    });
    refill(list, contents);
}

// Setting a field to the object it holds changes nothing, unless the node's
// class has an attribute hook of its own that must see the assignment.
bool unchanged_plain_field(py::handle node, py::handle value, py::handle replacement) {
    return replacement.is(value) && Py_TYPE(node.ptr())->tp_setattro == PyObject_GenericSetAttr;
}

void transform_fields(py::handle self, py::handle node, py::handle context, const WalkSpec& spec) {
    for_each_field(node, [&](py::handle name, py::handle value) {
        if (PyList_Check(value.ptr())) {
            transform_list(self, value, context, spec);
        } else if (is_node(value)) {
            py::object replacement = visit(self, value, context);
            if (replacement.is_none()) {
                if (PyObject_DelAttr(node.ptr(), name.ptr()) != 0) throw py::error_already_set();
            } else if (!unchanged_plain_field(node, value, replacement) &&
                       PyObject_SetAttr(node.ptr(), name.ptr(), replacement.ptr()) != 0) {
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
            return walk_by(self, node, context, spec);
        },
        py::arg("node"), py::arg("context") = py::none());
    py::object namespace_ = cls.cls().attr("__dict__");
    NativeWalks& walks = native_walks();
    auto record = [&](py::handle name, std::unordered_map<PyObject*, WalkSpec>& table) {
        py::object installed = namespace_[name];
        table.emplace(installed.ptr(), spec);
        walks.installed.push_back(installed);
    };
    record("visit"_name, walks.visits);
    record("generic_visit"_name, walks.generic_visits);
}

}  // namespace

ClassDef walker(py::module_ scope, const char* name, Walk kind, Cases cases,
                py::tuple bases_before) {
    return walker(scope, name, kind, cases, Indices::Pass, std::move(bases_before));
}

ClassDef walker(py::module_ scope, const char* name, Walk kind, Cases cases, Indices indices,
                py::tuple bases_before) {
    const char* base_name = kind == Walk::Visitor ? "QASMVisitor" : "QASMTransformer";
    py::object base = import_attr("openqasm3.visitor", base_name)[py::none()];
    py::list bases(bases_before);
    bases.append(base);
    ClassDef cls(scope, name, py::tuple(bases));
    install_native_walk(cls, WalkSpec{kind, cases, indices});
    return cls;
}

py::object visit(py::handle self, py::handle node, py::handle context) {
    WalkerView* view = walker_view(self);
    if (view) {
        if (view->visit) return native_visit(self, node, context, view);
    } else if (native_method(self, "visit"_name, native_walks().visits)) {
        return native_visit(self, node, context);
    }
    return call_with(self.attr("visit"), node, passed_context(context));
}

py::object generic_visit(py::handle self, py::handle node, py::handle context) {
    WalkerView* view = walker_view(self);
    if (view) {
        if (const WalkSpec* spec = view->generic) {
            return walk_by(self, node, context, *spec);
        }
    } else if (const WalkSpec* spec =
            native_method(self, "generic_visit"_name,
                          native_walks().generic_visits)) {
        return walk_by(self, node, context, *spec);
    }
    return call_with(self.attr("generic_visit"), node, passed_context(context));
}

py::object generic_visit_without(py::handle self, py::handle node, const char* field) {
    py::object held = node.attr(field);
    set_field(node, field, py::none());
    py::object result;
    try {
        result = generic_visit(self, node);
    } catch (...) {
        set_field(node, field, held);
        throw;
    }
    set_field(node, field, held);
    return result;
}

namespace {

// The fields that the equality of a class compares, when that equality is
// the one dataclasses generate for it, found once per class for one
// comparison of two trees.
class TreeEquality {
public:
    bool equal(py::handle a, py::handle b) {
        if (a.is(b)) return true;
        RecursionGuard guard(" while comparing syntax trees");
        PyObject* x = a.ptr();
        PyObject* y = b.ptr();
        if (PyList_CheckExact(x) && PyList_CheckExact(y)) return equal_lists(a, b);
        if (PyTuple_CheckExact(x) && PyTuple_CheckExact(y)) return equal_tuples(a, b);
        if (Py_TYPE(x) == Py_TYPE(y)) {
            if (const std::vector<py::object>* fields = generated_fields(py::type::handle_of(a))) {
                for (const py::object& field : *fields) {
                    if (!equal_items(a.attr(field), b.attr(field))) return false;
                }
                return true;
            }
        }
        return is_true(compare(a, b, Py_EQ));
    }

private:
    // An item of a container: equal to itself without a comparison.
    bool equal_items(py::handle a, py::handle b) { return a.is(b) || equal(a, b); }

    // Sizes first, then the items read live (a comparison may change the
    // lists), as the host's list comparison does.
    bool equal_lists(py::handle a, py::handle b) {
        auto size = [](py::handle list) { return PyList_GET_SIZE(list.ptr()); };
        if (size(a) != size(b)) return false;
        for (Py_ssize_t i = 0; i < size(a) && i < size(b); ++i) {
            py::object x = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(a.ptr(), i));
            py::object y = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(b.ptr(), i));
            if (!equal_items(x, y)) return false;
        }
        return size(a) == size(b);
    }

    bool equal_tuples(py::handle a, py::handle b) {
        if (PyTuple_GET_SIZE(a.ptr()) != PyTuple_GET_SIZE(b.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a.ptr()); ++i) {
            if (!equal_items(PyTuple_GET_ITEM(a.ptr(), i), PyTuple_GET_ITEM(b.ptr(), i))) return false;
        }
        return true;
    }

    // The compared fields of the class, or null when its equality is another
    // (written by hand, inherited from object, or read through attribute hooks).
    const std::vector<py::object>* generated_fields(py::handle cls) {
        auto known = rules_.find(cls.ptr());
        if (known == rules_.end()) {
            known = rules_.emplace(cls.ptr(), find_generated_fields(cls)).first;
            held_.push_back(py::reinterpret_borrow<py::object>(cls));
        }
        return known->second ? &*known->second : nullptr;
    }

    static std::optional<std::vector<py::object>> find_generated_fields(py::handle cls) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (type->tp_getattro != PyObject_GenericGetAttr) return std::nullopt;
        py::object definer = defining_class(cls, "__eq__");
        if (definer.is_none()) return std::nullopt;
        py::dict own = definer.attr("__dict__");
        py::object params = own.attr("get")("__dataclass_params__");
        if (params.is_none() || !is_true(params.attr("eq"))) return std::nullopt;
        py::object eq = own["__eq__"];
        py::object code = py::getattr(eq, "__code__", py::none());
        if (!PyFunction_Check(eq.ptr()) || code.is_none() ||
            !pyhost::equal(code.attr("co_filename"), py::str("<string>"))) {
            return std::nullopt;
        }
        std::vector<py::object> fields;
        for (py::handle field : import_attr("dataclasses", "fields")(definer)) {
            if (is_true(field.attr("compare"))) fields.push_back(field.attr("name"));
        }
        return fields;
    }

    // The first class of the method resolution order that defines `name`.
    static py::object defining_class(py::handle cls, const char* name) {
        for (py::handle base : cls.attr("__mro__")) {
            py::object namespace_ = type_dict(reinterpret_cast<PyTypeObject*>(base.ptr()));
            if (namespace_ && PyDict_GetItemString(namespace_.ptr(), name)) {
                return py::reinterpret_borrow<py::object>(base);
            }
        }
        return py::none();
    }

    std::unordered_map<PyObject*, std::optional<std::vector<py::object>>> rules_;
    std::vector<py::object> held_;
};

}  // namespace

bool tree_equal(py::handle a, py::handle b) { return TreeEquality().equal(a, b); }

long tree_size(py::handle value) {
    PyObject* p = value.ptr();
    bool node = is_node(value);
    if (!node && !PyList_Check(p) && !PyTuple_Check(p)) return 0;
    RecursionGuard guard(" while measuring a syntax tree");
    long size = node ? 1 : 0;
    if (node) {
        py::object fields = instance_dict(value);
        if (!fields) return size;
        for (auto field : py::reinterpret_borrow<py::dict>(fields)) size += tree_size(field.second);
        return size;
    }
    for (py::handle item : value) size += tree_size(item);
    return size;
}

namespace {

py::object walk_by(py::handle self, py::handle node, py::handle context, const WalkSpec& spec) {
    context = passed_context(context);
    if (spec.kind == Walk::Visitor) {
        visit_fields(self, node, context, spec);
        return py::none();
    }
    transform_fields(self, node, context, spec);
    return py::reinterpret_borrow<py::object>(node);
}

}  // namespace

py::object walk_fields(py::handle self, py::handle node, py::handle context, Walk kind, Cases cases,
                       Indices indices) {
    return walk_by(self, node, context, WalkSpec{kind, cases, indices});
}

}  // namespace pyhost
