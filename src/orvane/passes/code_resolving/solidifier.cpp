// Constant resolution: every constant declaration leaves the tree, and every
// identifier that names a constant, predefined ones included, is replaced by
// the constant's value. Constants form one flat namespace for the whole
// program: all of them are gathered first, then every use is replaced,
// wherever it stands relative to the declaration.
//
// A constant is known when compiling. Its value is computed where its
// declaration is gathered, by constant folding, from literals and the
// constants gathered before it, and stored as one literal of its declared
// type; so each use receives one node, and a constant defined from earlier
// ones costs what its own initializer costs, however many it builds on. Folding
// as an optimization may be skipped or fail later: this computation does not
// depend on it. A constant whose value cannot be computed is refused where it
// is declared, before anything copies it, by an error that names it:
// - it reads something not known when compiling (a variable, an input, a loop
//   variable, a gate parameter given a run-time value, a name not declared
//   before it): ValueError; read at each use, its value would follow the
//   program's later assignments, and each constant defined from it twice
//   would double the tree that every later step walks;
// - its computation fails (an integer beyond the size limit, a division by
//   zero, an illegal operation): the ArithmeticError behind the failure
//   (OverflowError, ZeroDivisionError), ValueError for any other, raised from
//   the folding error;
// - folding leaves it an expression (an operation on durations): ValueError;
// - its number has no value of its declared type (an infinite float as an
//   integer): the host's conversion error.
// A bitstring or duration literal written as the whole value is stored as
// written, cast to the declared type where it converts.
//
// A constant bit register holds its own bits only, as a variable register
// does: the integer of the lowest bits of its value that fit, two's complement
// for a negative number (20 in bit[4] holds 0100; -1 in bit[8] holds 255). Its
// size is computed as its value is. Read whole, it is that integer, its bits
// read as an unsigned number; a bitstring literal is kept as written. A float
// or duration has no bits and is refused. A cell, `b[2]`, is read where the
// constant is used, as the truth value of that bit (cell i is bit i, the
// lowest first): a constant is no variable, and code generation has no
// register to index. Its index must be known when compiling, and counts from
// the end when negative; one beyond either end is refused as for an array.
// A for loop over a constant bit register visits its cells in order, so its
// set becomes the discrete set of their truth values; a loop over any other
// constant is refused naming it, as code generation refuses a loop over a
// variable that is not an array.
//
// A constant is never assigned: an assignment or a measurement whose target is
// a constant, whole or one of its cells, is refused naming it (TypeError, as a
// loop over a constant that has no cells is), before its target is replaced,
// wherever it stands in the program and whether or not folding runs later.
#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "pyhost/expression_kinds.hpp"
#include "pyhost/integers.hpp"
#include "pyhost/loop_refusals.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/typed_values.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// Replaces each identifier that names a constant by the stored expression
// itself (not a copy); the inserted expression is not walked in turn. The
// walk enters switch cases and the index lists of indexed identifiers, so
// that `q[n - 1]` and `a[n] = 1` use the constant too.
py::object define_constants_resolver(py::module_& m) {
    pyhost::ClassDef resolver = pyhost::walker(m, "ConstantsResolver", pyhost::Walk::Transformer,
                                               pyhost::Cases::Enter, pyhost::Indices::Enter);
    resolver.init(
        [](py::object self, py::object constants) { pyhost::set_field(self, "_constants", constants); },
        py::arg("constants"));
    resolver.method(
        "visit_Identifier",
        [](py::object self, py::object node) -> py::object {
            py::object constants = self.attr("_constants"_name);
            py::object name = node.attr("name"_name);
            if (constants.contains(name)) return constants[name];
            return node;
        },
        py::arg("node"));
    return resolver.finish();
}

// What computing a constant's value uses.
struct Computing {
    py::object folding;           // the folding walker class
    py::object illegal;           // folding's IllegalMathExpression
    py::object is_qasm_literal;   // a number literal: truth value, integer or float
    py::tuple written_literals;   // literals stored as written: bitstrings, durations
    py::tuple bits_literals;      // literals whose value gives bits: truth values, integers
    py::object node, identifier, indexed_identifier, integer_literal, bitstring_literal, function_call, cast;
    py::object bit_type, expression, discrete_set;
};

Computing computing_uses() {
    py::module_ ast = py::module_::import("openqasm3.ast");
    return {pyhost::import_attr("orvane.passes.code_resolving.foldwork", "ConstantExpressionsTransformer"),
            pyhost::import_attr("orvane.passes.code_resolving.foldwork", "IllegalMathExpression"),
            pyhost::import_attr("orvane.passes.utils", "is_qasm_literal"),
            py::make_tuple(ast.attr("BitstringLiteral"_name), ast.attr("DurationLiteral"_name)),
            py::make_tuple(ast.attr("BooleanLiteral"_name), ast.attr("IntegerLiteral"_name)),
            ast.attr("QASMNode"_name),
            ast.attr("Identifier"_name),
            ast.attr("IndexedIdentifier"_name),
            ast.attr("IntegerLiteral"_name),
            ast.attr("BitstringLiteral"_name),
            ast.attr("FunctionCall"_name),
            ast.attr("Cast"_name),
            ast.attr("BitType"_name),
            ast.attr("Expression"_name),
            ast.attr("DiscreteSet"_name)};
}

// What a computed value is, as a refusal names it: the value of a constant,
// the size of a constant bit register or an index into one. `named` opens the
// text; `it` refers to the value after that.
struct Subject {
    py::str named;
    const char* it;
};

Subject value_of(py::handle name) { return {py::str("The constant '{}'").format(name), "its value"}; }
Subject size_of(py::handle name) { return {py::str("The size of the constant '{}'").format(name), "it"}; }
Subject index_into(py::handle name) { return {py::str("The index into the constant '{}'").format(name), "it"}; }

bool is_number(const Computing& c, py::handle value) { return pyhost::is_true(c.is_qasm_literal(value)); }

// --- refusals -------------------------------------------------------------------------

// A failure that belongs to the value computed: any error but those of the
// input's depth and of the machine, which travel on as they are.
bool is_failure_of_value(const py::error_already_set& error) {
    return pyhost::is_exception(error) && !error.matches(PyExc_RecursionError) &&
           !error.matches(PyExc_MemoryError);
}

// The class of a refusal whose reason is the host error `reason`: the
// host's own ArithmeticError that it is, ValueError for any other.
py::handle refusal_class(py::handle reason) {
    auto* type = Py_TYPE(reason.ptr());
    bool arithmetic = PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(PyExc_ArithmeticError)) &&
                      !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
    return arithmetic ? py::handle(reinterpret_cast<PyObject*>(type)) : py::handle(PyExc_ValueError);
}

[[noreturn]] void refuse(py::handle error_class, const py::str& text) { pyhost::raise(error_class(text)); }

// Refuses `subject`, whose computation failed with `error`. Folding reports
// an illegal operation with the host error behind it as its context, whose
// text the refusal adds and whose class it takes.
[[noreturn]] void refuse_failed_computation(const Computing& c, const Subject& subject,
                                            const py::error_already_set& error) {
    py::object failure = error.value();
    py::object reason = failure;
    py::str text = py::str("{} cannot be computed: {}").format(subject.named, failure);
    if (py::isinstance(failure, c.illegal) && !failure.attr("__context__"_name).is_none()) {
        reason = failure.attr("__context__"_name);
        text = py::str("{} ({})").format(text, reason);
    }
    pyhost::raise_from(refusal_class(reason)(text), failure);
}

// `compute()`, whose failure refuses `subject`.
template <class Compute>
py::object refusing_failure(const Computing& c, const Subject& subject, Compute&& compute) {
    try {
        return std::forward<Compute>(compute)();
    } catch (py::error_already_set& error) {
        if (!is_failure_of_value(error)) throw;
        refuse_failed_computation(c, subject, error);
    }
}

// Refuses `subject` when `literal`, an integer literal of its value, lies
// beyond the size limit: folding leaves such a literal as written.
void require_within_size_limit(const Computing& c, const Subject& subject, py::handle literal) {
    refusing_failure(c, subject, [&] {
        pyhost::require_literal_size(literal.attr("value"_name));
        return py::object();
    });
}

// --- the value ------------------------------------------------------------------------

// The first node of a folded value, depth first, that keeps it from being a
// number: a name that is no constant, or an integer literal beyond the size
// limit; a null object when there is none. A called function's name and a
// cast's target type are not values read.
py::object first_unknown(const Computing& c, py::handle value) {
    if (PyList_Check(value.ptr())) {
        for (py::handle item : value) {
            if (py::object found = first_unknown(c, item)) return found;
        }
        return py::object();
    }
    if (!py::isinstance(value, c.node)) return py::object();
    if (py::isinstance(value, c.identifier)) return py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(value, c.integer_literal) && pyhost::integer_too_large(value.attr("value"_name))) {
        return py::reinterpret_borrow<py::object>(value);
    }
    pyhost::RecursionGuard guard(" while reading the value of a constant");
    py::object not_read = py::none();
    if (py::isinstance(value, c.function_call)) not_read = py::str("name");
    if (py::isinstance(value, c.cast)) not_read = py::str("type");
    for (auto [field, child] : py::reinterpret_borrow<py::dict>(value.attr("__dict__"_name))) {
        if (pyhost::equal(field, not_read)) continue;
        if (py::object found = first_unknown(c, child)) return found;
    }
    return py::object();
}

// Refuses `subject`, whose folded value `value` is no literal, for the first
// thing in it that keeps it from being computed.
[[noreturn]] void refuse_unfolded(const Computing& c, const Subject& subject, py::handle value) {
    py::object unknown = first_unknown(c, value);
    if (unknown && py::isinstance(unknown, c.identifier)) {
        refuse(PyExc_ValueError, py::str("{} must be known when compiling, but {} reads '{}'")
                                     .format(subject.named, subject.it, unknown.attr("name"_name)));
    }
    if (unknown) require_within_size_limit(c, subject, unknown);
    refuse(PyExc_ValueError,
           py::str("{} cannot be computed: {} does not fold to a literal").format(subject.named, subject.it));
}

// The value of `subject`, written as `declared` and resolved against the
// constants before it as `resolved`: folded to one literal, refused when it is
// none. A literal computed from an expression takes the place of the whole
// expression written; one written as it stands, or the value of the constant
// it names, is kept itself.
py::object constant_value(const Computing& c, const Subject& subject, const py::object& declared,
                          const py::object& resolved) {
    py::object folded = refusing_failure(c, subject, [&] { return pyhost::visit(c.folding(), resolved); });
    if (is_number(c, folded)) {
        require_within_size_limit(c, subject, folded);
        if (folded.is(resolved)) return folded;
        return pyhost::literal_at(folded.attr("value"_name), declared.attr("span"_name));
    }
    if (folded.is(resolved) && py::isinstance(folded, c.written_literals)) return folded;
    refuse_unfolded(c, subject, folded);
}

// The integer of `literal`, a literal that `constant_value` computed; nothing
// when it is another literal (a truth value, a float, a bitstring).
std::optional<py::object> integer_of(const Computing& c, py::handle literal) {
    if (!py::isinstance(literal, c.integer_literal)) return std::nullopt;
    py::object value = literal.attr("value"_name);
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    return value;
}

// Refuses `subject`, computed as `literal`, which is not `requirement`.
[[noreturn]] void refuse_literal(const Subject& subject, py::handle error_class, const char* requirement,
                                 py::handle literal) {
    refuse(error_class,
           py::str("{} must be {}, not {}").format(subject.named, requirement, pyhost::program_text(literal)));
}

// The text that refuses the constant `name`, which has no value of its
// declared `type`, for `reason`.
py::str no_value_of_type(py::handle name, py::handle type, py::handle reason) {
    return py::str("The constant '{}' has no value of its type {}: {}")
        .format(name, pyhost::program_text(type), reason);
}

// The value that the constant `name`, declared with `type`, stores: `value`
// converted to that type (see typed_values.hpp), refused when its number has
// no value of that type.
py::object stored_value(const Computing& c, py::handle name, py::handle type, py::object value) {
    pyhost::ExpressionKinds kinds;
    try {
        return pyhost::required_as(kinds, std::move(value), pyhost::kind_of_type(type),
                                   [&] { return py::reinterpret_borrow<py::object>(type); });
    } catch (py::error_already_set& error) {
        if (!is_failure_of_value(error)) throw;
        py::object failure = error.value();
        pyhost::raise_from(refusal_class(failure)(no_value_of_type(name, type, failure)), failure);
    }
}

// --- constant bit registers ------------------------------------------------------------

bool is_register_type(const Computing& c, py::handle type) {
    return py::isinstance(type, c.bit_type) && !type.attr("size"_name).is_none();
}

// The size of the constant bit register `name`, declared with `type`: computed
// as a constant's value is, from the constants before it (`resolving`
// resolves them), a non-negative integer.
py::object register_size(const Computing& c, py::handle name, py::handle type, py::handle resolving) {
    Subject subject = size_of(name);
    py::object written = type.attr("size"_name);
    py::object literal = constant_value(c, subject, written, pyhost::visit(resolving, written));
    std::optional<py::object> size = integer_of(c, literal);
    if (!size || pyhost::is_true(pyhost::compare(*size, py::int_(0), Py_LT))) {
        refuse_literal(subject, PyExc_ValueError, "a non-negative integer", literal);
    }
    return *size;
}

// The integer that a register of `size` bits holds for the integer `number`:
// its lowest `size` bits, two's complement for a negative number. Nothing when
// that integer lies beyond the size limit on integers: a negative number in a
// register of more bits than the limit.
std::optional<py::object> register_bits(const py::object& number, py::handle size) {
    bool negative = pyhost::is_true(pyhost::compare(number, py::int_(0), Py_LT));
    if (!negative && pyhost::is_true(pyhost::compare(number.attr("bit_length"_name)(), size, Py_LE))) return number;
    // Here the number has more bits than the register, or is negative.
    if (pyhost::is_true(pyhost::compare(size, py::int_(pyhost::max_integer_bits), Py_GT))) return std::nullopt;
    py::object one = py::int_(1);
    py::object mask = pyhost::checked(PyNumber_Subtract(
        pyhost::checked(PyNumber_Lshift(one.ptr(), size.ptr())).ptr(), one.ptr()));
    return pyhost::checked(PyNumber_And(number.ptr(), mask.ptr()));
}

// The value that the constant bit register `name`, declared with `type` of
// `size` bits, stores for its computed `value`: the integer of its bits, as a
// literal at the value's place (the value's own literal when it is that
// integer already). A bitstring literal is kept as written; a float or a
// duration has no bits and is refused.
py::object register_value(const Computing& c, py::handle name, py::handle type, py::handle size,
                          const py::object& value) {
    if (py::isinstance(value, c.bitstring_literal)) return value;
    if (!py::isinstance(value, c.bits_literals)) {
        refuse(PyExc_TypeError,
               no_value_of_type(name, type, py::str("{} has no bits").format(pyhost::program_text(value))));
    }
    py::object number = pyhost::checked(PyNumber_Long(value.attr("value"_name).ptr()));
    std::optional<py::object> bits = register_bits(number, size);
    if (!bits) {
        py::str reason = py::str("the integer of its bits has {} bits, more than the limit of {} bits")
                             .format(pyhost::value_text(size), pyhost::max_integer_bits);
        refuse(PyExc_OverflowError, no_value_of_type(name, type, reason));
    }
    if (integer_of(c, value) && pyhost::equal(*bits, number)) return value;
    return pyhost::literal_at(*bits, value.attr("span"_name));
}

// The one expression that indexes a cell of the constant bit register `name`:
// a range, a set or several indices are refused.
py::object single_index(const Computing& c, py::handle name, py::handle index) {
    if (PyList_Check(index.ptr()) && PyList_GET_SIZE(index.ptr()) == 1) {
        py::object single = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(index.ptr(), 0));
        if (py::isinstance(single, c.expression)) return single;
    }
    refuse(PyExc_NotImplementedError, py::str("Only a single index into the constant '{}' is supported").format(name));
}

// The truth value of bit `position` of `bits`, as a literal at `span`.
py::object bit_literal(py::handle bits, py::handle position, py::handle span) {
    py::object shifted = pyhost::checked(PyNumber_Rshift(bits.ptr(), position.ptr()));
    py::object bit = pyhost::checked(PyNumber_And(shifted.ptr(), py::int_(1).ptr()));
    return pyhost::literal_at(py::bool_(pyhost::is_true(bit)), span);
}

// The cell `node` (`b[i]`) of the constant bit register `name` of `size` bits,
// whose bits are those of `bits`: the literal truth value of that bit, at the
// cell's place. The index is computed as a constant's value is, from the
// constants (`resolving` resolves them), and counts from the end when negative.
py::object register_cell(const Computing& c, py::handle resolving, py::handle node, py::handle name,
                         py::handle size, py::handle bits) {
    Subject subject = index_into(name);
    py::object written = single_index(c, name, node.attr("index"_name));
    py::object literal = constant_value(c, subject, written, pyhost::visit(resolving, written));
    std::optional<py::object> index = integer_of(c, literal);
    if (!index) refuse_literal(subject, PyExc_TypeError, "an integer", literal);
    return bit_literal(bits, pyhost::position_in(*index, size, name), node.attr("span"_name));
}

// The set of a for loop over `written`, the name of a constant bit register of
// `size` bits whose bits are those of `bits`: the discrete set of its cells'
// truth values in order, cell i bit i, at the place of the name. The list is
// allocated whole first, so that a register too large to iterate fails at once.
py::object register_cells(const Computing& c, py::handle written, py::handle size, py::handle bits) {
    Py_ssize_t count = PyNumber_AsSsize_t(size.ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::list cells = pyhost::checked(PyList_New(count));
    py::object span = written.attr("span"_name);
    for (Py_ssize_t i = 0; i < count; ++i) cells[i] = bit_literal(bits, py::int_(i), span);
    py::object discrete = c.discrete_set(cells);
    discrete.attr("span"_name) = span;
    return discrete;
}

// Whether `node` is the name of a constant that the resolver `self` knows.
bool names_constant(const Computing& c, py::handle self, py::handle node) {
    return py::isinstance(node, c.identifier) && self.attr("_constants"_name).contains(node.attr("name"_name));
}

// The set of the for loop `loop` over `set`, the name of a constant that the
// resolver `self` knows: the cells of a bit register; any other constant has
// none and is refused.
py::object constant_cells(const Computing& c, py::handle self, py::handle loop, py::handle set) {
    py::object name = set.attr("name"_name);
    py::object sizes = self.attr("_register_sizes"_name);
    // Only a bit register has cells to visit: a loop over any other constant is refused.
    if (!sizes.contains(name)) pyhost::refuse_iterating(loop.attr("identifier"_name).attr("name"_name), name);
    py::object bits = self.attr("_constants"_name)[name].attr("value"_name);
    return register_cells(c, set, sizes[name], bits);
}

// Refuses `target`, the target of an assignment or a measurement (a name, or
// one cell `b[i]`), when it writes a constant that the resolver `self` knows.
void refuse_assigning_constant(const Computing& c, py::handle self, py::handle target) {
    py::object written = py::reinterpret_borrow<py::object>(target);
    if (py::isinstance(target, c.indexed_identifier)) written = target.attr("name"_name);
    if (!names_constant(c, self, written)) return;
    refuse(PyExc_TypeError, py::str("The constant '{}' cannot be assigned").format(written.attr("name"_name)));
}

// The statements that write a target, each with the field that holds it.
constexpr std::pair<const char*, const char*> WRITING_STATEMENTS[] = {
    {"visit_ClassicalAssignment", "lvalue"},
    {"visit_QuantumMeasurementStatement", "target"},
};

// The resolver that the step uses: it replaces constants as ConstantsResolver
// does, reads the cells of constant bit registers, whose sizes
// `register_sizes` gives by name, gives a for loop over such a register the
// discrete set of its cells, and refuses a statement that writes a constant.
py::object define_cells_resolver(py::module_& m, const py::object& resolver, const Computing& c) {
    pyhost::ClassDef cells =
        pyhost::walker(m, "_ConstantCellsResolver", pyhost::Walk::Transformer, pyhost::Cases::Enter,
                       pyhost::Indices::Enter, py::make_tuple(resolver));
    cells.init(
        [resolver](py::object self, py::object constants, py::object register_sizes) {
            resolver.attr("__init__"_name)(self, constants);
            pyhost::set_field(self, "_register_sizes", register_sizes);
        },
        py::arg("constants"), py::arg("register_sizes"));
    cells.method(
        "visit_IndexExpression",
        [c](py::object self, py::object node) -> py::object {
            py::object collection = node.attr("collection"_name);
            py::object sizes = self.attr("_register_sizes"_name);
            if (!py::isinstance(collection, c.identifier)) return pyhost::generic_visit(self, node);
            py::object name = collection.attr("name"_name);
            if (!sizes.contains(name)) return pyhost::generic_visit(self, node);
            py::object bits = self.attr("_constants"_name)[name].attr("value"_name);
            return register_cell(c, self, node, name, sizes[name], bits);
        },
        py::arg("node"));
    cells.method(
        "visit_ForInLoop",
        [c](py::object self, py::object node) -> py::object {
            py::object set = node.attr("set_declaration"_name);
            if (names_constant(c, self, set)) node.attr("set_declaration"_name) = constant_cells(c, self, node, set);
            return pyhost::generic_visit(self, node);
        },
        py::arg("node"));
    for (auto [handler, field] : WRITING_STATEMENTS) {
        // Interned once, so that each statement's lookup uses the host's attribute cache.
        py::object target = pyhost::checked(PyUnicode_InternFromString(field));
        cells.method(
            handler,
            [c, target](py::object self, py::object node) -> py::object {
                refuse_assigning_constant(c, self, node.attr(target));
                return pyhost::generic_visit(self, node);
            },
            py::arg("node"));
    }
    return cells.finish();
}

// --- the step -----------------------------------------------------------------------------

// Takes every constant declaration out of the tree into the table, which
// starts as a shallow copy of the predefined constants. A declaration's value
// is resolved against the constants gathered before it, so that a constant
// may be defined from earlier ones, then computed and converted to its
// declared type. The sizes of constant bit registers are kept beside the
// table, so that their cells can be read.
void define_constants_gatherer(py::module_& m, const py::object& cells, const Computing& c) {
    py::object predefined = pyhost::import_attr("orvane.passes.constants", "CONSTANTS");
    py::object redeclaration =
        pyhost::import_attr("orvane.passes.parsing.validators", "RedeclarationException");
    pyhost::ClassDef gatherer = pyhost::walker(m, "ConstantsGatherer", pyhost::Walk::Transformer,
                                               pyhost::Cases::Enter);
    gatherer.init([predefined](py::object self) {
        // A new dictionary: py::dict of a dictionary would be the same object.
        pyhost::set_field(self, "_constants", pyhost::builtin(PyDict_Type)(predefined));
        pyhost::set_field(self, "_register_sizes", py::dict());
    });
    gatherer.method(
        "visit_ConstantDeclaration",
        [cells, redeclaration, c](py::object self, py::object node) -> py::object {
            py::object constants = self.attr("_constants"_name);
            py::object sizes = self.attr("_register_sizes"_name);
            py::object name = node.attr("identifier"_name).attr("name"_name);
            if (constants.contains(name)) pyhost::raise(redeclaration(node, name));
            py::object resolving = cells(constants, sizes);
            py::object declared = node.attr("init_expression"_name);
            py::object value = constant_value(c, value_of(name), declared, pyhost::visit(resolving, declared));
            py::object type = node.attr("type"_name);
            if (!is_register_type(c, type)) {
                constants[name] = stored_value(c, name, type, std::move(value));
                return py::none();
            }
            py::object size = register_size(c, name, type, resolving);
            constants[name] = register_value(c, name, type, size, value);
            sizes[name] = size;
            return py::none();
        },
        py::arg("node"));
    gatherer.property("constants",
                      [](py::object self) -> py::object { return self.attr("_constants"_name); });
    gatherer.finish();
}

void define_solidifier(py::module_& m, const py::object& cells) {
    py::object gatherer = m.attr("ConstantsGatherer"_name);
    pyhost::tree_step(m, "Solidifier", [gatherer, cells](py::object, py::object root) {
        py::object gathering = gatherer();
        pyhost::visit(gathering, root);
        py::object resolving =
            cells(gathering.attr("constants"_name), gathering.attr("_register_sizes"_name));
        return pyhost::visit(resolving, root);
    }).finish();
}

}  // namespace

PYBIND11_MODULE(solidifier, m) {
    Computing computing = computing_uses();
    py::object cells = define_cells_resolver(m, define_constants_resolver(m), computing);
    define_constants_gatherer(m, cells, computing);
    define_solidifier(m, cells);
}
