// Code generation: the step that turns the resolved syntax tree into the VEXA
// program, and the visitor whose handlers record it through the SDK.
// Declarations become target variables, assignments SDK assignments, every
// quantum statement runs the operation callable that the hardware description
// resolves (between alignments of its control elements), and control flow
// becomes SDK blocks whose statements are walked while the block is open.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pyhost/durations.hpp"
#include "pyhost/integers.hpp"
#include "pyhost/loop_refusals.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/scoped.hpp"
#include "pyhost/sdk_loops.hpp"

namespace py = pybind11;

namespace {

using namespace pyhost::literals;

}  // namespace
using namespace pybind11::literals;

namespace {

// --- delays --------------------------------------------------------------------------

// The duration of a delay as a whole number of clock cycles. A duration counts
// nanoseconds, each duration literal its number as written, and lasts
// int(ns / CYCLES_PER_NS) cycles, truncated once, toward zero. One that reads
// a float number in the source (see durations.hpp) is computed in floats,
// operation by operation as the program writes it; any other exactly until
// that truncation, so that `i * 6ns` lasts 1, 3, 4, 6 cycles for i = 1, 2, 3,
// 4, where truncating 6ns alone would give 1, 2, 3, 4.
//
// Either way the duration is rebuilt as one expression. Its values known now,
// it is computed here by the very operations that the program would run, so
// that a delay lasts as long whether its values are known when compiling or
// only at run time; otherwise it becomes the expression that computes it when
// the program runs.
class DelayDurations {
public:
    using Arithmetic = pyhost::DurationArithmetic;

    DelayDurations()
        : DelayDurations(py::module_::import("openqasm3.ast"),
                         py::module_::import("orvane.passes.code_generation.termloom")) {}

    // The duration of the delay statement `delay` handed to the delay
    // operation: an integer literal of its whole cycles when its values are
    // known now, else `int(<numerator> / (<denominator> * CYCLES_PER_NS))`
    // for a duration, or `int(<numerator> / <denominator>)` for a number of
    // cycles (without a denominator, `int(<nanoseconds> / CYCLES_PER_NS)` and
    // `int(<number>)`). `visitor` translates the program's expressions.
    py::object whole_cycles(py::handle visitor, py::handle delay) const {
        py::object duration = delay.attr("duration"_name);
        Arithmetic::Divisors moved;
        Arithmetic::Part part = arithmetic_.rebuild(duration, mode(visitor, delay, duration), moved);
        Arithmetic::Cycles cycles = arithmetic_.cycles(part);
        refuse_zero_divisor(visitor, moved);
        if (std::optional<py::object> known = known_cycles(visitor, cycles)) {
            return arithmetic_.integer_literal(*known);
        }
        py::object quotient = cycles.divisor.is_none()
                                  ? cycles.numerator
                                  : binary_expression_(divide_, cycles.numerator, cycles.divisor);
        return cast_(int_type_(), quotient);
    }

private:
    DelayDurations(const py::module_& ast, const py::module_& termloom)
        : arithmetic_(termloom.attr("TIME_IN_NS"_name), termloom.attr("CYCLES_PER_NS"_name)),
          binary_expression_(ast.attr("BinaryExpression"_name)),
          cast_(ast.attr("Cast"_name)),
          int_type_(ast.attr("IntType"_name)),
          divide_(ast.attr("BinaryOperator"_name)["/"]),
          reads_float_(termloom.attr("_reads_float"_name)) {}

    // In floats when the source reads a float number in the duration: noted
    // by folding, or read in what is left of it.
    Arithmetic::Mode mode(py::handle visitor, py::handle delay, py::handle duration) const {
        if (pyhost::noted_reads_float(delay)) return Arithmetic::Mode::Float;
        py::object variables = visitor.attr("_context"_name).attr("variables_db"_name);
        bool floats = pyhost::is_true(reads_float_(duration, variables));
        return floats ? Arithmetic::Mode::Float : Arithmetic::Mode::Exact;
    }

    // A divisor that exact arithmetic multiplied away (durations.hpp), known
    // now and zero, fails as the division by it would.
    void refuse_zero_divisor(py::handle visitor, const Arithmetic::Divisors& moved) const {
        if (moved.empty()) return;
        py::object translate = visitor.attr("_termloom"_name);
        auto value_now = [&](py::handle expression) -> std::optional<py::object> {
            py::object value = translate(expression);
            if (is_known(value)) return value;
            return std::nullopt;
        };
        arithmetic_.refuse_zero_divisor(moved, value_now, Arithmetic::Division::Integer);
    }

    // The whole cycles, truncated toward zero, when numerator and divisor
    // translate to values known now; nothing when either is known only at run
    // time.
    std::optional<py::object> known_cycles(py::handle visitor, const Arithmetic::Cycles& cycles) const {
        py::object n = visitor.attr("_termloom"_name)(cycles.numerator);
        if (!is_known(n)) return std::nullopt;
        if (cycles.divisor.is_none()) return pyhost::truncated_quotient(n, py::none());
        py::object d = visitor.attr("_termloom"_name)(cycles.divisor);
        if (!is_known(d)) return std::nullopt;
        return pyhost::truncated_quotient(n, d);
    }

    static bool is_known(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

    Arithmetic arithmetic_;  // with termloom's units, so that both convert alike
    py::object binary_expression_, cast_, int_type_, divide_;
    py::object reads_float_;  // termloom's test, against the program's variables
};

// --- assignments that a loop over a range refuses ------------------------------------------

// The names that the body of a loop over a range may not assign: the loop
// variable, since an assignment would not change its next value, and the
// variables that the range reads, since the range is evaluated once, when the
// loop begins. Each loop protects its names while its body is generated;
// they are counted per name, so that nested loops add and remove theirs and
// an assignment is checked in constant time. The names are kept per visitor,
// so that a compilation started from an operation callable keeps its own.
class LoopProtections {
public:
    // `range_reads_class` is the walker that gathers the names a range reads.
    explicit LoopProtections(py::object range_reads_class)
        : range_reads_class_(std::move(range_reads_class)),
          identifier_(pyhost::import_attr("openqasm3.ast", "Identifier")),
          indexed_identifier_(pyhost::import_attr("openqasm3.ast", "IndexedIdentifier")) {}

    // The names of one loop, protected for as long as it lives.
    class Scope {
    public:
        Scope(LoopProtections& owner, py::handle visitor, std::vector<std::string> loop_variables,
              std::vector<std::string> range_reads)
            : owner_(owner),
              visitor_(visitor.ptr()),
              loop_variables_(std::move(loop_variables)),
              range_reads_(std::move(range_reads)) {
            // All or nothing: a failed allocation takes back what was counted.
            try {
                Names& names = owner_.by_visitor_[visitor_];
                for (const std::string& name : loop_variables_) {
                    ++names.loop_variables[name];
                    ++counted_variables_;
                }
                for (const std::string& name : range_reads_) {
                    ++names.range_reads[name];
                    ++counted_reads_;
                }
            } catch (...) {
                release();
                throw;
            }
        }

        ~Scope() { release(); }

        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        // Takes back the names counted, and the visitor's entry once empty.
        void release() noexcept {
            auto found = owner_.by_visitor_.find(visitor_);
            if (found == owner_.by_visitor_.end()) return;
            Names& names = found->second;
            for (size_t i = 0; i < counted_variables_; ++i) release(names.loop_variables, loop_variables_[i]);
            for (size_t i = 0; i < counted_reads_; ++i) release(names.range_reads, range_reads_[i]);
            if (names.loop_variables.empty() && names.range_reads.empty()) owner_.by_visitor_.erase(found);
        }

        static void release(std::unordered_map<std::string, int>& counts, const std::string& name) {
            auto found = counts.find(name);
            if (--found->second == 0) counts.erase(found);
        }

        LoopProtections& owner_;
        const PyObject* visitor_;
        std::vector<std::string> loop_variables_;
        std::vector<std::string> range_reads_;
        size_t counted_variables_ = 0;
        size_t counted_reads_ = 0;
    };

    // Protects the loop variable of `loop`, named as the program writes it,
    // and the names that its range reads, while `visitor` generates its body.
    Scope protect(py::handle visitor, py::handle loop, py::handle range) {
        std::vector<std::string> loop_variable;
        if (auto name = text_of(loop.attr("identifier"_name).attr("name"_name))) {
            loop_variable.push_back(std::move(*name));
        }
        return Scope(*this, visitor, std::move(loop_variable), range_reads(range));
    }

    // Refuses an assignment to `target` (a name, or one cell of an array)
    // while `visitor` generates the body of a loop that protects that name.
    void refuse_protected(py::handle visitor, py::handle target) const {
        if (by_visitor_.count(visitor.ptr()) == 0) return;
        // Reading the target runs host code, during which another thread may
        // change the table: it is looked up again afterwards.
        std::optional<std::string> name = assigned_name(target);
        auto found = by_visitor_.find(visitor.ptr());
        if (!name || found == by_visitor_.end()) return;
        if (found->second.loop_variables.count(*name) != 0) {
            pyhost::raise_not_implemented("The loop variable '" + *name +
                                          "' cannot be assigned in the body of its for loop");
        }
        if (found->second.range_reads.count(*name) != 0) {
            pyhost::raise_not_implemented("The variable '" + *name +
                                          "' cannot be assigned in the body of a for loop whose range reads it");
        }
    }

private:
    struct Names {
        std::unordered_map<std::string, int> loop_variables;
        std::unordered_map<std::string, int> range_reads;
    };

    static std::optional<std::string> text_of(py::handle name) {
        if (!PyUnicode_Check(name.ptr())) return std::nullopt;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (text == nullptr) throw py::error_already_set();
        return std::string(text, static_cast<size_t>(size));
    }

    std::optional<std::string> assigned_name(py::handle target) const {
        py::object identifier = py::reinterpret_borrow<py::object>(target);
        if (py::isinstance(target, indexed_identifier_)) identifier = target.attr("name"_name);
        if (!py::isinstance(identifier, identifier_)) return std::nullopt;
        return text_of(identifier.attr("name"_name));
    }

    // The names of the variables that the start, end and step of `range` read.
    std::vector<std::string> range_reads(py::handle range) const {
        py::object walker = range_reads_class_();
        for (py::handle bound : {"start"_name, "end"_name, "step"_name}) {
            py::object expression = range.attr(bound);
            if (!expression.is_none()) pyhost::visit(walker, expression);
        }
        std::vector<std::string> names;
        for (py::handle name : pyhost::get_field(walker, "names")) {
            if (auto text = text_of(name)) names.push_back(std::move(*text));
        }
        return names;
    }

    py::object range_reads_class_;
    py::object identifier_;
    py::object indexed_identifier_;
    std::unordered_map<const PyObject*, Names> by_visitor_;
};

// The walker that gathers the names of the identifiers in an expression.
py::object define_range_reads(py::module_& m) {
    pyhost::ClassDef walker = pyhost::walker(m, "_RangeReads", pyhost::Walk::Visitor);
    walker.init([](py::object self) { pyhost::set_field(self, "names", py::list()); });
    walker.method(
        "visit_Identifier",
        [](py::object self, py::object node) {
            pyhost::get_field(self, "names").attr("append"_name)(node.attr("name"_name));
        },
        py::arg("node"));
    return walker.finish();
}

// --- variables declared inside blocks ---------------------------------------------------

// Whether a loop variable is written `_`: such loops get a variable of their
// own each (see `loop_variable_name`), which nothing names after its loop.
bool is_underscore(py::handle name) {
    return PyUnicode_CheckExact(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "_") == 0;
}

// The declarations that stand inside a block of the generated program (a
// branch, a loop body, a case or the default of a switch, at any depth), and
// the loops there whose variable has a name of its own. The program's names
// are one flat set: a variable declared in a block can be named after it,
// and an output is saved at the end of the program. So every such variable
// is declared at the top of the program, right before the statement whose
// blocks declare it (see `OpeningBlocks`), and its declaration in the block
// only gives it its initial value each time the block runs. A box or a bare
// compound statement opens no block.
py::object define_block_declarations(py::module_& m) {
    pyhost::ClassDef walker =
        pyhost::walker(m, "_BlockDeclarations", pyhost::Walk::Visitor, pyhost::Cases::Blocks);
    walker.init([](py::object self) {
        pyhost::set_field(self, "declarations", py::list());
        pyhost::set_field(self, "_depth", py::int_(0));
    });
    auto depth = [](py::handle self) { return pyhost::get_field(self, "_depth").cast<long>(); };
    auto inside_block = [depth](py::handle self, py::handle node) {
        pyhost::set_field(self, "_depth", py::int_(depth(self) + 1));
        pyhost::generic_visit(self, node);
        pyhost::set_field(self, "_depth", py::int_(depth(self) - 1));
    };
    auto add = [depth](py::handle self, py::handle declaring) {
        if (depth(self) > 0) pyhost::get_field(self, "declarations").attr("append"_name)(declaring);
    };
    for (const char* block : {"visit_BranchingStatement", "visit_WhileLoop", "visit_SwitchStatement"}) {
        walker.method(block, inside_block, py::arg("node"));
    }
    walker.method(
        "visit_ForInLoop",
        [inside_block, add](py::object self, py::object node) {
            if (!is_underscore(node.attr("identifier"_name).attr("name"_name))) add(self, node);
            inside_block(self, node);
        },
        py::arg("node"));
    walker.method("visit_VexaDeclaration", add, py::arg("node"));
    return walker.finish();
}

// What the module reads of its neighbours, looked up once when it loads.
struct Env {
    py::object vexa;  // stravo.vexa; its block functions are read at each use
    py::object termloom;
    py::object extract_single_index;
    py::object require_scalar;
    py::object element_value;
    py::object cell_index;
    py::object is_inside_scope;
    py::object is_qasm_literal;
    py::object vexa_declaration;
    py::object variable_signature;
    py::object coresite;
    py::object vexa_variable;
    py::object scalar_expression;
    py::object vexa_arr;
    py::object vexa_array_variable;
    py::object sdk_cast;
    py::object dumps;
    py::object identifier;
    py::object indexed_identifier;
    py::object discrete_set;
    py::object range_definition;
    py::object expression;
    py::object integer_literal;
    py::object regular_assignment;
    py::object openqasm_program;
    py::object vexa1_program;
    py::object function_mapping;
    py::object missing_input;
    py::object block_declarations;
    py::object is_bit_register;
    py::object sequence_abc;
    py::object iterable_abc;
    std::shared_ptr<const DelayDurations> delay_durations;
    std::shared_ptr<LoopProtections> loop_protections;
};

Env load_env() {
    Env env;
    env.vexa = pyhost::import_attr("stravo", "vexa");
    env.termloom = pyhost::import_attr("orvane.passes.code_generation.termloom", "termloom");
    env.extract_single_index =
        pyhost::import_attr("orvane.passes.code_generation.termloom", "extract_single_index");
    env.require_scalar =
        pyhost::import_attr("orvane.passes.code_generation.termloom", "_require_scalar");
    env.element_value =
        pyhost::import_attr("orvane.passes.code_generation.termloom", "_element_value");
    env.cell_index = pyhost::import_attr("orvane.passes.code_generation.termloom", "_cell_index");
    env.is_inside_scope = pyhost::import_attr("orvane.passes.utils", "is_inside_scope");
    env.is_qasm_literal = pyhost::import_attr("orvane.passes.utils", "is_qasm_literal");
    env.vexa_declaration =
        pyhost::import_attr("orvane.passes.code_generation.feedswap", "VexaDeclaration");
    env.variable_signature = pyhost::import_attr("orvane.programs", "VariableSignature");
    env.openqasm_program = pyhost::import_attr("orvane.programs", "OpenQasmProgram");
    env.vexa1_program = pyhost::import_attr("orvane.programs", "Vexa1Program");
    env.coresite = pyhost::import_attr("orvane.configurations.coresite", "Coresite");
    env.vexa_variable = pyhost::import_attr("stravo.vexa.type_hints", "VexaVariable");
    env.scalar_expression = pyhost::import_attr("stravo.vexa.type_hints", "VexaScalarExpression");
    env.vexa_arr = pyhost::import_attr("orvane.regcell", "VexaArr");
    env.vexa_array_variable = pyhost::import_attr("stravo.vexa.type_hints", "VexaArrayVariable");
    env.is_bit_register = pyhost::import_attr("orvane.passes.code_generation.seedfiller", "_is_bit_register");
    env.sequence_abc = pyhost::import_attr("collections.abc", "Sequence");
    env.iterable_abc = pyhost::import_attr("collections.abc", "Iterable");
    env.sdk_cast = env.vexa.attr("Cast"_name);
    env.dumps = pyhost::import_attr("openqasm3", "dumps");
    py::module_ ast = py::module_::import("openqasm3.ast");
    env.identifier = ast.attr("Identifier"_name);
    env.indexed_identifier = ast.attr("IndexedIdentifier"_name);
    env.discrete_set = ast.attr("DiscreteSet"_name);
    env.range_definition = ast.attr("RangeDefinition"_name);
    env.expression = ast.attr("Expression"_name);
    env.integer_literal = ast.attr("IntegerLiteral"_name);
    env.regular_assignment = ast.attr("AssignmentOperator"_name)["="];
    env.delay_durations = std::make_shared<const DelayDurations>();
    return env;
}

// --- module table and functions ---------------------------------------------------------

// The SDK math functions that a statement-level call may name instead of an
// operation; looked up now, so an SDK without one of them fails the loading.
py::dict define_function_mapping(py::module_& m, const py::object& vexa) {
    py::object math = vexa.attr("Math"_name);
    py::dict mapping;
    mapping["sqrt"] = math.attr("sqrt"_name);
    mapping["exp"] = math.attr("exp"_name);
    mapping["log"] = math.attr("ln"_name);
    mapping["sin"] = math.attr("sin"_name);
    mapping["cos"] = math.attr("cos"_name);
    mapping["arctan"] = math.attr("atan"_name);
    m.attr("classical_function_mapping"_name) = mapping;
    return mapping;
}

// Aligns the given control elements when there are two or more of them.
void align_if_needed(const py::object& vexa, const py::args& elements) {
    if (elements.size() >= 2) vexa.attr("align"_name)(*elements);
}

void define_align_if_needed(py::module_& m, const py::object& vexa) {
    pyhost::function(
        m, "_align_if_needed", [vexa](py::args elements) { align_if_needed(vexa, elements); },
        py::arg("elements"));
}

void define_inputs(py::module_& m) {
    py::object typing = py::module_::import("typing");
    m.attr("Inputs"_name) = typing.attr("Mapping"_name)[py::make_tuple(
        pyhost::builtin(PyUnicode_Type),
        pyhost::import_attr("stravo.vexa.type_hints", "ScalarOfAnyType"))];
}

py::object define_missing_input(py::module_& m) {
    pyhost::ClassDef error(m, "MissingInputException", py::make_tuple(py::handle(PyExc_Exception)));
    error.doc("An input has no value in inputs while compiling inside the caller's program scope.");
    error.stored_fields_init({{"node"}});
    error.text_from_fields("The input {.var.name} was not provided to the compiler", {"node"});
    return error.finish();
}

// --- shared helpers of the handlers -----------------------------------------------------

// Each item of a list, taken as a Python `for` loop takes it, so a list that
// changes while it is walked is never read out of bounds.
template <class Body>
void for_each_item(py::handle items, Body&& body) {
    for (py::handle item : py::iter(items)) body(item);
}

void visit_each(py::handle self, py::handle statements) {
    pyhost::RecursionGuard guard(" while generating a block of statements");
    for_each_item(statements, [&](py::handle statement) { pyhost::visit(self, statement); });
}

py::object translate(py::handle self, py::handle expression) {
    return self.attr("_termloom"_name)(expression);
}

// The translation of `expression`, which must be a single value where `role`
// stands ("The condition of a while loop"): a whole register is refused
// before the SDK sees it.
py::object translate_scalar(const Env& env, py::handle self, py::handle expression,
                            const char* role) {
    py::object value = translate(self, expression);
    env.require_scalar(value, expression, role);
    return value;
}

py::list translate_all(py::handle self, py::handle expressions) {
    py::list translated;
    for_each_item(expressions, [&](py::handle expression) { translated.append(translate(self, expression)); });
    return translated;
}

// `self._run_block_in_context(context_creator, block, *arguments)`.
template <class... Arguments>
void run_block(py::handle self, py::handle context_creator, py::handle block, Arguments&&... arguments) {
    self.attr("_run_block_in_context"_name)(context_creator, block, std::forward<Arguments>(arguments)...);
}

// Raises `error_type` with `pattern` filled with the printed class of `value`,
// kept as host text whatever the class is called.
[[noreturn]] void raise_naming_class(py::handle error_type, const char* pattern, py::handle value) {
    pyhost::raise(error_type(py::str(pattern).format(py::type::handle_of(value))));
}

py::object program_of(py::handle self) { return self.attr("_context"_name); }

py::object list_of(py::handle item) {
    py::list items;
    items.append(item);
    return items;
}

// --- conditions -------------------------------------------------------------------------

// Conditions reach the SDK by kind: a plain value as its truth value, an SDK
// truth expression as it is, any other SDK expression as "not zero" (as
// OpenQASM reads a number used as a condition).
class Conditions {
public:
    explicit Conditions(py::object scalar_expression) : scalar_expression_(std::move(scalar_expression)) {}

    py::object holds(py::handle value) const {
        if (!is_sdk(value)) return py::bool_(pyhost::is_true(value));
        if (is_truth(value)) return py::reinterpret_borrow<py::object>(value);
        return pyhost::checked(PyNumber_Invert(is_zero(value).ptr()));
    }

    py::object fails(py::handle value) const {
        if (!is_sdk(value)) return py::bool_(!pyhost::is_true(value));
        if (is_truth(value)) return pyhost::checked(PyNumber_Invert(value.ptr()));
        return is_zero(value);
    }

private:
    bool is_sdk(py::handle value) const { return py::isinstance(value, scalar_expression_); }
    static bool is_truth(py::handle value) {
        return py::object(value.attr("dtype"_name)).ptr() == pyhost::builtin(PyBool_Type).ptr();
    }
    static py::object is_zero(py::handle value) { return pyhost::compare(value, py::int_(0), Py_EQ); }

    py::object scalar_expression_;
};

// --- values stored into variables -------------------------------------------------------

bool is_scalar(const Env& env, py::handle value) {
    PyObject* p = value.ptr();
    return PyLong_Check(p) || PyFloat_Check(p) || py::isinstance(value, env.scalar_expression);
}

// What a stored value is, for the errors that name it: `what` followed by its
// subject in quotes, a name (text) or a syntax-tree node printed as the
// program writes it ("The value assigned to 'a[0]'"). The text is made only
// for an error.
struct Role {
    const char* what;
    py::object subject;

    py::object written(const Env& env) const {
        if (PyUnicode_Check(subject.ptr())) return py::reinterpret_borrow<py::object>(subject);
        return env.dumps(subject);
    }

    std::string text(const Env& env) const {
        return std::string(what) + " '" + py::str(written(env)).cast<std::string>() + "'";
    }

    // Refuses `value` when it is an integer beyond the size limit.
    void require_integer_size(const Env& env, py::handle value) const {
        if (pyhost::integer_too_large(value)) pyhost::require_integer_size(value, text(env));
    }
};

// The arrays whose cells a whole write records one statement each; a larger
// array is written by one SDK loop over its cells, so that the recorded
// program does not grow with the array.
constexpr long long cells_written_one_by_one = 64;

bool has_dtype(py::handle value, PyTypeObject& type) {
    return py::object(value.attr("dtype"_name)).is(pyhost::builtin(type));
}

// A value takes the type of the variable, array cell or loop variable that
// stores it, as C converts it: an integer truncates toward zero, a truth value
// is "not zero", a float takes the number. A whole register of bits stores the
// bits of an integer, cell i bit i (two's complement, bits beyond the register
// dropped); a truth value or a float has no bits to give, and writing it into
// every cell would store something else, so it is refused.
class Stores {
public:
    explicit Stores(const Env& env) : env_(env) {}

    // `value` as one element of the target variable `var`: the variable
    // itself when it is a scalar, one of its cells when it is an array. A
    // number without a value of that type (an infinite float as an integer)
    // and an integer beyond the size limit are refused, naming the value.
    py::object element(py::handle var, py::handle value, const Role& role) const {
        py::object dtype = var.attr("dtype"_name);
        py::object stored;
        try {
            stored = env_.element_value(value, dtype);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError)) throw;
            py::object refusal = error.type()(role.text(env_) + " cannot be converted to " +
                                              type_text(dtype) + ": " + py::str(error.value()).cast<std::string>());
            pyhost::raise_from(refusal, error.value());
        }
        role.require_integer_size(env_, stored);
        return stored;
    }

    // Writes `value` into the whole of `var`, registered in `program` under
    // `name`: a list cell by cell, a whole array of the same size (an SDK
    // array) cell by cell, a number into a register of bits as its bits, and
    // any other value as one element, which the target variable stores in
    // every cell of an array.
    void write(py::handle program, py::handle var, py::handle name, py::handle value, const Role& role) const {
        if (!py::isinstance(var, env_.vexa_arr)) return assign(program, name, element(var, value, role));
        if (PyList_Check(value.ptr())) return assign(program, name, elements(var, value, role));
        if (py::isinstance(value, env_.vexa_array_variable)) return copy(program, var, name, value, role);
        if (has_dtype(var, PyBool_Type) && is_scalar(env_, value)) return bits(program, var, name, value, role);
        fill(program, var, name, value, role);
    }

    // Writes `value`, as one element of `var`, into the whole of it: every cell
    // of an array.
    void fill(py::handle program, py::handle var, py::handle name, py::handle value, const Role& role) const {
        assign(program, name, element(var, value, role));
    }

private:
    static void assign(py::handle program, py::handle name, py::handle value) {
        program.attr("assign"_name)(name, value);
    }

    static std::string type_text(py::handle dtype) {
        if (dtype.is(pyhost::builtin(PyBool_Type))) return "bool";
        if (dtype.is(pyhost::builtin(PyLong_Type))) return "int";
        return "float";
    }

    py::list elements(py::handle var, py::handle values, const Role& role) const {
        py::list converted;
        for_each_item(values, [&](py::handle value) { converted.append(element(var, value, role)); });
        return converted;
    }

    static long long size_of(py::handle var) { return var.attr("size"_name).cast<long long>(); }

    // Cell i of `var` takes `cell(i)`, for every cell: one statement per cell
    // for a small array, one SDK loop over the cells for a larger one.
    template <class Cell>
    void each_cell(py::handle program, py::handle var, py::handle name, Cell&& cell) const {
        long long size = size_of(var);
        if (size > cells_written_one_by_one) {
            pyhost::in_sdk_loop(env_.vexa, py::int_(0), var.attr("size"_name), py::int_(1),
                                [&](py::handle index) { var.attr("assign_single"_name)(index, cell(index)); });
            return;
        }
        py::list cells;
        for (long long i = 0; i < size; ++i) cells.append(cell(py::int_(i)));
        assign(program, name, cells);
    }

    // A whole array of the same size (the sizes were compared before), cell by cell.
    void copy(py::handle program, py::handle var, py::handle name, py::handle source, const Role& role) const {
        each_cell(program, var, name, [&](py::handle index) {
            return element(var, pyhost::checked(PyObject_GetItem(source.ptr(), index.ptr())), role);
        });
    }

    void bits(py::handle program, py::handle var, py::handle name, py::handle value, const Role& role) const {
        if (!py::isinstance(value, env_.scalar_expression)) {
            if (PyFloat_Check(value.ptr())) refuse_bits(role, "a float");
            return known_bits(program, var, name, value);
        }
        if (!has_dtype(value, PyLong_Type)) {
            refuse_bits(role, has_dtype(value, PyBool_Type) ? "a truth value known only at run time" : "a float");
        }
        // Computed once, before the first cell changes: the value may read the register.
        py::object source = py::isinstance(value, env_.vexa_variable) ? py::reinterpret_borrow<py::object>(value)
                                                                       : held_once(value);
        py::object to_bool = env_.sdk_cast.attr("to_bool"_name);
        each_cell(program, var, name, [&](py::handle index) { return to_bool(bit(source, index)); });
    }

    // The bits of an integer known now. Beyond its significant bits every cell
    // holds its sign, so a large register takes the significant bits one by
    // one and the sign in one SDK loop over the rest.
    void known_bits(py::handle program, py::handle var, py::handle name, py::handle value) const {
        auto known_bit = [&](py::handle index) -> py::object { return py::bool_(pyhost::is_true(bit(value, index))); };
        long long size = size_of(var);
        if (size <= cells_written_one_by_one) return each_cell(program, var, name, known_bit);
        bool negative = pyhost::is_true(pyhost::compare(value, py::int_(0), Py_LT));
        py::object magnitude = negative ? pyhost::checked(PyNumber_Invert(value.ptr()))
                                        : py::reinterpret_borrow<py::object>(value);
        long long significant = std::min(size, magnitude.attr("bit_length"_name)().cast<long long>());
        py::list cells;
        for (long long i = 0; i < significant; ++i) cells.append(known_bit(py::int_(i)));
        if (significant > 0) var.attr("assign_range"_name)(cells);
        if (significant < size) var.attr("assign_range"_name)(py::bool_(negative), "start"_a = significant);
    }

    // `(value >> index) & 1`, on host integers or SDK expressions.
    static py::object bit(py::handle value, py::handle index) {
        py::object shifted = pyhost::checked(PyNumber_Rshift(value.ptr(), index.ptr()));
        return pyhost::checked(PyNumber_And(shifted.ptr(), py::int_(1).ptr()));
    }

    // A new SDK integer variable that holds `value`.
    py::object held_once(py::handle value) const {
        py::object held = env_.vexa.attr("declare"_name)(pyhost::builtin(PyLong_Type));
        env_.vexa.attr("assign"_name)(held, value);
        return held;
    }

    [[noreturn]] void refuse_bits(const Role& role, const char* what) const {
        py::object name = role.written(env_);
        pyhost::raise_not_implemented(
            py::str("The whole register or array '{}' cannot be assigned {}; assign its elements one "
                    "by one, such as {}[0]")
                .format(name, what, name)
                .cast<std::string>());
    }

    Env env_;
};

// --- operation emission -----------------------------------------------------------------

py::tuple qubit_indices(const py::object& coresite, py::handle qubits) {
    pyhost::require_list(qubits, "qubits");
    py::list indices;
    for_each_item(qubits, [&](py::handle qubit) {
        pyhost::assert_that([&] { return py::isinstance(qubit, coresite); });
        indices.append(qubit.attr("index"_name));
    });
    return py::tuple(indices);
}

// Each parameter must be a single value: a whole register is refused before
// the callable sees it.
void require_scalar_parameters(const Env& env, py::handle name, py::handle params, const py::list& translated) {
    size_t position = 0;
    for_each_item(params, [&](py::handle param) {
        py::handle value = translated[position++];
        if (is_scalar(env, value)) return;
        env.require_scalar(value, param, py::str("A parameter of the operation '{}'").format(name));
    });
}

// Parameters are translated before any qubit is looked at; the callable runs
// between two alignments of its elements, the second skipped when it fails.
py::object run_operation(const Env& env, py::object self, py::object name, py::object qubits,
                         py::args params) {
    pyhost::require_str(name, "name");
    pyhost::require_list(qubits, "qubits");
    py::list translated = translate_all(self, params);
    require_scalar_parameters(env, name, params, translated);
    py::object indices = self.attr("get_qubit_indices"_name)(qubits);
    py::object resolved =
        self.attr("_rigsheet"_name).attr("resolve_operation"_name)(name, indices, *translated);
    py::args elements(py::tuple(resolved.attr("elements_to_align"_name)));
    align_if_needed(env.vexa, elements);
    py::object result = resolved.attr("func"_name)(*resolved.attr("params"_name));
    align_if_needed(env.vexa, elements);
    return result;
}

// The duration handed to the delay operation, always a whole number of clock
// cycles, the duration being converted as a whole so that 2 * 50ns lasts as
// long as 100ns: an integer literal when the duration is known now, else an
// expression that computes it when the program runs.
py::object delay_duration(const Env& env, py::handle self, py::handle node) {
    return env.delay_durations->whole_cycles(self, node);
}

// `self.run_operation(name, qubits, *params)`.
template <class... Params>
py::object operation(py::handle self, const char* name, py::handle qubits, Params&&... params) {
    return self.attr("run_operation"_name)(name, qubits, std::forward<Params>(params)...);
}

// A measurement's callable must return the measured value, whether or not the
// statement stores it; None is refused, naming the key whose callable ran.
void require_measured_value(py::handle self, py::handle qubits, py::handle result) {
    if (!result.is_none()) return;
    py::object indices = self.attr("get_qubit_indices"_name)(qubits);
    py::object key =
        self.attr("_rigsheet"_name).attr("quantum_deedbook"_name).attr("_written_key"_name)("measure", indices);
    pyhost::raise_type_error(py::str("The measurement callable of key {!r} returned None where the measurement's "
                                     "result (an SDK truth value) was expected")
                                 .format(key)
                                 .cast<std::string>());
}

void define_operation_handlers(pyhost::ClassDef& cls, const Env& env) {
    cls.method(
        "visit_QuantumGate",
        [](py::object self, py::object node) {
            self.attr("run_operation"_name)(node.attr("name"_name).attr("name"_name), node.attr("qubits"_name),
                                       *node.attr("arguments"_name));
        },
        py::arg("node"));
    cls.method(
        "visit_QuantumPhase",
        [](py::object self, py::object node) {
            operation(self, "gphase", node.attr("qubits"_name), node.attr("argument"_name));
        },
        py::arg("node"));
    cls.method(
        "visit_DelayInstruction",
        [env](py::object self, py::object node) {
            operation(self, "delay", node.attr("qubits"_name), delay_duration(env, self, node));
        },
        py::arg("node"));
    cls.method(
        "visit_QuantumReset",
        [](py::object self, py::object node) { operation(self, "reset", list_of(node.attr("qubits"_name))); },
        py::arg("node"));
    cls.method(
        "visit_QuantumBarrier",
        [](py::object self, py::object node) { operation(self, "barrier", node.attr("qubits"_name)); },
        py::arg("node"));
    cls.method(
        "visit_FunctionCall",
        [mapping = env.function_mapping](py::object self, py::object node) -> py::object {
            py::object name = node.attr("name"_name).attr("name"_name);
            py::object arguments = node.attr("arguments"_name);
            if (mapping.contains(name)) return mapping[name](*translate_all(self, arguments));
            return self.attr("run_operation"_name)(name, py::list(), *arguments);
        },
        py::arg("node"));
    cls.method(
        "visit_QuantumMeasurementStatement",
        [](py::object self, py::object node) {
            py::object qubits = list_of(node.attr("measure"_name).attr("qubit"_name));
            py::object result = operation(self, "measure", qubits);
            require_measured_value(self, qubits, result);
            py::object target = node.attr("target"_name);
            if (!target.is_none()) self.attr("_assign_to_target"_name)(target, result);
        },
        py::arg("node"));
}

// --- declarations and assignments -------------------------------------------------------

// --- values given for inputs -------------------------------------------------------------

// What a value given in `inputs` is, as a variable takes it: one value (a
// number, an SDK scalar expression, or anything else, which the SDK judges),
// a whole SDK array, a sequence of values (a list, a tuple, a range, ...), or
// a collection that is no sequence (a set, a mapping, an iterator, text),
// which no variable takes.
enum class Given { Single, SdkArray, Sequence, Collection };

Given given_shape(const Env& env, py::handle value) {
    PyObject* p = value.ptr();
    if (py::isinstance(value, env.vexa_array_variable)) return Given::SdkArray;
    if (PyLong_Check(p) || PyFloat_Check(p) || py::isinstance(value, env.scalar_expression)) return Given::Single;
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) return Given::Collection;
    if (py::isinstance(value, env.sequence_abc)) return Given::Sequence;
    if (py::isinstance(value, env.iterable_abc)) return Given::Collection;
    return Given::Single;
}

std::string type_of(py::handle value) { return pyhost::type_name(py::type::handle_of(value)); }

// Refuses a value of `count` values for the array `var` unless it holds as many.
void require_count(const Env& env, py::handle var, py::handle count, const Role& role) {
    py::object size = var.attr("size"_name);
    if (pyhost::equal(count, size)) return;
    pyhost::raise_value_error(role.text(env) + " holds " + py::str(count).cast<std::string>() + " values, but '" +
                              py::str(var.attr("name"_name)).cast<std::string>() + "' holds " +
                              py::str(size).cast<std::string>());
}

// The number of values of the sequence `value`; of a range counted from its
// bounds, since it may hold more than a length can tell.
py::object count_of(py::handle value) {
    if (!PyRange_Check(value.ptr())) return py::int_(py::len(value));
    py::object start = value.attr("start"_name), stop = value.attr("stop"_name), step = value.attr("step"_name);
    // -((start - stop) // step): the quotient rounded up, for either sign of the step
    py::object span = pyhost::checked(PyNumber_Subtract(start.ptr(), stop.ptr()));
    py::object count = pyhost::checked(
        PyNumber_Negative(pyhost::checked(PyNumber_FloorDivide(span.ptr(), step.ptr())).ptr()));
    return pyhost::is_true(pyhost::compare(count, py::int_(0), Py_LT)) ? py::int_(0) : count;
}

// The items of the sequence `value` given for the array `var`, as a list: as
// many as the array holds (compared before any item is read), each one value.
py::list input_items(const Env& env, py::handle var, py::handle value, const Role& role) {
    require_count(env, var, count_of(value), role);
    py::list items = py::reinterpret_borrow<py::list>(pyhost::checked(PySequence_List(value.ptr())));
    require_count(env, var, py::int_(py::len(items)), role);
    for_each_item(items, [&](py::handle item) {
        if (given_shape(env, item) != Given::Single) {
            pyhost::raise_type_error(role.text(env) + " must be a number or a list of numbers; it holds a " +
                                     type_of(item));
        }
        role.require_integer_size(env, item);
    });
    return items;
}

// A value given for an input takes the shape of its variable: one value, or
// for an array one value, a sequence of values (taken as a list) or an SDK
// array, as many as the array holds. Its integers are held to the size limit
// before anything converts them, as the program's own literals are; the
// converted values are held to it again when they are stored.
py::object input_value(const Env& env, py::handle var, py::handle value, const Role& role) {
    bool array = py::isinstance(var, env.vexa_arr);
    Given shape = given_shape(env, value);
    if (shape == Given::Single) {
        role.require_integer_size(env, value);
        return py::reinterpret_borrow<py::object>(value);
    }
    if (!array) pyhost::raise_type_error(role.text(env) + " must be a number, not a " + type_of(value));
    if (shape == Given::Sequence) return input_items(env, var, value, role);
    if (shape == Given::SdkArray) {
        require_count(env, var, value.attr("size"_name), role);
        return py::reinterpret_borrow<py::object>(value);
    }
    pyhost::raise_type_error(role.text(env) + " must be a number or a list of numbers, not a " + type_of(value));
}

// Stores a value given for the variable `var`: one value in an array of truth
// values that is no bit register (`array[bool, n]`) is its truth value in
// every cell; a bit register takes the bits of a number, as it does when it is
// assigned one.
void store_given(const Env& env, const Stores& stores, py::handle program, py::handle var, py::handle value,
                 const Role& role) {
    py::object name = var.attr("name"_name);
    bool truth_values = py::isinstance(var, env.vexa_arr) && has_dtype(var, PyBool_Type) &&
                        is_scalar(env, value) && !pyhost::is_true(env.is_bit_register(var));
    if (truth_values) return stores.fill(program, var, name, value, role);
    stores.write(program, var, name, value, role);
}

// The value that `inputs` supplies for the target variable `var`, in its
// variable's shape, or None (a supplied None counts as absent).
py::object supplied_value(const Env& env, py::handle self, py::handle var, const Role& role) {
    py::object value = self.attr("_inputs"_name).attr("get"_name)(var.attr("name"_name));
    if (value.is_none()) return value;
    return input_value(env, var, value, role);
}

// A supplied value (none counts as absent) is assigned right after the
// declaration. An input with a value gets no input stream; an output keeps its
// result stream whenever the compilation has its own scope, so that it is
// still saved at the end. Inside the caller's scope no stream is declared and
// every input needs a value.
py::object declare_variable(const Env& env, const Stores& stores, py::object self, py::object node) {
    py::object var = node.attr("var"_name);
    py::object name = var.attr("name"_name);
    Role role{"The value given for", name};
    py::object value = supplied_value(env, self, var, role);
    bool inside = pyhost::is_true(self.attr("_is_inside_scope"_name));
    py::object is_input = node.attr("is_input"_name);
    py::object is_output = node.attr("is_output"_name);
    bool input = pyhost::is_true(is_input);
    if (inside && input && value.is_none()) pyhost::raise(env.missing_input(node));
    bool keeps_result_stream = pyhost::is_true(is_output) && !input;
    bool stream = !inside && (value.is_none() || keeps_result_stream);
    py::object program = program_of(self);
    program.attr("declare_variable"_name)(var, "is_input"_a = is_input, "is_output"_a = is_output,
                                     "is_stream"_a = py::bool_(stream));
    if (!value.is_none()) store_given(env, stores, program, var, value, role);
    return name;
}

// The declaration of a variable that was declared at the top of the program
// (see `_BlockDeclarations`) starts it again each time its block runs: it
// takes its supplied value, or else its type's zero, as a declaration there
// would have.
void declare_again(const Env& env, const Stores& stores, py::handle self, py::handle node) {
    py::object var = node.attr("var"_name);
    py::object name = var.attr("name"_name);
    Role role{"The value given for", name};
    py::object value = supplied_value(env, self, var, role);
    if (!value.is_none()) return store_given(env, stores, program_of(self), var, value, role);
    stores.write(program_of(self), var, name, var.attr("dtype"_name)(0), role);
}

// What one generation walk declared ahead, for the visitor that walks: each
// declaration inside a block, and each loop inside a block with the
// declaration of its variable, by identity, each node held so that its
// identity stays its own; and how many statements that open blocks are being
// generated, so that only those at the top of the program declare ahead.
struct DeclaredAhead {
    const PyObject* visitor = nullptr;
    long open_statements = 0;
    std::vector<py::object> nodes;
    std::unordered_map<const PyObject*, py::object> declarations;
};
using DeclaringAhead = pyhost::Scoped<DeclaredAhead>;

// The state of the generation walk of `self`, or null outside one.
DeclaredAhead* ahead_of(py::handle self) {
    DeclaredAhead* ahead = DeclaringAhead::innermost();
    return ahead && ahead->visitor == self.ptr() ? ahead : nullptr;
}

// Declares, where the walk stands, the variables (and result streams) that
// the blocks of `statement` declare, and those of the loops inside them.
void declare_ahead(const Env& env, DeclaredAhead& ahead, py::handle visitor, py::handle statement) {
    py::object walker = env.block_declarations();
    pyhost::visit(walker, statement);
    for_each_item(pyhost::get_field(walker, "declarations"), [&](py::handle node) {
        py::object declaration = py::reinterpret_borrow<py::object>(node);
        if (!py::isinstance(node, env.vexa_declaration)) {
            declaration = env.vexa_declaration(node.attr("identifier"_name).attr("name"_name), node.attr("type"_name));
        }
        visitor.attr("_declare_variable"_name)(declaration);
        ahead.nodes.push_back(py::reinterpret_borrow<py::object>(node));
        ahead.declarations.emplace(node.ptr(), std::move(declaration));
    });
}

// Held by the handler of a statement that opens blocks (a branch, a loop, a
// switch) while it generates them: a statement at the top of the program
// first declares what its blocks declare, so that no variable of the
// program is declared inside a block.
class OpeningBlocks {
public:
    OpeningBlocks(const Env& env, py::handle self, py::handle statement) : ahead_(ahead_of(self)) {
        if (!ahead_) return;
        if (ahead_->open_statements == 0) declare_ahead(env, *ahead_, self, statement);
        ++ahead_->open_statements;
    }
    ~OpeningBlocks() {
        if (ahead_) --ahead_->open_statements;
    }
    OpeningBlocks(const OpeningBlocks&) = delete;
    OpeningBlocks& operator=(const OpeningBlocks&) = delete;

private:
    DeclaredAhead* ahead_;
};

// The declaration made ahead for `node` (a declaration or a loop) by the walk
// of `self`, or None.
py::object declared_ahead(py::handle self, py::handle node) {
    const DeclaredAhead* ahead = ahead_of(self);
    if (!ahead) return py::none();
    auto found = ahead->declarations.find(node.ptr());
    return found == ahead->declarations.end() ? py::none() : found->second;
}

// The target variable registered under `name`.
py::object variable_of(py::handle self, py::handle name) { return program_of(self).attr("_get_var"_name)(name); }

// The value is stored as the target's type stores it: the whole variable, or
// one cell of an array.
void assign_to_target(const Env& env, const Stores& stores, py::object self, py::object target,
                      py::object value) {
    env.loop_protections->refuse_protected(self, target);
    if (py::isinstance(target, env.identifier)) {
        py::object name = target.attr("name"_name);
        stores.write(program_of(self), variable_of(self, name), name, value, Role{"The value assigned to", target});
        return;
    }
    if (py::isinstance(target, env.indexed_identifier)) {
        py::object indices = target.attr("indices"_name);
        pyhost::assert_that([&] { return py::len(indices) == 1; }, "Only 1-dimensional arrays are supported.");
        py::object index = env.extract_single_index(indices[py::int_(0)]);
        py::object translated = translate(self, index);
        if (!is_scalar(env, translated)) {
            env.require_scalar(translated, index, py::str("The index into '{}'").format(env.dumps(target.attr("name"_name))));
        }
        py::object name = target.attr("name"_name).attr("name"_name);
        py::object var = variable_of(self, name);
        if (py::isinstance(var, env.vexa_arr)) {
            translated = env.cell_index(var, translated, name);
            value = stores.element(var, value, Role{"The value assigned to", target});
        }
        program_of(self).attr("assign_at_index"_name)(name, translated, value);
        return;
    }
    raise_naming_class(PyExc_ValueError, "Unexpected target type - {}", target);
}

void define_declaration_handlers(pyhost::ClassDef& cls, const Env& env, const Stores& stores) {
    cls.method(
        "visit_VexaDeclaration",
        [env, stores](py::object self, py::object node) {
            if (!declared_ahead(self, node).is_none()) return declare_again(env, stores, self, node);
            self.attr("_declare_variable"_name)(node);
        },
        py::arg("node"));
}

// The value of an assignment whose right-hand side is a whole register or
// array: the whole SDK array, which the target copies cell by cell, for a
// whole register or array of the same size; refused anywhere else, naming the
// register as the program writes it.
py::object whole_array_value(const Env& env, py::handle self, py::handle target, py::handle source,
                             py::handle value) {
    if (py::isinstance(target, env.identifier) && py::isinstance(source, env.identifier)) {
        py::object into = variable_of(self, target.attr("name"_name));
        py::object from = variable_of(self, source.attr("name"_name));
        if (py::isinstance(into, env.vexa_arr) && py::isinstance(from, env.vexa_arr)) {
            py::object size = from.attr("size"_name);
            if (!pyhost::equal(size, into.attr("size"_name))) {
                pyhost::raise_value_error(
                    py::str("The register or array '{}' holds {} values and cannot be assigned to '{}', "
                            "which holds {}")
                        .format(env.dumps(source), size, env.dumps(target), into.attr("size"_name))
                        .cast<std::string>());
            }
            return py::reinterpret_borrow<py::object>(value);
        }
    }
    env.require_scalar(value, source, py::str("The value assigned to '{}'").format(env.dumps(target)));
    return py::reinterpret_borrow<py::object>(value);
}

void define_assignment_methods(pyhost::ClassDef& cls, const Env& env, const Stores& stores) {
    cls.method(
        "_declare_variable",
        [env, stores](py::object self, py::object node) { return declare_variable(env, stores, self, node); },
        py::arg("node"));
    cls.method(
        "visit_ClassicalAssignment",
        [env](py::object self, py::object node) {
            pyhost::assert_that([&] { return pyhost::equal(node.attr("op"_name), env.regular_assignment); },
                                "Only regular assignment is supported");
            py::object target = node.attr("lvalue"_name);
            py::object source = node.attr("rvalue"_name);
            py::object value = translate(self, source);
            if (!is_scalar(env, value) && !PyList_Check(value.ptr())) {
                value = whole_array_value(env, self, target, source, value);
            }
            self.attr("_assign_to_target"_name)(target, value);
        },
        py::arg("node"));
    cls.method(
        "_assign_to_target",
        [env, stores](py::object self, py::object target, py::object value) {
            assign_to_target(env, stores, self, target, value);
        },
        py::arg("target"), py::arg("value"));
}

// --- the visitor ------------------------------------------------------------------------

void define_visitor_basics(pyhost::ClassDef& cls, const Env& env) {
    cls.init(
        [](py::object self, py::object rigsheet, py::object program, py::object inputs,
           py::object is_inside_scope) {
            pyhost::set_field(self, "_rigsheet", rigsheet);
            pyhost::set_field(self, "_context", program);
            pyhost::set_field(self, "_inputs", inputs);
            pyhost::set_field(self, "_is_inside_scope", py::bool_(pyhost::is_true(is_inside_scope)));
            pyhost::set_field(self, "_underscore_counter", py::int_(0));
        },
        py::arg("rigsheet"), py::arg("program"), py::arg("inputs"), py::arg("_is_inside_scope"));
    cls.method(
        "_termloom",
        [termloom = env.termloom](py::object self, py::object oq_expression) -> py::object {
            return termloom(oq_expression, program_of(self).attr("variables_db"_name));
        },
        py::arg("oq_expression"));
    cls.static_method(
        "get_qubit_indices",
        [coresite = env.coresite](py::object qubits) { return qubit_indices(coresite, qubits); },
        py::arg("qubits"));
    cls.method(
        "run_operation",
        [env](py::object self, py::object name, py::object qubits, py::args params) {
            return run_operation(env, self, name, qubits, params);
        },
        py::arg("name"), py::arg("qubits"), py::arg("params"));
}


// --- control flow -----------------------------------------------------------------------

// Opens the block that `context_creator(*arguments)` makes and walks the
// statements of `block` inside it, with the `with` statement's semantics.
void run_block_in_context(py::object self, py::object context_creator, py::object block,
                          py::args arguments) {
    pyhost::require_list(block, "block");
    py::object manager = context_creator(*arguments);
    pyhost::with_block(manager, [&](py::object) { visit_each(self, block); });
}

void visit_branching(const Env& env, const Conditions& conditions, py::object self, py::object node) {
    py::object if_block = node.attr("if_block"_name);
    py::object else_block = node.attr("else_block"_name);
    bool has_then = py::len(if_block) > 0;
    bool has_else = py::len(else_block) > 0;
    if (!has_then && !has_else) return;
    OpeningBlocks opening(env, self, node);
    py::object condition =
        translate_scalar(env, self, node.attr("condition"_name), "The condition of an if statement");
    if (!has_then) {
        run_block(self, env.vexa.attr("if_"_name), else_block, conditions.fails(condition));
        return;
    }
    run_block(self, env.vexa.attr("if_"_name), if_block, conditions.holds(condition));
    if (has_else) run_block(self, env.vexa.attr("else_"_name), else_block);
}

void visit_while(const Env& env, const Conditions& conditions, py::object self, py::object node) {
    py::object block = node.attr("block"_name);
    if (py::len(block) == 0) return;
    OpeningBlocks opening(env, self, node);
    py::object condition =
        translate_scalar(env, self, node.attr("while_condition"_name), "The condition of a while loop");
    run_block(self, env.vexa.attr("while_"_name), block, conditions.holds(condition));
}

void define_control_flow_handlers(pyhost::ClassDef& cls, const Env& env, const Conditions& conditions) {
    cls.method(
        "visit_BranchingStatement",
        [env, conditions](py::object self, py::object node) { visit_branching(env, conditions, self, node); },
        py::arg("node"));
    cls.method(
        "visit_WhileLoop",
        [env, conditions](py::object self, py::object node) { visit_while(env, conditions, self, node); },
        py::arg("node"));
}

// --- for-in loops -----------------------------------------------------------------------

// The loop variable's name: "_" is numbered by the visitor's counter, so that
// the variables of several "_" loops stay apart; a number whose name the
// program already holds is refused rather than replacing that variable.
py::object loop_variable_name(const Env& env, py::object self, py::object written) {
    if (!is_underscore(written)) return written;
    py::object counter = self.attr("_underscore_counter"_name);
    py::str name = py::str("_") + py::str(counter);
    pyhost::set_field(self, "_underscore_counter",
                      pyhost::checked(PyNumber_Add(counter.ptr(), py::int_(1).ptr())));
    py::object registry = program_of(self).attr("variables_db"_name);
    if (registry.contains(env.variable_signature(name))) {
        pyhost::raise_value_error("The loop variable '_' cannot be named '" + std::string(name) +
                                  "': a variable of that name is already declared");
    }
    return name;
}

// The declaration of a loop's variable and the name it was declared under.
struct LoopVariable {
    py::object declaration;
    py::object name;
};

// The variable of the loop `node`: declared now, unless it was declared at
// the top of the program.
LoopVariable loop_variable(const Env& env, py::object self, py::handle node) {
    py::object ahead = declared_ahead(self, node);
    if (!ahead.is_none()) return {ahead, ahead.attr("var"_name).attr("name"_name)};
    py::object name = loop_variable_name(env, self, node.attr("identifier"_name).attr("name"_name));
    py::object declaration = env.vexa_declaration(name, node.attr("type"_name));
    py::object declared = self.attr("_declare_variable"_name)(declaration);
    return {declaration, declared};
}

// A range counts in integers: its loop variable must be able to count, and
// its start, end and step must be integers, known now or at run time.
void require_counting_variable(const Env& env, py::handle node, py::handle var) {
    if (!has_dtype(var, PyBool_Type)) return;
    pyhost::raise_not_implemented(
        py::str("The loop variable '{}' of type {} cannot count the values of a range; declare it as an int")
            .format(node.attr("identifier"_name).attr("name"_name), env.dumps(node.attr("type"_name)))
            .cast<std::string>());
}

// The translation of `node`, the `part` ("start", "end", "step") of the range
// of `loop`, refused when it is not an integer.
py::object integer_bound(const Env& env, py::handle self, py::handle loop, py::handle node, const char* part,
                         const char* role) {
    py::object value = translate_scalar(env, self, node, role);
    bool integer = py::isinstance(value, env.scalar_expression)
                       ? has_dtype(value, PyLong_Type) || has_dtype(value, PyBool_Type)
                       : PyLong_Check(value.ptr());
    if (integer) return value;
    pyhost::raise_type_error(py::str("The {} of the range of the for loop over '{}' is not an integer: {}")
                                 .format(part, loop.attr("identifier"_name).attr("name"_name), env.dumps(node))
                                 .cast<std::string>());
}

// The values of a range, checked before its loop is built: the loop
// variable's first value (the start, as the variable stores it), the end and
// the step, each an integer known now or at run time. A plain step of zero is
// refused; the sign of an SDK step is read when the program runs.
struct RangeBounds {
    py::object first;
    py::object last;
    py::object step;
};

RangeBounds range_bounds(const Env& env, const Stores& stores, py::handle self, py::handle loop_node,
                         py::handle var, py::handle range, const Role& role) {
    require_counting_variable(env, loop_node, var);
    py::object start = range.attr("start"_name);
    py::object end = range.attr("end"_name);
    pyhost::assert_that(
        [&] { return py::isinstance(start, env.expression) && py::isinstance(end, env.expression); });
    py::object init = integer_bound(env, self, loop_node, start, "start", "The start of a for-loop range");
    RangeBounds bounds;
    bounds.last = integer_bound(env, self, loop_node, end, "end", "The end of a for-loop range");
    py::object step_node = range.attr("step"_name);
    bounds.step = step_node.is_none()
                      ? py::int_(1)
                      : integer_bound(env, self, loop_node, step_node, "step", "The step of a for-loop range");
    if (!py::isinstance(bounds.step, env.scalar_expression) && pyhost::equal(bounds.step, py::int_(0))) {
        pyhost::raise_value_error("Range step cannot be zero");
    }
    bounds.first = stores.element(var, init, role);
    return bounds;
}

// Condition and update of a range loop whose variable is `iterator`. A plain
// step decides the direction: a negative one counts down to the end.
struct RangeLoop {
    py::object condition;
    py::object update;
};

// `((step > 0) & (iterator <= last)) | ((step < 0) & (iterator >= last))`: a
// step known only at run time counts up or down by its sign; zero ends the
// loop at once.
py::object condition_by_step_sign(py::handle iterator, py::handle last, py::handle step) {
    py::int_ zero(0);
    py::object up = pyhost::checked(PyNumber_And(pyhost::compare(step, zero, Py_GT).ptr(),
                                                 pyhost::compare(iterator, last, Py_LE).ptr()));
    py::object down = pyhost::checked(PyNumber_And(pyhost::compare(step, zero, Py_LT).ptr(),
                                                   pyhost::compare(iterator, last, Py_GE).ptr()));
    return pyhost::checked(PyNumber_Or(up.ptr(), down.ptr()));
}

RangeLoop range_loop(const Env& env, const RangeBounds& bounds, py::handle iterator) {
    RangeLoop loop;
    if (py::isinstance(bounds.step, env.scalar_expression)) {
        loop.condition = condition_by_step_sign(iterator, bounds.last, bounds.step);
    } else {
        bool down = pyhost::is_true(pyhost::compare(bounds.step, py::int_(0), Py_LT));
        loop.condition = pyhost::compare(iterator, bounds.last, down ? Py_GE : Py_LE);
    }
    loop.update = pyhost::checked(PyNumber_Add(iterator.ptr(), bounds.step.ptr()));
    return loop;
}

// The values of a discrete set, each as the loop variable `var` stores it.
py::list literal_values(const Env& env, const Stores& stores, py::handle var, py::handle discrete_set,
                        const Role& role) {
    py::list values;
    for_each_item(discrete_set.attr("values"_name), [&](py::handle element) {
        if (!pyhost::is_true(env.is_qasm_literal(element))) {
            pyhost::raise_not_implemented("Non literal values are not supported by VEXA.");
        }
        values.append(stores.element(var, pyhost::literal_value(element), role));
    });
    return values;
}

// The SDK array that the loop `loop` walks, named by the identifier `name`:
// the cells of an array or bit register; any other variable has none.
py::object iterated_array(const Env& env, py::handle self, py::handle loop, py::handle name) {
    py::object array = program_of(self)[name.attr("name"_name)];
    if (!py::isinstance(array, env.vexa_array_variable)) {
        pyhost::refuse_iterating(loop.attr("identifier"_name).attr("name"_name), name.attr("name"_name));
    }
    return array;
}

// What a for-in loop walks, checked before anything of the loop is emitted:
// the values of a discrete set as its variable stores them, the cells of an
// array, or the values of a range.
struct SetValues {
    py::list values;
};
struct ArrayCells {
    py::object array;
};
using LoopSet = std::variant<SetValues, ArrayCells, RangeBounds>;

// The set of the loop `node` whose variable is `var`, checked: everything that
// refuses a loop, but its variable's declaration and its body.
LoopSet checked_set(const Env& env, const Stores& stores, py::handle self, py::handle node, py::handle var,
                    const Role& role) {
    pyhost::assert_that([&] { return !py::isinstance(var, env.vexa_arr); });
    py::object set_declaration = node.attr("set_declaration"_name);
    if (py::isinstance(set_declaration, env.discrete_set)) {
        return SetValues{literal_values(env, stores, var, set_declaration, role)};
    }
    if (py::isinstance(set_declaration, env.identifier)) {
        return ArrayCells{iterated_array(env, self, node, set_declaration)};
    }
    if (py::isinstance(set_declaration, env.range_definition)) {
        return range_bounds(env, stores, self, node, var, set_declaration, role);
    }
    raise_naming_class(PyExc_TypeError, "Type of set declaration - {} is not supported", set_declaration);
}

// A loop over an array whose cells are of another type than the loop
// variable walks the cells with a variable of their own type and gives the
// loop variable each cell converted, first thing in the body.
void for_each_cell(const Env& env, const Stores& stores, py::object self, py::handle block, py::handle var,
                   py::handle iterator, py::handle array, const Role& role) {
    if (!py::isinstance(array, env.vexa_array_variable) ||
        py::object(array.attr("dtype"_name)).is(var.attr("dtype"_name))) {
        return run_block(self, env.vexa.attr("for_each_"_name), block, iterator, array);
    }
    py::object cell = env.vexa.attr("declare"_name)(array.attr("dtype"_name));
    pyhost::with_block(env.vexa.attr("for_each_"_name)(cell, array), [&](py::object) {
        stores.write(program_of(self), var, var.attr("name"_name), cell, role);
        visit_each(self, block);
    });
}

// The loop variable stores its first and every next value as its type does;
// the body may not assign the names that the range fixed when the loop began.
void emit_range_loop(const Env& env, const Stores& stores, py::object self, py::handle node,
                     const RangeBounds& bounds, py::handle iterator, py::handle var, const Role& role) {
    RangeLoop loop = range_loop(env, bounds, iterator);
    py::object update = stores.element(var, loop.update, role);
    LoopProtections::Scope protection = env.loop_protections->protect(self, node, node.attr("set_declaration"_name));
    run_block(self, env.vexa.attr("for_"_name), node.attr("block"_name), iterator, bounds.first, loop.condition,
              update);
}

// Emits the loop `node` over its checked `set`, its variable `var` declared as
// the SDK variable `iterator`.
void emit_loop(const Env& env, const Stores& stores, py::object self, py::handle node, const LoopSet& set,
               py::handle iterator, py::handle var, const Role& role) {
    py::object block = node.attr("block"_name);
    if (const auto* values = std::get_if<SetValues>(&set)) {
        return run_block(self, env.vexa.attr("for_each_"_name), block, iterator, values->values);
    }
    if (const auto* cells = std::get_if<ArrayCells>(&set)) {
        return for_each_cell(env, stores, self, block, var, iterator, cells->array, role);
    }
    emit_range_loop(env, stores, self, node, std::get<RangeBounds>(set), iterator, var, role);
}

// The variable of the loop `node` as it is declared, without declaring it:
// the declaration made ahead, or else a target variable of its type that no
// program holds, so that no name and no number of `_` is taken.
py::object undeclared_loop_variable(const Env& env, py::handle self, py::handle node) {
    py::object declaration = declared_ahead(self, node);
    if (declaration.is_none()) {
        declaration = env.vexa_declaration(node.attr("identifier"_name).attr("name"_name), node.attr("type"_name));
    }
    return declaration.attr("var"_name);
}

// A loop without a body emits nothing and declares nothing, but is refused
// where the same loop with a body would be.
void visit_for_in(const Env& env, const Stores& stores, py::object self, py::object node) {
    Role role{"A value of the loop variable", node.attr("identifier"_name).attr("name"_name)};
    if (py::len(node.attr("block"_name)) == 0) {
        checked_set(env, stores, self, node, undeclared_loop_variable(env, self, node), role);
        return;
    }
    LoopVariable loop = loop_variable(env, self, node);
    OpeningBlocks opening(env, self, node);
    py::object iterator = program_of(self)[loop.name];
    pyhost::assert_that([&] { return py::isinstance(iterator, env.vexa_variable); });
    py::object var = loop.declaration.attr("var"_name);
    LoopSet set = checked_set(env, stores, self, node, var, role);
    emit_loop(env, stores, self, node, set, iterator, var, role);
}

// --- switch -----------------------------------------------------------------------------

// Without a default, the switch is unsafe exactly when no case body is empty.
bool switch_is_unsafe(py::handle node) {
    if (!node.attr("default"_name).is_none()) return false;
    bool unsafe = true;
    for_each_item(node.attr("cases"_name), [&](py::handle item) {
        if (!unsafe) return;
        std::vector<py::object> label_and_body = pyhost::unpack(item, 2);
        unsafe = py::len(label_and_body[1].attr("statements"_name)) > 0;
    });
    return unsafe;
}

// One case block per label, each holding the whole body; the labels of a case
// are translated before any of its blocks opens.
void emit_case(const Env& env, py::object self, py::handle item) {
    std::vector<py::object> labels_and_body = pyhost::unpack(item, 2);
    py::list labels = translate_all(self, labels_and_body[0]);
    py::object statements = labels_and_body[1].attr("statements"_name);
    for_each_item(labels, [&](py::handle label) {
        run_block(self, env.vexa.attr("case_"_name), statements, label);
    });
}

void visit_switch(const Env& env, py::object self, py::object node) {
    OpeningBlocks opening(env, self, node);
    py::object target =
        translate_scalar(env, self, node.attr("target"_name), "The target of a switch statement");
    py::bool_ unsafe(switch_is_unsafe(node));
    pyhost::with_block(env.vexa.attr("switch_"_name)(target, unsafe), [&](py::object) {
        for_each_item(node.attr("cases"_name), [&](py::handle item) { emit_case(env, self, item); });
        py::object fallback = node.attr("default"_name);
        if (!fallback.is_none()) {
            run_block(self, env.vexa.attr("default_"_name), fallback.attr("statements"_name));
        }
    });
}

void define_loop_and_switch_handlers(pyhost::ClassDef& cls, const Env& env, const Stores& stores) {
    cls.method(
        "visit_ForInLoop",
        [env, stores](py::object self, py::object node) { visit_for_in(env, stores, self, node); },
        py::arg("node"));
    cls.method(
        "visit_SwitchStatement",
        [env](py::object self, py::object node) { visit_switch(env, self, node); }, py::arg("node"));
}

void define_in_place_handlers(pyhost::ClassDef& cls) {
    cls.method(
        "visit_CompoundStatement",
        [](py::object self, py::object node) { visit_each(self, node.attr("statements"_name)); },
        py::arg("node"));
    cls.method(
        "visit_Box", [](py::object self, py::object node) { visit_each(self, node.attr("body"_name)); },
        py::arg("node"));
    cls.method("_run_block_in_context", run_block_in_context, py::arg("context_creator"),
               py::arg("block"), py::arg("context_creator_args"));
}

py::object define_visitor(py::module_& m, const Env& env) {
    pyhost::ClassDef cls = pyhost::walker(m, "CodeGenerationVisitor", pyhost::Walk::Visitor);
    Conditions conditions(env.scalar_expression);
    Stores stores(env);
    define_visitor_basics(cls, env);
    define_operation_handlers(cls, env);
    define_declaration_handlers(cls, env, stores);
    define_control_flow_handlers(cls, env, conditions);
    define_loop_and_switch_handlers(cls, env, stores);
    define_in_place_handlers(cls);
    define_assignment_methods(cls, env, stores);
    return cls.finish();
}

// --- the step ---------------------------------------------------------------------------

// Generates the program in a new SDK scope, or in the caller's open one. The
// visitor learns whether the caller's scope is open before the step's own
// scope is entered.
py::object generate(const Env& env, const py::object& visitor_class, py::object self,
                    py::object program) {
    pyhost::assert_that([&] { return py::isinstance(program, env.openqasm_program); });
    py::object scope = pyhost::is_true(env.is_inside_scope()) ? py::none() : env.vexa.attr("program"_name)();
    py::object target = env.vexa1_program(scope);
    py::object visitor = visitor_class(self.attr("_rigsheet"_name), target, self.attr("_inputs"_name),
                                       "_is_inside_scope"_a = env.is_inside_scope());
    py::object root = program.attr("ast"_name);
    DeclaringAhead ahead;
    ahead.state().visitor = visitor.ptr();
    if (scope.is_none()) {
        pyhost::visit(visitor, root);
    } else {
        pyhost::with_block(scope, [&](py::object) { pyhost::visit(visitor, root); });
    }
    return target;
}

void define_step(py::module_& m, const Env& env, const py::object& visitor_class) {
    py::object step = pyhost::import_attr("orvane.passes.stagework", "Step");
    pyhost::ClassDef cls(m, "CodeGeneration", py::make_tuple(step));
    cls.init(
        [step](py::object self, py::object rigsheet, py::object inputs) {
            step.attr("__init__"_name)(self);
            pyhost::set_field(self, "_rigsheet", rigsheet);
            pyhost::set_field(self, "_inputs", pyhost::is_true(inputs) ? inputs : py::dict());
        },
        py::arg("rigsheet"), py::arg("inputs") = py::none());
    cls.method(
        "__call__",
        [env, visitor_class](py::object self, py::object program) {
            return generate(env, visitor_class, self, program);
        },
        py::arg("program"));
    cls.finish();
}

}  // namespace

PYBIND11_MODULE(emitcraft, m) {
    Env env = load_env();
    define_inputs(m);
    env.function_mapping = define_function_mapping(m, env.vexa);
    define_align_if_needed(m, env.vexa);
    env.missing_input = define_missing_input(m);
    env.loop_protections = std::make_shared<LoopProtections>(define_range_reads(m));
    env.block_declarations = define_block_declarations(m);
    py::object visitor_class = define_visitor(m, env);
    define_step(m, env, visitor_class);
}
