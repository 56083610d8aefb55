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

// Walks the fields of a switch statement the way the generic walk walks a
// node, and also enters the tuples its lists hold (the generic walk leaves
// tuples alone, and the cases of a switch are (labels, block) tuples).
class SwitchWalk {
public:
    SwitchWalk(py::handle transformer, py::handle node_class)
        : transformer_(transformer), node_class_(node_class) {}

    void rewrite_fields(py::handle node) const {
        py::list fields(node.attr("__dict__").attr("items")());
        for (py::handle field : fields) {
            py::object name = field[py::int_(0)];
            py::object value = field[py::int_(1)];
            if (py::isinstance<py::list>(value)) {
                rewrite_list(value);
            } else if (is_node(value)) {
                py::setattr(node, name, visit(value));
            }
        }
    }

private:
    bool is_node(py::handle value) const { return py::isinstance(value, node_class_); }
    py::object visit(py::handle node) const { return transformer_.attr("visit")(node); }

    // A list keeps its identity and gets new contents.
    void rewrite_list(py::handle items) const {
        py::list rewritten;
        for (py::handle item : items) {
            if (is_node(item)) {
                append_visited(item, rewritten);
            } else if (py::isinstance<py::tuple>(item)) {
                rewritten.append(rewrite_tuple(item));
            } else {
                rewritten.append(item);
            }
        }
        if (PySequence_SetSlice(items.ptr(), 0, PY_SSIZE_T_MAX, rewritten.ptr()) != 0) {
            throw py::error_already_set();
        }
    }

    py::tuple rewrite_tuple(py::handle items) const {
        py::list elements;
        for (py::handle element : items) {
            if (is_node(element)) {
                append_visited(element, elements);
            } else {
                elements.append(element);
            }
        }
        return py::tuple(elements);
    }

    // Nothing drops the item, a node replaces it, anything else is spliced in.
    void append_visited(py::handle item, py::list& out) const {
        py::object result = visit(item);
        if (result.is_none()) return;
        if (is_node(result)) {
            out.append(result);
            return;
        }
        for (py::handle element : result) out.append(element);
    }

    py::handle transformer_;
    py::handle node_class_;
};

py::object define_coresites_transformer(py::module_& m) {
    py::object transformer_base =
        pyhost::import_attr("openqasm3.visitor", "QASMTransformer")[py::none()];
    pyhost::ClassDef transformer(m, "CoresitesTransformer", py::make_tuple(transformer_base));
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
    py::object node_class = pyhost::import_attr("openqasm3.ast", "QASMNode");
    transformer.method(
        "visit_SwitchStatement",
        [node_class](py::object self, py::object node) -> py::object {
            pyhost::RecursionGuard guard(" while rewriting hardware qubits in a switch statement");
            SwitchWalk(self, node_class).rewrite_fields(node);
            return node;
        },
        py::arg("node"));
    return transformer.finish();
}

// The parsing step: rewrites the tree in place and hands on a new program
// around the same root.
void define_sitelinker(py::module_& m, const py::object& transformer_class) {
    py::object step = pyhost::import_attr("orvane.passes.stagework", "Step");
    py::object openqasm_program = pyhost::import_attr("orvane.programs", "OpenQasmProgram");
    pyhost::ClassDef linker(m, "Sitelinker", py::make_tuple(step));
    linker.method(
        "__call__",
        [transformer_class, openqasm_program](py::object, py::object program) -> py::object {
            pyhost::check_assert(py::isinstance(program, openqasm_program));
            py::object root = transformer_class().attr("visit")(program.attr("ast"));
            return openqasm_program(root);
        },
        py::arg("program"));
    linker.finish();
}

}  // namespace

PYBIND11_MODULE(sitelinker, m) {
    define_sitelinker(m, define_coresites_transformer(m));
}
