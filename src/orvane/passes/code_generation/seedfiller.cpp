// Target variable choice: how one classical variable of the program is held in
// the generated VEXA program. Its type node decides between a scalar `Regcell`
// and a one-dimensional `VexaArr`, with truth values, integers or the SDK's
// fixed-point numbers as elements; a type without such a form is refused.
#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "pyhost/integers.hpp"
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// --- errors ---------------------------------------------------------------------------

struct Errors {
    py::object unsupported_declaration;
    py::object unsupported_type;
    py::object invalid_array_size;
};

// `UnsupportedDeclarationException(name)` keeps the name and has no text of its
// own: made with the name alone, its text is that name.
Errors define_errors(py::module_& m) {
    py::handle str_type = pyhost::builtin(PyUnicode_Type);
    Errors errors;
    errors.unsupported_declaration = pyhost::error_class(m, "UnsupportedDeclarationException",
                                                         PyExc_Exception, {{"name", str_type}});
    pyhost::set_doc(errors.unsupported_declaration,
                    "A declaration whose type or size has no VEXA variable; name is the variable.");
    errors.unsupported_type = pyhost::error_class(
        m, "UnsupportedTypeException", errors.unsupported_declaration,
        {{"name", str_type}, {"node_type"}},
        "When declaring '{}' got type {} which is not supported.", {"name", "node_type"});
    errors.invalid_array_size = pyhost::error_class(
        m, "InvalidArraySizeException", errors.unsupported_declaration,
        {{"name", str_type}, {"array_size"}},
        "When declaring '{}' got size of {}, Array size currently supports only literal integers.",
        {"name", "array_size"});
    return errors;
}

// --- element types --------------------------------------------------------------------

// Type node classes grouped by the element type they give.
struct TypeClasses {
    py::tuple bit_or_bool;
    py::tuple integer;
    py::tuple fixed_point;
    py::object array;
    py::object integer_literal;
};

TypeClasses type_classes() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return {py::make_tuple(ast.attr("BitType"), ast.attr("BoolType")),
            py::make_tuple(ast.attr("IntType"), ast.attr("UintType")),
            py::make_tuple(ast.attr("FloatType"), ast.attr("DurationType"), ast.attr("StretchType")),
            ast.attr("ArrayType"),
            ast.attr("IntegerLiteral")};
}

// `InitType`, the type variable of the type nodes taken here.
void define_init_type(py::module_& m) {
    py::object var = pyhost::import_attr("typing", "TypeVar")(
        "InitType", "bound"_a = pyhost::import_attr("openqasm3.ast", "ClassicalType"));
    var.attr("__module__") = m.attr("__name__");
    m.attr("InitType") = var;
}

// --- choice ---------------------------------------------------------------------------

struct Targets {
    py::object regcell;
    py::object vexa_arr;
    py::object vexa;           // the SDK's language module; its `fixed` is read at each call
    py::object bit_registers;  // the bit registers made, held weakly
};

class VariableChooser {
public:
    VariableChooser(TypeClasses types, Targets targets, Errors errors)
        : types_(std::move(types)), targets_(std::move(targets)), errors_(std::move(errors)) {}

    py::object choose(py::handle name, py::handle node_type) const {
        if (py::isinstance(node_type, types_.bit_or_bool)) return bit_or_bool(name, node_type);
        if (py::isinstance(node_type, types_.integer)) return scalar(name, int_type());
        if (py::isinstance(node_type, types_.fixed_point)) return scalar(name, fixed());
        if (py::isinstance(node_type, types_.array)) return array(name, node_type);
        pyhost::raise(errors_.unsupported_type(name, node_type));
    }

private:
    static py::object int_type() { return py::reinterpret_borrow<py::object>(pyhost::builtin(PyLong_Type)); }
    static py::object bool_type() { return py::reinterpret_borrow<py::object>(pyhost::builtin(PyBool_Type)); }
    py::object fixed() const { return targets_.vexa.attr("fixed"); }

    py::object scalar(py::handle name, py::handle dtype) const {
        return targets_.regcell(name, dtype);
    }

    // A bit register bit[n] is an array of truth values whose size literal is
    // taken as it is, zero included; a negative size is refused, since no
    // array has one. A bool, or a bit without size, is a scalar.
    py::object bit_or_bool(py::handle name, py::handle node_type) const {
        py::object size = register_size(node_type);
        if (size.is_none()) return scalar(name, bool_type());
        if (!is_integer_literal(size) || literal_below(size, 0)) {
            pyhost::raise(errors_.invalid_array_size(name, size));
        }
        py::object reg = targets_.vexa_arr(name, bool_type(), pyhost::literal_value(size));
        targets_.bit_registers.attr("add")(reg);
        return reg;
    }

    // The size is tested before the base type, so an array whose size and base
    // type are both refused reports the size.
    py::object array(py::handle name, py::handle node_type) const {
        py::object dimensions = node_type.attr("dimensions");
        if (py::len(dimensions) != 1) pyhost::raise(errors_.unsupported_declaration(name));
        py::object size = dimensions[py::int_(0)];
        if (!is_integer_literal(size) || literal_below(size, 1)) {
            pyhost::raise(errors_.invalid_array_size(name, size));
        }
        std::optional<py::object> dtype = element_type(node_type.attr("base_type"));
        if (!dtype) pyhost::raise(errors_.unsupported_declaration(name));
        return targets_.vexa_arr(name, *dtype, pyhost::literal_value(size));
    }

    // A cell holds one value: a bit register as the element (`array[bit[8], 2]`)
    // would need cells of several bits, and is refused as an array of more
    // dimensions is.
    std::optional<py::object> element_type(py::handle base_type) const {
        if (py::isinstance(base_type, types_.integer)) return int_type();
        if (py::isinstance(base_type, types_.fixed_point)) return fixed();
        if (py::isinstance(base_type, types_.bit_or_bool) && register_size(base_type).is_none()) return bool_type();
        return std::nullopt;
    }

    // The size of a bit register type (`bit[8]`); None for a bit or a bool.
    static py::object register_size(py::handle node_type) { return py::getattr(node_type, "size", py::none()); }

    bool is_integer_literal(py::handle node) const {
        return py::isinstance(node, types_.integer_literal);
    }

    static bool literal_below(py::handle literal, long bound) {
        return pyhost::is_true(pyhost::compare(literal.attr("value"), py::int_(bound), Py_LT));
    }

    TypeClasses types_;
    Targets targets_;
    Errors errors_;
};

// The arrays of truth values that are bit registers, apart from the arrays of
// bool or bit (`array[bool, n]`): a single number given for an input takes
// its bits in a bit register, its truth value in every cell of an array. Held
// weakly, as long as each variable lives.
py::object define_bit_registers(py::module_& m) {
    py::object registers = pyhost::import_attr("weakref", "WeakSet")();
    pyhost::function(
        m, "_is_bit_register", [registers](py::object var) { return py::bool_(registers.contains(var)); },
        py::arg("var"));
    return registers;
}

void define_get_variable_to_init(py::module_& m, VariableChooser chooser) {
    pyhost::function(
        m, "get_variable_to_init",
        [chooser = std::move(chooser)](py::object name, py::object node_type) {
            return chooser.choose(pyhost::require_str(name, "name"), node_type);
        },
        py::arg("name"), py::arg("node_type"));
}

}  // namespace

PYBIND11_MODULE(seedfiller, m) {
    Targets targets{pyhost::import_attr("orvane.regcell", "Regcell"),
                    pyhost::import_attr("orvane.regcell", "VexaArr"),
                    pyhost::import_attr("stravo", "vexa"), define_bit_registers(m)};
    TypeClasses types = type_classes();
    define_init_type(m);
    Errors errors = define_errors(m);
    define_get_variable_to_init(m, VariableChooser(std::move(types), std::move(targets), std::move(errors)));
}
