// Counting the nodes of a syntax tree by their exact class.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <utility>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// An attribute name as one interned string, made at its first use: a lookup
// by it neither builds a new string nor misses the host's attribute cache.
template <size_t N>
struct NameText {
    constexpr NameText(const char (&text)[N]) { std::copy_n(text, N, chars); }
    char chars[N];
};

template <NameText Text>
py::handle operator""_name() {
    static PyObject* const name = pyhost::checked(PyUnicode_InternFromString(Text.chars)).release().ptr();
    return name;
}

}  // namespace

namespace {

// counter[key] += 1 as the host evaluates it: a missing key reads as 0.
void count_one(py::handle counter, py::handle key) {
    py::object count = pyhost::checked(PyObject_GetItem(counter.ptr(), key.ptr()));
    py::object incremented = pyhost::checked(PyNumber_Add(count.ptr(), py::int_(1).ptr()));
    if (PyObject_SetItem(counter.ptr(), key.ptr(), incremented.ptr()) != 0) {
        throw py::error_already_set();
    }
}

// A visitor without handlers: every node it reaches comes to `generic_visit`,
// which counts the node under its own class (a derived class apart from its
// base) and then walks on as the walker's own generic walk does.
py::object define_kindtally(py::module_& m) {
    pyhost::ClassDef tally = pyhost::walker(m, "Kindtally", pyhost::Walk::Visitor);
    py::object counter_class = pyhost::import_attr("collections", "Counter");
    tally.init([counter_class](py::object self) { pyhost::set_field(self, "counter", counter_class()); });
    tally.method(
        "generic_visit",
        [](py::object self, py::object node, py::object /*context*/) -> py::object {
            count_one(self.attr("counter"_name), py::type::handle_of(node));
            // The context is not handed on.
            return pyhost::walk_fields(self, node, py::handle(), pyhost::Walk::Visitor,
                                       pyhost::Cases::Pass);
        },
        py::arg("node"), py::arg("context") = py::none());
    return tally.finish();
}

void define_count_node_types(py::module_& m, py::object kindtally) {
    pyhost::function(
        m, "count_node_types",
        [kindtally = std::move(kindtally)](py::object node) -> py::object {
            py::object tally = kindtally();
            pyhost::visit(tally, node);
            return tally.attr("counter"_name);
        },
        py::arg("node"));
}

}  // namespace

PYBIND11_MODULE(kindtally, m) { define_count_node_types(m, define_kindtally(m)); }
