// Gate inlining: every user gate definition leaves the tree, and every call of
// a user gate is replaced, where it stands, by the statements of the gate's
// body with the formal names bound to the call's arguments and qubits. Calls of
// built-in gates (the operations of the hardware description) stay as written.
//
// A definition's body is expanded when the walk meets the definition, against
// the gates known at that moment, so the bank holds only expanded bodies and
// inlining a call copies one body without looking further.
//
// Copies can multiply: gates that each call the previous one twice double the
// body at every definition. The nodes that the copies create during one run of
// the step are counted, and a program that needs more than a fixed number is
// refused before the copies exhaust memory.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "pyhost/expression_kinds.hpp"
#include "pyhost/pyhost.hpp"
#include "pyhost/scoped.hpp"
#include "pyhost/typed_values.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// More syntax-tree nodes than this created by the body copies of one run is
// refused. A program of 100,000 lines that calls a small gate every four lines
// needs 40% of it; a program refused at the limit holds well under a gigabyte
// (each copied node comes with its dictionary, lists and span).
constexpr long MAX_NODES_INLINED = 1000000;

// --- errors ---------------------------------------------------------------------------

struct Errors {
    py::object unresolvable;          // UnresolvableGateException
    py::object signature_not_found;   // SignatureNotFoundException
    py::object arguments_mismatch;    // ArgumentsMismatchException
    py::object multiple_definitions;  // MultipleDefinitionsException
    py::object missing_definition;    // MissingDefinitionException
    py::object inlining_limit;        // InliningLimitException
};

// "The gate definition of '<name>' requires <expected> <kind>s, but <given>
// were provided.": the counts are those of the definition's and the call's
// list of that kind (`arguments` or `qubits`).
py::object arguments_mismatch_text(const py::object& quantum_gate, py::object self) {
    py::object node = self.attr("node"_name);
    pyhost::assert_that([&] { return py::isinstance(node, quantum_gate); });
    py::object definition = self.attr("gate_definition"_name);
    py::object kind = self.attr("argument_type"_name);
    py::object list_name = kind + py::str("s");
    py::int_ expected(py::len(py::getattr(definition, list_name)));
    py::int_ given(py::len(py::getattr(node, list_name)));
    return py::str("The gate definition of '{}' requires {} {}s, but {} were provided.")
        .format(definition.attr("name"_name).attr("name"_name), expected, kind, given);
}

Errors define_errors(py::module_& m) {
    py::handle str_type = pyhost::builtin(PyUnicode_Type);
    Errors errors;

    py::object resolver_base =
        pyhost::error_class(m, "GateResolverException", PyExc_Exception, {{"node"}});
    pyhost::set_doc(resolver_base,
                    "A gate call or definition cannot be inlined; node is the one at fault.");
    errors.unresolvable = pyhost::error_class(m, "UnresolvableGateException", resolver_base);
    errors.signature_not_found =
        pyhost::error_class(m, "SignatureNotFoundException", errors.unresolvable, {},
                            "Didn't find a signature for {}.", {"node"});
    pyhost::set_doc(errors.signature_not_found,
                    "A gate is called that is neither defined nor an operation of the Rigsheet.");

    py::object quantum_gate = pyhost::import_attr("openqasm3.ast", "QuantumGate");
    pyhost::ClassDef mismatch(m, "ArgumentsMismatchException",
                              py::make_tuple(errors.unresolvable));
    mismatch.stored_fields_init({{"node"}, {"gate_definition"}, {"argument_type", str_type}});
    mismatch.method("__str__", [quantum_gate](py::object self) -> py::object {
        return arguments_mismatch_text(quantum_gate, std::move(self));
    });
    mismatch.doc("A gate call passes more or fewer arguments or qubits than its definition takes.");
    errors.arguments_mismatch = mismatch.finish();

    py::object definition_base = pyhost::error_class(m, "GateDefinitionException", resolver_base,
                                                     {{"node"}, {"definition_signature"}});
    errors.multiple_definitions = pyhost::error_class(
        m, "MultipleDefinitionsException", definition_base, {},
        "Two definitions of the same signature: {}, second signature found at {}.",
        {"definition_signature", "node"});
    pyhost::set_doc(errors.multiple_definitions,
                    "A gate is defined twice, or defined although the Rigsheet provides it.");
    errors.missing_definition =
        pyhost::error_class(m, "MissingDefinitionException", definition_base, {},
                            "Error at {}: Unresolved gate call: {}", {"definition_signature", "node"});
    pyhost::set_doc(errors.missing_definition,
                    "A gate's body calls a gate defined neither before it nor by the Rigsheet.");
    // The call being expanded is named by its gate, not by its field listing:
    // its arguments may be large.
    errors.inlining_limit = pyhost::error_class(
        m, "InliningLimitException", resolver_base, {{"node"}, {"limit"}},
        "Inlining the gate \"{.name.name}\" takes the program over the limit of {} syntax-tree "
        "nodes that gate inlining may create.",
        {"node", "limit"});
    pyhost::set_doc(errors.inlining_limit,
                    "Inlining the program's gates would create more syntax-tree nodes than a fixed\n"
                    "limit allows; node is the call being expanded and limit that number.");
    return errors;
}

// --- GateSignature --------------------------------------------------------------------

py::object define_gate_signature(py::module_& m) {
    pyhost::ClassDef signature = pyhost::ClassDef::record(m, "GateSignature", {{"name"}}, true);
    signature.class_method(
        "from_quantum_gate_definition",
        [](py::object cls, py::object node) -> py::object {
            return cls(node.attr("name"_name).attr("name"_name));
        },
        py::arg("node"));
    return signature.finish();
}

// --- the bound on inlining ------------------------------------------------------------

// The qubit operands that later steps read as they read a plain name: a name
// with one literal index, negative ones included (`q[3]`, `q[-1]`). A plain
// name and a physical qubit (`$2`) are single nodes already.
class LiteralIndexed {
public:
    bool operator()(py::handle operand) const {
        if (!py::isinstance(operand, indexed_identifier_)) return false;
        py::object index = single_item(operand.attr("indices"_name));
        if (index) index = single_item(index);
        return index && py::isinstance(negated(index), integer_literal_);
    }

private:
    // The one item of `value` when it is a list of one item, else null.
    static py::object single_item(const py::object& value) {
        if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) != 1) return py::object();
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), 0));
    }

    // The operand of `-x`, or `expression` itself when it is anything else.
    py::object negated(const py::object& expression) const {
        if (!py::isinstance(expression, unary_expression_)) return expression;
        if (!minus_.is(expression.attr("op"_name))) return expression;
        return expression.attr("expression"_name);
    }

    py::object indexed_identifier_ = pyhost::import_attr("openqasm3.ast", "IndexedIdentifier");
    py::object unary_expression_ = pyhost::import_attr("openqasm3.ast", "UnaryExpression");
    py::object integer_literal_ = pyhost::import_attr("openqasm3.ast", "IntegerLiteral");
    py::object minus_ = pyhost::import_attr("openqasm3.ast", "UnaryOperator")["-"];
};

// The nodes that one run of the step puts into the tree: the nodes of the body
// copies, and the nodes of an argument or a qubit operand again at every place
// after the first where it stands for a formal (the first place takes what the
// call gives; each further place is one more value that later steps walk and
// code generation builds: a qubit's index expression is read at every place),
// but for the one of the formal's name that it replaces, which the copy
// already counted. A qubit given by its name, by a name with a literal index
// or as a physical qubit (`q`, `q[3]`, `q[-1]`, `$2`) is read as a name is,
// and so costs nothing beyond it.
// A run is open on its thread while the step walks its program, and the nodes
// put in for the call being expanded count against the innermost open run; a
// walk started from inside another counts on its own. Nodes put in outside a
// run (a walker driven by hand) are not counted.
class InliningCount {
public:
    InliningCount(py::object limit_error, const LiteralIndexed& literal_indexed)
        : limit_error_(std::move(limit_error)), literal_indexed_(literal_indexed) {}

    // Names the call whose body is copied, for the time of its copies; the
    // sizes of its arguments are measured anew for it.
    class Expanding {
    public:
        explicit Expanding(py::handle call);
        ~Expanding();
        Expanding(const Expanding&) = delete;
        Expanding& operator=(const Expanding&) = delete;

    private:
        InliningCount* run_;
        py::handle previous_call_;
        std::unordered_map<PyObject*, long> previous_sizes_;
    };

    // The run that nodes count against now: the innermost one, while it
    // expands a call.
    static InliningCount* counting();

    // One more node created; refused past the limit, before it is made.
    void count_node() { count(1); }

    // A formal replaced by `bound`, the node that the call gives it: counted
    // at every place after the first, measured once for the call when it
    // stands in a second place.
    void count_substitution(py::handle bound) {
        auto [known, first_place] = bound_sizes_.emplace(bound.ptr(), not_measured);
        if (first_place) return;
        if (known->second == not_measured) known->second = added_nodes(bound);
        count(known->second);
    }

private:
    // The nodes that `bound` adds at a further place beyond the formal's name.
    long added_nodes(py::handle bound) const {
        if (literal_indexed_(bound)) return 0;
        return pyhost::tree_size(bound) - 1;
    }

    void count(long nodes) {
        created_ += nodes;
        if (created_ > MAX_NODES_INLINED) pyhost::raise(limit_error_(call_, py::int_(MAX_NODES_INLINED)));
    }

    static constexpr long not_measured = -1;

    py::object limit_error_;
    const LiteralIndexed& literal_indexed_;
    py::handle call_;
    long created_ = 0;
    // The sizes of the nodes bound by the call being expanded, by identity:
    // its mapping holds them for the time of the expansion.
    std::unordered_map<PyObject*, long> bound_sizes_;
};

using InliningRun = pyhost::Scoped<InliningCount>;

InliningCount* InliningCount::counting() {
    InliningCount* run = InliningRun::innermost();
    return run && run->call_ ? run : nullptr;
}

InliningCount::Expanding::Expanding(py::handle call) : run_(InliningRun::innermost()) {
    if (!run_) return;
    previous_call_ = run_->call_;
    previous_sizes_.swap(run_->bound_sizes_);
    run_->call_ = call;
}

InliningCount::Expanding::~Expanding() {
    if (!run_) return;
    run_->call_ = previous_call_;
    run_->bound_sizes_.swap(previous_sizes_);
}

// --- _IdentifierTransformer -----------------------------------------------------------

// The names of a definition's formals in order, for the inlining record: the
// parameters as x0, x1, ... and the qubits as q0, q1, ...
std::string numbered(char letter, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += letter + std::to_string(i);
    }
    return text;
}

// How the deep copy below treats the instances of one class.
enum class CopyKind {
    Shared,    // kept as it is: enumeration members copy to themselves
    Node,      // a syntax-tree node copied as a plain instance, counted
    Plain,     // a bare instance of the class with a copy of the dictionary
    Delegated  // anything else: the host's copy.deepcopy, counted as one node
};

// A deep copy of a statement whose syntax tree is a tree: every node, and
// every list, tuple and dictionary, gets one copy for each place where it
// stands, even where the original shares it. The substitution walk then meets
// each node of the copy once, and so never walks into an argument of the call
// that it has put in place: a node shared in a banked body (an argument given
// to a formal used twice in one statement) would otherwise be walked twice,
// the second time through the arguments substituted into it the first time.
// Other objects (the nodes' source spans) are copied as the host's
// copy.deepcopy copies them, once per statement. The copy is done natively for
// what syntax trees hold (lists, tuples, dictionaries, enumeration members and
// plain instances such as the node records), so that its recursion goes
// through the stack-watching guard: the host's own deep copy can overflow the
// C stack on a deep expression when the recursion limit is raised. Anything
// else is handed to copy.deepcopy with one memo per statement. Each node it
// makes counts against `run` when one is given.
class TreeCopier {
public:
    // What every copy shares: the host's functions and the kind of each class
    // met so far (classes are held, so a kind is never read for another class).
    struct Shared {
        py::object deepcopy = pyhost::import_attr("copy", "deepcopy");
        py::object dispatch_table = pyhost::import_attr("copyreg", "dispatch_table");
        py::object enum_base = pyhost::import_attr("enum", "Enum");
        py::object node_base = pyhost::import_attr("openqasm3.ast", "QASMNode");
        py::dict kinds;
    };

    TreeCopier(Shared& shared, InliningCount* run) : shared_(shared), run_(run) {}

    py::object copy(py::handle value) {
        if (is_atomic(value)) return py::reinterpret_borrow<py::object>(value);
        pyhost::RecursionGuard guard(" while copying a gate body");
        if (PyList_CheckExact(value.ptr())) return copy_list(value);
        if (PyTuple_CheckExact(value.ptr())) return copy_tuple(value);
        if (PyDict_CheckExact(value.ptr())) return copy_dict(value);
        CopyKind kind = kind_of(py::type::handle_of(value));
        if (kind == CopyKind::Shared) return py::reinterpret_borrow<py::object>(value);
        if (kind == CopyKind::Node) {
            if (run_) run_->count_node();
            return copy_instance(value);
        }
        return copy_once(value, kind);
    }

private:
    static bool is_atomic(py::handle value) {
        PyObject* p = value.ptr();
        return p == Py_None || PyLong_CheckExact(p) || PyBool_Check(p) || PyFloat_CheckExact(p) ||
               PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) || PyComplex_CheckExact(p) ||
               PyType_Check(p);
    }

    // A plain instance that is not a node, or anything delegated: one copy per
    // object, which the memo gives again wherever the object stands.
    py::object copy_once(py::handle value, CopyKind kind) {
        py::object key = pyhost::checked(PyLong_FromVoidPtr(value.ptr()));
        PyObject* known = PyDict_GetItemWithError(memo_.ptr(), key.ptr());
        if (known) return py::reinterpret_borrow<py::object>(known);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (kind == CopyKind::Plain) return copy_instance(value, key);
        if (run_) run_->count_node();
        return shared_.deepcopy(value, memo_);
    }

    py::object copy_list(py::handle value) {
        py::list copied;
        for (py::handle item : value) copied.append(copy(item));
        return copied;
    }

    py::object copy_tuple(py::handle value) {
        py::list items;
        bool changed = false;
        for (py::handle item : value) {
            py::object copied = copy(item);
            changed = changed || !copied.is(item);
            items.append(copied);
        }
        if (!changed) return py::reinterpret_borrow<py::object>(value);
        return py::tuple(items);
    }

    // Each entry is held while it is copied (a copy hook may change the
    // dictionary), and a change of size fails as the host's iteration does.
    py::object copy_dict(py::handle value) {
        py::dict copied;
        const Py_ssize_t size = PyDict_GET_SIZE(value.ptr());
        Py_ssize_t position = 0;
        PyObject* entry_key = nullptr;
        PyObject* entry_value = nullptr;
        while (PyDict_Next(value.ptr(), &position, &entry_key, &entry_value)) {
            py::object held_key = py::reinterpret_borrow<py::object>(entry_key);
            py::object held_value = py::reinterpret_borrow<py::object>(entry_value);
            copied[copy(held_key)] = copy(held_value);
            if (PyDict_GET_SIZE(value.ptr()) != size) {
                pyhost::raise_new(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
        }
        return copied;
    }

    CopyKind kind_of(py::handle cls) {
        PyObject* known = PyDict_GetItemWithError(shared_.kinds.ptr(), cls.ptr());
        if (known) return static_cast<CopyKind>(PyLong_AsLong(known));
        if (PyErr_Occurred()) throw py::error_already_set();
        CopyKind kind = classify(cls);
        shared_.kinds[cls] = py::int_(static_cast<int>(kind));
        return kind;
    }

    // Whether `cls` copies as the enumeration base does: its members copy to
    // themselves, through the base's own `__deepcopy__` where the host's base
    // has one (later 3.11 releases on) and through its reducer, which gives the
    // member back by its value, where it has none (early 3.11 releases).
    bool copies_as_enum(py::handle cls) const {
        if (PyObject_IsSubclass(cls.ptr(), shared_.enum_base.ptr()) != 1) return false;
        py::object none = py::none();
        for (const char* hook : {"__deepcopy__", "__reduce_ex__"}) {
            if (!py::getattr(cls, hook, none).is(py::getattr(shared_.enum_base, hook, none))) return false;
        }
        return true;
    }

    // Enumeration members copy to themselves. A plain instance is one that the
    // host copies by making a bare instance of its class and filling its
    // dictionary: a heap class with instance dictionaries, no slots, and
    // neither copy hooks nor a reducer of its own; a node when its class is a
    // syntax-tree node class.
    CopyKind classify(py::handle cls) const {
        if (copies_as_enum(cls)) return CopyKind::Shared;
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        py::handle object = pyhost::builtin(PyBaseObject_Type);
        bool plain = PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && type->tp_dictoffset != 0 &&
                     !py::hasattr(cls, "__slots__") && !py::hasattr(cls, "__deepcopy__") &&
                     !py::hasattr(cls, "__setstate__") && !shared_.dispatch_table.contains(cls);
        for (const char* hook : {"__new__", "__reduce_ex__", "__reduce__", "__getstate__"}) {
            plain = plain && cls.attr(hook).is(object.attr(hook));
        }
        if (!plain) return CopyKind::Delegated;
        return PyObject_IsSubclass(cls.ptr(), shared_.node_base.ptr()) == 1 ? CopyKind::Node : CopyKind::Plain;
    }

    // `cls.__new__(cls)`, which is object.__new__ for a plain class, then the
    // copied fields in the new instance's dictionary; under `key` in the memo
    // when one is given, before its fields are copied.
    py::object copy_instance(py::handle value, py::handle key = py::handle()) {
        auto* type = Py_TYPE(value.ptr());
        py::object copied = pyhost::checked(type->tp_new(type, empty_.ptr(), nullptr));
        if (key) memo_[key] = copied;
        // The new instance's own dictionary takes the copied fields, as the
        // host's copy fills it (setting the dictionary slot directly misses the
        // inline attribute values that 3.13 instances start with).
        py::object state = copy(pyhost::instance_dict(value));
        if (PyDict_Update(pyhost::instance_dict(copied).ptr(), state.ptr()) != 0) {
            throw py::error_already_set();
        }
        return copied;
    }

    Shared& shared_;
    InliningCount* run_;
    py::dict memo_;
    py::tuple empty_;
};

// Each statement of the banked body is deep-copied and the copy walked, so the
// banked definition never changes and each call gets its own statements.
py::object instantiate_body(TreeCopier::Shared& copying, py::object self,
                            py::object gate_definition) {
    py::list statements;
    for (py::handle statement : gate_definition.attr("body"_name)) {
        py::object result = pyhost::visit(self, TreeCopier(copying, InliningCount::counting()).copy(statement));
        if (py::isinstance<py::list>(result)) {
            for (py::handle item : result) statements.append(item);
        } else {
            statements.append(result);
        }
    }
    return statements;
}

py::object define_identifier_transformer(py::module_& m) {
    pyhost::ClassDef transformer = pyhost::walker(m, "_IdentifierTransformer",
                                                  pyhost::Walk::Transformer, pyhost::Cases::Enter);
    transformer.init(
        [](py::object self, py::object args_transformation) {
            pyhost::set_field(self, "args_transformation",
                              pyhost::require_dict(args_transformation, "args_transformation"));
        },
        py::arg("args_transformation"));
    transformer.method(
        "visit_Identifier",
        [](py::object self, py::object node) -> py::object {
            py::object mapping = self.attr("args_transformation"_name);
            py::object name = node.attr("name"_name);
            if (!mapping.contains(name)) return node;
            py::object bound = mapping[name];
            if (InliningCount* run = InliningCount::counting()) run->count_substitution(bound);
            return bound;
        },
        py::arg("node"));
    // The callee of a call in the body names a gate, not a formal: only the
    // call's other fields are walked, so a formal spelled like the gate it
    // calls never turns the callee into an argument expression.
    transformer.method(
        "visit_QuantumGate",
        [](py::object self, py::object node) -> py::object {
            return pyhost::generic_visit_without(self, node, "name");
        },
        py::arg("node"));
    auto copying = std::make_shared<TreeCopier::Shared>();
    transformer.method(
        "transform_statements_of_gate_definition",
        [copying](py::object self, py::object gate_def) -> py::object {
            return instantiate_body(*copying, std::move(self), std::move(gate_def));
        },
        py::arg("gate_def"));
    return transformer.finish();
}

// --- _GateResolverTransformer ---------------------------------------------------------

struct Resolver {
    py::object logger;
    py::object gate_signature;
    py::object identifier_transformer;
    py::object quantum_gate_definition;
    py::object float_type;  // the class of the type node of a cast to float
    py::object angle_type;  // a type node of that class: what formal parameters are declared as
    Errors errors;
};

// The names of the formal parameters of the definition whose body is being
// expanded: inside it they are angles, floats, whatever the calls give them.
struct Formals {
    py::set names;
};
using ExpandingDefinition = pyhost::Scoped<Formals>;

// A formal that is no name (a hand-built definition) names nothing.
Formals formals_of(const py::object& definition) {
    Formals formals;
    for (py::handle formal : definition.attr("arguments"_name)) {
        py::object name = py::getattr(formal, "name"_name, py::none());
        if (PyUnicode_Check(name.ptr())) formals.names.add(name);
    }
    return formals;
}

// A debug record whose message `build()` makes only when it is emitted: gate
// calls are many, and most runs do not log at debug level.
template <class Build>
void log_debug(const Resolver& r, Build&& build) {
    pyhost::log_built(r.logger, pyhost::DEBUG, [&]() -> py::object { return build(); });
}

// Expands the definition's body with the bank as it stands, then registers it;
// the definition itself leaves its statement list.
py::object expand_definition(const Resolver& r, py::object self, py::object node) {
    py::object expanded;
    try {
        ExpandingDefinition formals(formals_of(node));
        expanded = pyhost::generic_visit(self, node);
    } catch (py::error_already_set& error) {
        if (!error.matches(r.errors.signature_not_found)) throw;
        pyhost::while_handling(error, [&] {
            py::object signature = r.gate_signature.attr("from_quantum_gate_definition"_name)(node);
            pyhost::raise_from(r.errors.missing_definition(error.value().attr("node"_name), signature),
                               error.value());
        });
        throw;  // not reached: the handler above always raises
    }
    pyhost::assert_that([&] { return py::isinstance(expanded, r.quantum_gate_definition); });
    self.attr("_add_gate"_name)(expanded);
    return py::none();
}

void add_gate(const Resolver& r, py::object self, py::object node) {
    py::object signature = r.gate_signature.attr("from_quantum_gate_definition"_name)(node);
    py::object bank = self.attr("_signature_to_definition"_name);
    bool banked = bank.contains(signature);
    if (!banked && !self.attr("_built_in_gates"_name).contains(signature)) {
        log_debug(r, [&] {
            return py::str("Added the definition of \"{}\" to the bank.").format(signature.attr("name"_name));
        });
        bank[signature] = node;
        return;
    }
    if (banked && pyhost::tree_equal(bank[signature], node)) {
        log_debug(r, [] { return py::str("Ignoring duplicated definition"); });
        return;
    }
    pyhost::raise(r.errors.multiple_definitions(node, signature));
}

py::object resolve_call(const Resolver& r, py::object self, py::object node) {
    if (pyhost::is_true(self.attr("_is_built_in"_name)(node))) {
        log_debug(r, [&] {
            return py::str("Node {} is built-in, and will stay as is.")
                .format(node.attr("name"_name).attr("name"_name));
        });
        return node;
    }
    py::object gate_definition = self.attr("_get_gate_definition"_name)(node);
    self.attr("_log_found_definition"_name)(node, gate_definition);
    py::object transformer = self.attr("_get_gate_transformation"_name)(gate_definition, node);
    InliningCount::Expanding expanding(node);
    return transformer.attr("transform_statements_of_gate_definition"_name)(gate_definition);
}

py::object find_signature(const Resolver& r, py::object node, py::object collection) {
    py::object signature = r.gate_signature(node.attr("name"_name).attr("name"_name));
    if (collection.contains(signature)) return signature;
    pyhost::raise(r.errors.signature_not_found(node));
}

void validate_counts(const Resolver& r, py::object gate_definition, py::object node) {
    if (py::len(gate_definition.attr("arguments"_name)) != py::len(node.attr("arguments"_name))) {
        pyhost::raise(r.errors.arguments_mismatch(node, gate_definition, py::str("argument")));
    }
    if (py::len(gate_definition.attr("qubits"_name)) != py::len(node.attr("qubits"_name))) {
        pyhost::raise(r.errors.arguments_mismatch(node, gate_definition, py::str("qubit")));
    }
}

// Maps the name of each formal of the definition's list `kind` to `bound` of
// the call's item at the same position.
template <class Bound>
void bind_formals(py::dict& mapping, const py::object& gate_definition, const py::object& node,
                  py::handle kind, Bound&& bound) {
    py::handle zip = pyhost::builtin(PyZip_Type);
    for (py::handle pair : zip(py::getattr(gate_definition, kind), py::getattr(node, kind))) {
        py::tuple formal_and_actual = py::reinterpret_borrow<py::tuple>(pair);
        mapping[formal_and_actual[0].attr("name"_name)] = bound(formal_and_actual[1]);
    }
}

// The declared type of a name inside the body being expanded: a float for its
// formal parameters, not known for any other name.
py::object formal_type(const py::object& angle_type, py::handle name) {
    Formals* formals = ExpandingDefinition::innermost();
    if (formals && formals->names.contains(name)) return angle_type;
    return py::object();
}

// Formal names mapped to what the call gives them: parameters first, then
// qubits, so a qubit wins a name that both share. A gate's parameters are
// angles: an argument is bound as a float (a whole-number literal as a new
// float literal, anything not known to be a float as a cast to float), so
// that `a / 2` in the body divides a float. Every qubit is bound as the call's
// own node.
py::dict formal_bindings(const Resolver& r, const py::object& gate_definition, const py::object& node) {
    pyhost::ExpressionKinds kinds([&](py::handle name) { return formal_type(r.angle_type, name); });
    py::dict mapping;
    bind_formals(mapping, gate_definition, node, "arguments"_name, [&](py::handle argument) {
        return pyhost::stored_as(kinds, py::reinterpret_borrow<py::object>(argument), pyhost::Kind::Float,
                                 [&] { return r.float_type(); });
    });
    bind_formals(mapping, gate_definition, node, "qubits"_name,
                 [](py::handle qubit) { return py::reinterpret_borrow<py::object>(qubit); });
    return mapping;
}

void log_found_definition(const Resolver& r, py::object node, py::object gate_definition) {
    log_debug(r, [&] {
        size_t parameters = py::len(gate_definition.attr("arguments"_name));
        size_t qubits = py::len(gate_definition.attr("qubits"_name));
        std::string formals;
        if (parameters > 0) formals = "(" + numbered('x', parameters) + ")";
        formals += " " + numbered('q', qubits);
        return py::str("Transforming gate call \"{}\" to \"{}{}\"")
            .format(node.attr("name"_name).attr("name"_name), gate_definition.attr("name"_name).attr("name"_name),
                    py::str(formals));
    });
}

// `_is_built_in`: whether the signature search among the built-in gates
// succeeds. While the search is the class's own, its answer is read without
// raising and catching the error of a gate that is not built in.
py::object is_built_in(const Resolver& r, const py::object& own_search, py::object self, py::object node) {
    py::object built_in_gates = self.attr("_built_in_gates"_name);
    py::handle search = "_find_best_matching_signature"_name;
    if (pyhost::sees_own(self, search, own_search)) {
        return py::bool_(built_in_gates.contains(r.gate_signature(node.attr("name"_name).attr("name"_name))));
    }
    try {
        self.attr(search)(node, built_in_gates);
    } catch (py::error_already_set& error) {
        if (!error.matches(r.errors.unresolvable)) throw;
        return py::bool_(false);
    }
    return py::bool_(true);
}

void define_resolver_lookups(pyhost::ClassDef& transformer, const Resolver& r) {
    // The class's own search, set once the class is finished.
    auto own_search = std::make_shared<py::object>();
    transformer.method(
        "_is_built_in",
        [r, own_search](py::object self, py::object node) -> py::object {
            return is_built_in(r, *own_search, std::move(self), std::move(node));
        },
        py::arg("node"));
    transformer.static_method(
        "_find_best_matching_signature",
        [r](py::object node, py::object collection) -> py::object {
            return find_signature(r, std::move(node), std::move(collection));
        },
        py::arg("node"), py::arg("collection"));
    *own_search = transformer.cls().attr("__dict__"_name)["_find_best_matching_signature"_name];
    transformer.method(
        "_get_gate_definition",
        [](py::object self, py::object node) -> py::object {
            py::object bank = self.attr("_signature_to_definition"_name);
            py::object signature = self.attr("_find_best_matching_signature"_name)(node, bank);
            py::object gate_definition = bank[signature];
            self.attr("_validate_calling_arguments"_name)(gate_definition, node);
            return gate_definition;
        },
        py::arg("node"));
    transformer.static_method(
        "_validate_calling_arguments",
        [r](py::object gate_def, py::object node) {
            validate_counts(r, std::move(gate_def), std::move(node));
        },
        py::arg("gate_def"), py::arg("node"));
    transformer.static_method(
        "_get_gate_transformation",
        [r](py::object gate_def, py::object node) -> py::object {
            return r.identifier_transformer(formal_bindings(r, gate_def, node));
        },
        py::arg("gate_def"), py::arg("node"));
}

py::object define_gate_resolver(py::module_& m, const Resolver& r) {
    pyhost::ClassDef transformer = pyhost::walker(m, "_GateResolverTransformer",
                                                  pyhost::Walk::Transformer, pyhost::Cases::Enter);
    transformer.init(
        [](py::object self, py::object built_in_gates) {
            py::set gates = pyhost::require_set(built_in_gates, "built_in_gates");
            pyhost::set_field(self, "_signature_to_definition", py::dict());
            pyhost::set_field(self, "_built_in_gates", gates);
        },
        py::arg("built_in_gates"));
    transformer.method(
        "visit_QuantumGateDefinition",
        [r](py::object self, py::object node) -> py::object {
            return expand_definition(r, std::move(self), std::move(node));
        },
        py::arg("node"));
    transformer.method(
        "visit_QuantumGate",
        [](py::object self, py::object node) -> py::object {
            // Before anything else, so that built-in calls are refused too.
            if (pyhost::is_true(node.attr("modifiers"_name))) {
                pyhost::raise_not_implemented("Modifiers are not yet implemented");
            }
            return self.attr("resolve_gate_definition"_name)(node);
        },
        py::arg("node"));
    define_resolver_lookups(transformer, r);
    transformer.method(
        "_add_gate",
        [r](py::object self, py::object node) { add_gate(r, std::move(self), std::move(node)); },
        py::arg("node"));
    transformer.method(
        "resolve_gate_definition",
        [r](py::object self, py::object node) -> py::object {
            return resolve_call(r, std::move(self), std::move(node));
        },
        py::arg("node"));
    transformer.method(
        "_log_found_definition",
        [r](py::object, py::object node, py::object gate_definition) {
            log_found_definition(r, std::move(node), std::move(gate_definition));
        },
        py::arg("node"), py::arg("gate_definition"));
    return transformer.finish();
}

// --- Unfurler -------------------------------------------------------------------------

void define_unfurler(py::module_& m, const py::object& gate_resolver, const py::object& limit_error) {
    // A new bank and a new count for every program: nothing is remembered
    // between calls.
    auto literal_indexed = std::make_shared<LiteralIndexed>();
    pyhost::ClassDef unfurler = pyhost::tree_step(
        m, "Unfurler", [gate_resolver, limit_error, literal_indexed](py::object self, py::object tree) {
            InliningRun run(limit_error, *literal_indexed);
            return pyhost::visit(gate_resolver(self.attr("built_in_gates"_name)), tree);
        });
    py::object step = pyhost::step_classes().step;
    unfurler.init(
        [step](py::object self, py::object built_in_gates) {
            pyhost::set_field(self, "built_in_gates",
                              pyhost::require_set(built_in_gates, "built_in_gates"));
            step.attr("__init__"_name)(self);
        },
        py::arg("built_in_gates"));
    unfurler.finish();
}

}  // namespace

PYBIND11_MODULE(unfurler, m) {
    m.attr("logger"_name) = pyhost::get_logger("orvane.passes.code_resolving.unfurler");
    Errors errors = define_errors(m);
    py::object float_type = pyhost::import_attr("openqasm3.ast", "FloatType");
    Resolver resolver{m.attr("logger"_name), define_gate_signature(m), define_identifier_transformer(m),
                      pyhost::import_attr("openqasm3.ast", "QuantumGateDefinition"), float_type, float_type(),
                      errors};
    define_unfurler(m, define_gate_resolver(m, resolver), errors.inlining_limit);
}
