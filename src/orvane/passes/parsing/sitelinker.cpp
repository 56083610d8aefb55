// Hardware qubits in the syntax tree: the parser reads "$3" as a plain
// identifier; this module rewrites every such identifier into a `Coresite`
// that carries the index, so later steps tell hardware qubits from declared
// names by node class.
#include <pybind11/pybind11.h>

#include <optional>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

bool is_ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// The index written in a name of the form "$" followed by decimal digits, or
// nothing for any other name. Indices are host integers of any size; leading
// zeros are dropped before the conversion so that they never count against the
// host's limit on integer text.
std::optional<py::int_> hardware_index(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        pyhost::raise_type_error("expected string or bytes-like object, got '" +
                                 pyhost::type_name(py::type::handle_of(name)) + "'");
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    if (length < 2 || PyUnicode_READ_CHAR(name.ptr(), 0) != '$') return std::nullopt;
    Py_ssize_t first_significant = length - 1;
    for (Py_ssize_t i = length - 1; i >= 1; --i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        if (!is_ascii_digit(c)) return std::nullopt;
        if (c != '0') first_significant = i;
    }
    py::object digits = pyhost::checked(PyUnicode_Substring(name.ptr(), first_significant, length));
    return py::int_(digits);
}

py::object define_coresites_transformer(py::module_& m) {
    pyhost::ClassDef transformer =
        pyhost::walker(m, "CoresitesTransformer", pyhost::Walk::Transformer);
    py::object create_coresite =
        pyhost::import_attr("orvane.configurations.coresite", "create_coresite");
    transformer.method(
        "visit_Identifier",
        [create_coresite](py::object, py::object node) -> py::object {
            std::optional<py::int_> index = hardware_index(node.attr("name"));
            if (!index) return node;
            return create_coresite(*index);
        },
        py::arg("node"));
    // The generic walk passes the (labels, block) cases of a switch over; the
    // case blocks hold operands too. Labels are left as they are.
    transformer.method(
        "visit_SwitchStatement",
        [](py::object self, py::object node) -> py::object {
            return pyhost::walk_fields(self, node, py::handle(), pyhost::Walk::Transformer,
                                       pyhost::Cases::Blocks);
        },
        py::arg("node"));
    return transformer.finish();
}

// The parsing step: rewrites the tree in place and hands on a new program
// around the same root.
void define_sitelinker(py::module_& m, const py::object& transformer_class) {
    pyhost::tree_step(m, "Sitelinker", [transformer_class](py::object, py::object tree) {
        return pyhost::visit(transformer_class(), tree);
    }).finish();
}

}  // namespace

PYBIND11_MODULE(sitelinker, m) {
    define_sitelinker(m, define_coresites_transformer(m));
}
