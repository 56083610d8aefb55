// Native syntax-tree walks. Every tree walker of the package is a real
// subclass of openqasm3's QASMVisitor or QASMTransformer, so Python code can
// subclass it and override any handler; but its `visit` and `generic_visit`
// run natively and behave exactly as the openqasm3 methods they replace:
// - `visit(node, context=None)` calls the handler found on the instance under
//   "visit_" + the node's class name, else the instance's `generic_visit`, and
//   passes `context` only when it is truthy;
// - the visitor's generic walk visits the `QASMNode` values of the node's
//   `__dict__` in order, a list item by item; tuples and lists inside a list
//   are not entered;
// - the transformer's generic walk refills a list field (same list object)
//   with the handlers' results (None drops the item, a node replaces it,
//   anything else is spliced in), sets a node field to the handler's result
//   and deletes it when that is None, and returns the node.
// A switch statement holds its cases as (labels, block) tuples, which the
// generic walk passes over. A walker built with `Cases::Blocks` enters the
// case blocks, one built with `Cases::Enter` the labels and the blocks. The
// labels list is walked as a list field; a block as a list item, and the
// tuple is replaced by a new one made of the results.
// An indexed identifier holds its index lists as lists inside its `indices`
// list, which the generic walk passes over too. A walker built with
// `Indices::Enter` walks every list held directly in a list field as a list
// field of its own (its nodes visited, a transformer refilling the same list
// object); what such an inner list holds besides nodes is passed over.
#pragma once

#include <pybind11/pybind11.h>

#include "pyhost/classes.hpp"

namespace pyhost {
namespace py = pybind11;

enum class Walk { Visitor, Transformer };
enum class Cases { Pass, Blocks, Enter };
enum class Indices { Pass, Enter };

// A walker class `name` in module `scope`, derived from `bases_before` and
// then QASMVisitor[None] or QASMTransformer[None], with the native `visit` and
// `generic_visit` installed. Add handlers with `.method("visit_<Class>", ...)`.
ClassDef walker(py::module_ scope, const char* name, Walk kind, Cases cases = Cases::Pass,
                py::tuple bases_before = py::tuple());

// The same, with the index lists of indexed identifiers entered or not.
ClassDef walker(py::module_ scope, const char* name, Walk kind, Cases cases, Indices indices,
                py::tuple bases_before = py::tuple());

// `self.visit(node[, context])`: the native visit when `visit` is not
// overridden, otherwise whatever the instance provides. `context` is handed
// on only when it is truthy.
py::object visit(py::handle self, py::handle node, py::handle context = py::handle());

// `self.generic_visit(node[, context])`, likewise.
py::object generic_visit(py::handle self, py::handle node, py::handle context = py::handle());

// `self.generic_visit(node)` with the node's attribute `field` kept out of the
// walk: it reads None while the walk runs and holds its own object again
// afterwards, whether or not the walk succeeds. For a gate call, whose `name`
// names a gate and is never an operand or a formal.
py::object generic_visit_without(py::handle self, py::handle node, const char* field);

// `bool(a == b)` for syntax trees, through the stack-watching guard: the
// host's own comparison of two deep trees recurses through nested `__eq__`
// calls and can overflow the C stack when the recursion limit is raised.
// Instances of a class whose equality is the one dataclasses generate (the
// node classes) are compared as it compares them: same class, then the
// compared fields in order; exact lists and tuples item by item, an item equal
// to itself by identity as the host's containers take it; anything else by the
// host's `==`. Deep trees give RecursionError, never a crash.
bool tree_equal(py::handle a, py::handle b);

// The number of syntax-tree nodes in the tree of `value`: the node itself and
// every node held in the fields of a node, in lists and in tuples, at any
// depth; a node held in two places counts twice. Deep trees give
// RecursionError, never a crash.
long tree_size(py::handle value);

// The native generic walk of `node` by the given rules, whatever the walker's
// own are: for a handler that walks one node class's fields differently.
// Returns the node for a transformer, None for a visitor.
py::object walk_fields(py::handle self, py::handle node, py::handle context, Walk kind, Cases cases,
                       Indices indices = Indices::Pass);

}  // namespace pyhost
