// A reading aid: the indented text form of a syntax tree or of a list of
// nodes. Names print quoted, the three plain literals as their values, other
// nodes as their class name with one attribute per line (the source span left
// out), lists on one line when their items are short enough. Indentation is
// one tab per level.
#include <pybind11/pybind11.h>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// The sum of the item lengths that still fits on one line of a list.
constexpr int DEFAULT_LINE_LIMIT = 20;

struct NodeClasses {
    py::object node;
    py::object identifier;
    py::tuple plain_literals;
};

NodeClasses node_classes() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return NodeClasses{ast.attr("QASMNode"), ast.attr("Identifier"),
                       py::make_tuple(ast.attr("BooleanLiteral"), ast.attr("IntegerLiteral"),
                                      ast.attr("FloatLiteral"))};
}

// --- one line or several ---------------------------------------------------------------

// The lengths of the items as `len()` gives them, added as host integers.
py::object total_length(py::handle texts) {
    py::object total = py::int_(0);
    for (py::handle text : texts) {
        Py_ssize_t length = PyObject_Size(text.ptr());
        if (length < 0) throw py::error_already_set();
        total = pyhost::checked(PyNumber_Add(total.ptr(), py::int_(length).ptr()));
    }
    return total;
}

bool can_fit_one_line(py::handle texts, py::handle limit) {
    return pyhost::is_true(pyhost::compare(total_length(texts), limit, Py_LE));
}

// --- texts ---------------------------------------------------------------------------

// One tab per level; none for a depth below 1.
py::str tabs(py::handle depth) {
    return pyhost::checked(PyNumber_Multiply(py::str("\t").ptr(), depth.ptr()));
}

py::int_ deeper(py::handle depth) {
    return pyhost::checked(PyNumber_Add(depth.ptr(), py::int_(1).ptr()));
}

py::str join(py::handle parts) { return py::str("").attr("join")(parts); }

// `str(value)` as a plain text (the `__str__` of a text subclass runs too).
using pyhost::text_of;

class Formatter {
public:
    explicit Formatter(const NodeClasses& classes) : classes_(classes) {}

    py::str format(py::handle value, py::handle depth) const {
        pyhost::RecursionGuard guard(" while formatting a syntax tree");
        if (py::isinstance<py::list>(value)) return format_list(value, depth);
        if (!py::isinstance(value, classes_.node)) return text_of(value);
        if (py::isinstance(value, classes_.identifier)) {
            return join(py::make_tuple("\"", text_of(value.attr("name")), "\""));
        }
        if (py::isinstance(value, classes_.plain_literals)) return text_of(value.attr("value"));
        return format_node(value, depth);
    }

private:
    py::str format_list(py::handle items, py::handle depth) const {
        py::int_ item_depth = deeper(depth);
        py::list texts;
        for (py::handle item : items) texts.append(format(item, item_depth));
        if (can_fit_one_line(texts, py::int_(DEFAULT_LINE_LIMIT))) {
            return join(py::make_tuple("[", py::str(", ").attr("join")(texts), "]"));
        }
        py::list parts;
        parts.append("[");
        py::str item_indent = tabs(item_depth);
        for (py::handle text : texts) {
            parts.append("\n");
            parts.append(item_indent);
            parts.append(text);
        }
        parts.append("\n");
        parts.append(tabs(depth));
        parts.append("]");
        return join(parts);
    }

    // The attributes of the instance dictionary in its order, but the span.
    py::str format_node(py::handle node, py::handle depth) const {
        py::int_ attribute_depth = deeper(depth);
        py::str indent = tabs(attribute_depth);
        py::list parts;
        parts.append(py::type::handle_of(node).attr("__name__"));
        parts.append("(\n");
        py::list attributes(node.attr("__dict__").attr("items")());
        for (py::handle attribute : attributes) {
            py::object name = attribute[py::int_(0)];
            if (pyhost::equal(name, py::str("span"))) continue;
            parts.append(indent);
            parts.append(name);
            parts.append("=");
            parts.append(format(attribute[py::int_(1)], attribute_depth));
            parts.append("\n");
        }
        parts.append(tabs(depth));
        parts.append(")");
        return join(parts);
    }

    const NodeClasses& classes_;
};

}  // namespace

PYBIND11_MODULE(printer, m) {
    NodeClasses classes = node_classes();
    pyhost::function(
        m, "format_node",
        [classes](py::object node, py::object depth) -> py::object {
            return Formatter(classes).format(node, pyhost::to_integer(depth, "depth"));
        },
        py::arg("node"), py::arg("depth") = 0);
    pyhost::function(
        m, "can_fit_one_line",
        [](py::object stringified_nodes, py::object max_characters_in_one_line) {
            py::list texts = pyhost::require_list(stringified_nodes, "stringified_nodes");
            py::int_ limit = pyhost::to_integer(max_characters_in_one_line, "max_characters_in_one_line");
            return can_fit_one_line(texts, limit);
        },
        py::arg("stringified_nodes"), py::arg("max_characters_in_one_line") = DEFAULT_LINE_LIMIT);
    pyhost::function(
        m, "print_node",
        [classes](py::object node) {
            py::str text = Formatter(classes).format(node, py::int_(0));
            pyhost::import_attr("builtins", "print")(text);
        },
        py::arg("node"));
}
