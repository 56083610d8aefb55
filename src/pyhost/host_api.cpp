#include "pyhost/host_api.hpp"

#include "pyhost/errors.hpp"

namespace pyhost {

py::object type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return checked(PyType_GetDict(type));
#else
    return py::reinterpret_borrow<py::object>(type->tp_dict);
#endif
}

py::object type_lookup(PyTypeObject* type, py::handle name) {
    // A class that is not ready yet has no resolution order: its own namespace only.
    py::tuple mro = type->tp_mro ? py::reinterpret_borrow<py::tuple>(type->tp_mro)
                                 : py::make_tuple(py::handle(reinterpret_cast<PyObject*>(type)));
    for (py::handle base : mro) {
        py::object dict = type_dict(reinterpret_cast<PyTypeObject*>(base.ptr()));
        if (!dict) continue;
        if (PyObject* found = PyDict_GetItemWithError(dict.ptr(), name.ptr())) {
            return py::reinterpret_borrow<py::object>(found);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return {};
}

py::object optional_attr(py::handle object, py::handle name) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
#else
    if (PyObject* found = PyObject_GetAttr(object.ptr(), name.ptr())) {
        return py::reinterpret_steal<py::object>(found);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
#endif
}

py::object instance_dict(py::handle object) {
    if (Py_TYPE(object.ptr())->tp_dictoffset == 0) return {};
    return checked(PyObject_GenericGetDict(object.ptr(), nullptr));
}

unsigned int version_tag(PyTypeObject* type) {
    // 3.13 no longer sets the flag: a tag of 0 is none there.
#if PY_VERSION_HEX < 0x030D0000
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return type->tp_version_tag;
}

unsigned int assign_version_tag(PyTypeObject* type, py::handle name) {
    if (unsigned int tag = version_tag(type)) return tag;
    // A metaclass's own attribute lookup is not asked: it might not look
    // through the class, and would run code of the program for this.
    if (Py_TYPE(type)->tp_getattro != PyType_Type.tp_getattro) return 0;
    optional_attr(reinterpret_cast<PyObject*>(type), name);
    return version_tag(type);
}

}  // namespace pyhost
