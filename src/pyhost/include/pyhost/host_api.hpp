// What the support layer needs of the host's object model, through the public
// C API of every supported host (CPython 3.11 to 3.13). The host's own
// shortcuts for these are private functions, some of which later releases
// removed; the answers here are the same on every release.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {
namespace py = pybind11;

// The namespace dictionary of a class. From 3.12 on, the built-in classes
// keep theirs per interpreter and their `tp_dict` slot is empty.
py::object type_dict(PyTypeObject* type);

// The attribute `name` as the class or the first of its bases in method
// resolution order holds it, before any descriptor binds it; a null handle
// when none holds it. Looking a name up never runs code of the program: the
// namespaces are plain dictionaries and the names exact strings.
py::object type_lookup(PyTypeObject* type, py::handle name);

// `getattr(object, name)`, or a null handle where that raises AttributeError;
// any other error is raised.
py::object optional_attr(py::handle object, py::handle name);

// The instance dictionary of `object`, or a null handle when its class gives
// its instances none. One that has not been made yet is made, as reading
// `object.__dict__` makes it.
py::object instance_dict(py::handle object);

// The version tag of a class: a number that the host changes whenever the
// class or one of its bases is modified, or 0 while the class has none. What
// was found in a class stays valid for as long as its tag stays the same.
unsigned int version_tag(PyTypeObject* type);

// The version tag of a class, given one first when it has none: the host
// gives a class a tag when it looks an attribute up through it, here `name`
// (which its metaclass must not define). 0 when the host has run out of tags
// for the class, or its metaclass looks attributes up in a way of its own.
unsigned int assign_version_tag(PyTypeObject* type, py::handle name);

}  // namespace pyhost
